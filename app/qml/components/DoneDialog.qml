import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qt.labs.lottieqt

// "Done": the tick animation played once, a line of text and "好的".
// Tapping outside closes only the dialog; "好的" also reports confirmed.
Dialog {
    id: dialog
    objectName: "doneDialog"
    property string message: ""
    signal confirmed()

    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(320, parent ? parent.width - 40 : 320)

    function show(text) {
        message = text
        open()
    }
    onOpened: tick.start()

    contentItem: ColumnLayout {
        spacing: 12
        Item {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 120
            Layout.preferredHeight: 120
            LottieAnimation {
                id: tick
                objectName: "doneAnimation"
                anchors.centerIn: parent
                width: 200
                height: 200
                source: "qrc:/Zorvik/assets/done.json"
                loops: 1
                autoPlay: false
                scale: 0.6
            }
        }
        Label {
            objectName: "doneMessage"
            Layout.fillWidth: true
            text: dialog.message
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 16
        }
        Button {
            objectName: "doneOkButton"
            Layout.alignment: Qt.AlignHCenter
            text: "好的"
            highlighted: true
            onClicked: { dialog.close(); dialog.confirmed() }
        }
    }
}
