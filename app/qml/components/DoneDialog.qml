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
    // Takes the keyboard while open: Escape is its own, not the page's below.
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(320, parent ? parent.width - 40 : 320)
    // A plain rounded card: Material's own dialog shadow leaves white marks
    // beside two corners when drawn by the software renderer.
    background: Rectangle { color: "white"; radius: 8 }

    function show(text) {
        message = text
        open()
    }

    contentItem: ColumnLayout {
        spacing: 12
        // The animation is made afresh each time the dialog shows: a Lottie
        // animation started after it loaded draws nothing (Qt 6.4), one that
        // plays as it loads does.
        Item {
            objectName: "doneAnimationBox"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 120
            Layout.preferredHeight: 120
            Loader {
                anchors.centerIn: parent
                active: dialog.visible
                sourceComponent: LottieAnimation {
                    objectName: "doneAnimation"
                    width: 200
                    height: 200
                    source: "qrc:/Zorvik/assets/done.json"
                    loops: 1
                    autoPlay: true
                    scale: 0.6
                }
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
