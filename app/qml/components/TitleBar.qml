import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A white title bar with a centred title and an optional back arrow.
ToolBar {
    id: bar
    property string title: ""
    property bool showBack: false
    property bool divider: false
    signal back()
    Material.background: "white"
    // A tool bar takes the light text of the primary colour by default,
    // which would vanish on this white bar.
    Material.foreground: "#212121"
    Material.elevation: 0
    height: 56

    ToolButton {
        visible: bar.showBack
        objectName: "backButton"
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        icon.source: "qrc:/Zorvik/images/back.svg"
        icon.color: "#212121"
        // Reached by Tab, never by a click: a field's focus (and what was
        // typed into it) stays where it was until the arrow is chosen.
        focusPolicy: Qt.TabFocus
        Accessible.name: "返回"
        onClicked: bar.back()
    }
    Label {
        anchors.centerIn: parent
        text: bar.title
        font.pixelSize: 18
        font.bold: true
        color: "#212121"
    }
    Rectangle {
        visible: bar.divider
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: "#e0e0e0"
    }
}
