import QtQuick
import "../settings"

Item {
    objectName: "SettingsTab"
    SettingsPage { anchors.fill: parent }
}
