import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qt.labs.lottieqt

// An animation, a message and one button "好的" that closes it.
Dialog {
    id: dialog
    property string animation: ""
    property string message: ""
    modal: true
    // Takes the keyboard while open: Escape is its own, not the page's below.
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(340, parent ? parent.width - 40 : 340)
    // A plain rounded card: Material's own dialog shadow leaves white marks
    // beside two corners when drawn by the software renderer.
    background: Rectangle { color: "white"; radius: 8 }

    contentItem: ColumnLayout {
        spacing: 12
        Item {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 120
            Layout.preferredHeight: 120
            LottieAnimation {
                anchors.centerIn: parent
                width: 200
                height: 200
                scale: 0.6
                source: dialog.animation
                loops: LottieAnimation.Infinite
                autoPlay: true
            }
        }
        Label {
            objectName: "infoMessage"
            Layout.fillWidth: true
            text: dialog.message
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 16
        }
        Button {
            objectName: "okButton"
            Layout.alignment: Qt.AlignHCenter
            text: "好的"
            highlighted: true
            onClicked: dialog.close()
        }
    }
}
