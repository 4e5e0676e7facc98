import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One entry of a settings list: an icon, a title and, at the end, either a
// short text or a chevron; a thin divider under it.
ItemDelegate {
    id: row
    property string rowTitle: ""
    property string iconSource: ""
    property string trailingText: ""
    property int trailingSize: 13
    width: parent ? parent.width : 0
    height: 54
    leftPadding: 16
    rightPadding: 16
    focusPolicy: Qt.StrongFocus
    Accessible.name: trailingText !== "" ? rowTitle + "：" + trailingText : rowTitle

    contentItem: RowLayout {
        spacing: 16
        Image {
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
            source: row.iconSource
            sourceSize: Qt.size(24, 24)
            opacity: 0.75
        }
        Label {
            Layout.fillWidth: true
            text: row.rowTitle
            font.pixelSize: 16
            color: "#212121"
            elide: Text.ElideRight
        }
        Label {
            objectName: "trailingText"
            visible: row.trailingText !== ""
            Layout.maximumWidth: row.width * 0.5
            text: row.trailingText
            font.pixelSize: row.trailingSize
            color: "#757575"
            elide: Text.ElideMiddle
        }
        Image {
            objectName: "chevron"
            visible: row.trailingText === ""
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
            source: "qrc:/Zorvik/images/chevron.svg"
            sourceSize: Qt.size(18, 18)
            opacity: 0.4
        }
    }
    Rectangle {
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        height: 1
        color: "#eeeeee"
    }
}
