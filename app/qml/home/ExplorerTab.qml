import QtQuick
import "../explorer"

Item {
    objectName: "ExplorerTab"
    ExplorerPage { anchors.fill: parent }
}
