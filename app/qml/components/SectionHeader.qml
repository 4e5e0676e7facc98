import QtQuick
import QtQuick.Controls

// A small dense caption above a group of settings rows.
Label {
    property string rowTitle: text
    width: parent ? parent.width : 0
    leftPadding: 16
    topPadding: 14
    bottomPadding: 6
    font.pixelSize: 13
    color: "#1e88e5"
}
