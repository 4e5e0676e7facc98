import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qt.labs.lottieqt

Dialog {
    id: dialog
    objectName: "errorDialog"
    property bool relogin: false
    property string message: ""
    signal retry()
    signal reloginRequested()

    modal: true
    // Takes the keyboard while open: Escape is its own, not the page's below.
    focus: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: Math.min(340, parent ? parent.width - 40 : 340)
    // A plain rounded card: Material's own dialog shadow leaves white marks
    // beside two corners when drawn by the software renderer.
    background: Rectangle { color: "white"; radius: 8 }

    function show(withRelogin, text) {
        relogin = withRelogin
        message = text
        open()
    }

    contentItem: ColumnLayout {
        spacing: 12
        // The animation draws at its own 200 x 200 and is scaled down as a
        // whole; sized by the layout it would be cut to a corner.
        Item {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 120
            Layout.preferredHeight: 120
            LottieAnimation {
                objectName: "errorAnimation"
                anchors.centerIn: parent
                width: 200
                height: 200
                source: "qrc:/Zorvik/assets/error.json"
                loops: LottieAnimation.Infinite
                autoPlay: true
                scale: 0.6
            }
        }
        Label {
            objectName: "errorMessage"
            Layout.fillWidth: true
            text: dialog.message
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 16
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 16
            Button {
                objectName: "retryButton"
                text: "重试"
                highlighted: true
                onClicked: { dialog.close(); dialog.retry() }
            }
            Button {
                objectName: "reloginButton"
                visible: dialog.relogin
                text: "重新登录"
                flat: true
                onClicked: { dialog.close(); dialog.reloginRequested() }
            }
        }
    }
}
