import QtQuick
import QtQuick.Controls

// A bottom sheet's header: the centred bold title, a cross at the right end
// and a thin divider under it.
Item {
    id: header
    property string title: ""
    signal close()
    implicitHeight: 51

    Label {
        anchors.centerIn: bar
        text: header.title
        font.pixelSize: 18
        font.bold: true
        color: "#212121"
    }
    Item {
        id: bar
        width: parent.width
        height: 50
        ToolButton {
            objectName: "closeButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: "✕"
            Accessible.name: "关闭"
            font.pixelSize: 18
            onClicked: header.close()
        }
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: "#e0e0e0"
    }
}
