import QtQuick

// Filled by the feature that owns this tab; until then the tab is empty.
Item {
    objectName: "ExplorerTab"
}
