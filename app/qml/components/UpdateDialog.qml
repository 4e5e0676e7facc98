import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qt.labs.lottieqt
import Zorvik

// A newer build exists. A forced update has no "下次再说"; like every dialog
// it still closes on a tap outside it.
Dialog {
    id: dialog
    objectName: "updateDialog"
    property string version: ""
    property string updateInfo: ""
    property string downloadUrl: ""
    property bool forceUpdate: false

    modal: true
    // Takes the keyboard while open: Escape is its own, not the page's below.
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(340, parent ? parent.width - 40 : 340)
    // A plain rounded card: Material's own dialog shadow leaves white marks
    // beside two corners when drawn by the software renderer.
    background: Rectangle { color: "white"; radius: 8 }

    function show(v, info, url, force) {
        version = v
        updateInfo = info
        downloadUrl = url
        forceUpdate = force
        open()
    }

    contentItem: ColumnLayout {
        spacing: 12
        Item {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 140
            Layout.preferredHeight: 140
            // Drawn at its own 200 x 200 and scaled as a whole to fit its box.
            LottieAnimation {
                objectName: "updateAnimation"
                anchors.centerIn: parent
                width: 200
                height: 200
                scale: 0.7
                source: "qrc:/Zorvik/assets/startup.json"
                loops: LottieAnimation.Infinite
                autoPlay: true
            }
        }
        Label {
            objectName: "updateTitle"
            Layout.fillWidth: true
            text: "发现新版本 " + dialog.version
            font.pixelSize: 18
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "updateInfo"
            Layout.fillWidth: true
            text: dialog.updateInfo
            font.pixelSize: 15
            color: "#616161"
            wrapMode: Text.Wrap
        }
        RowLayout {
            objectName: "updateButtons"
            Layout.alignment: Qt.AlignRight
            spacing: 8
            Button {
                objectName: "laterButton"
                visible: !dialog.forceUpdate
                flat: true
                text: "下次再说"
                icon.source: "qrc:/Zorvik/images/back.svg"
                onClicked: dialog.close()
            }
            Button {
                objectName: "downloadButton"
                highlighted: true
                text: "立即下载"
                icon.source: "qrc:/Zorvik/images/check.svg"
                onClicked: {
                    dialog.close()
                    UpdateController.download(dialog.downloadUrl)
                }
            }
        }
    }
}
