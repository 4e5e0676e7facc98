import QtQuick
import QtQuick.Controls

// One of the two cards under the power button: a title and a value.
ItemDelegate {
    id: card
    property string title: ""
    property string value: ""
    property color accent: "#1E88E5"
    height: 84
    padding: 14
    focusPolicy: Qt.StrongFocus
    Accessible.name: card.title + "：" + card.value
    Keys.onReturnPressed: card.clicked()
    Keys.onEnterPressed: card.clicked()
    background: Rectangle {
        radius: 14
        color: card.down ? "#f0f4fa" : "white"
        border.width: card.visualFocus ? 2 : 1
        border.color: card.visualFocus ? "#1565C0" : "#e6ebf2"
    }
    contentItem: Column {
        spacing: 6
        Row {
            spacing: 6
            Rectangle { width: 8; height: 8; radius: 4; color: card.accent; anchors.verticalCenter: parent.verticalCenter }
            Label { text: card.title; color: "#78909C"; font.pixelSize: 13 }
        }
        Label {
            objectName: card.objectName + "Value"
            text: card.value
            color: "#263238"
            font.pixelSize: 22
            font.bold: true
        }
    }
}
