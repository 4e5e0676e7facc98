import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorvik

Page {
    objectName: "splashScreen"
    background: Rectangle { color: "white" }

    Label {
        anchors.centerIn: parent
        text: "KelvraVPN"
        font.pixelSize: 40
        font.bold: true
        color: Material.color(Material.Blue)
    }

    // Three dots bouncing one after another.
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 90
        spacing: 10
        Repeater {
            model: 3
            Rectangle {
                id: dot
                required property int index
                width: 12; height: 12; radius: 6
                color: Material.color(Material.Blue)
                SequentialAnimation on y {
                    loops: Animation.Infinite
                    PauseAnimation { duration: dot.index * 150 }
                    NumberAnimation { from: 0; to: -14; duration: 280; easing.type: Easing.OutQuad }
                    NumberAnimation { from: -14; to: 0; duration: 280; easing.type: Easing.InQuad }
                    PauseAnimation { duration: (2 - dot.index) * 150 + 200 }
                }
            }
        }
    }

    Component.onCompleted: Shell.loopInit()
}
