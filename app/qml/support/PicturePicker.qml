import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qt.labs.folderlistmodel

// Pictures chosen inside the window: folders to walk, pictures shown as
// thumbnails, several taken at once up to the number still allowed. Desktops
// without a file dialog of their own get this rather than Qt's generic one,
// which takes one file per pick and does not fit the window.
Popup {
    id: picker
    property int max: 3
    property url folder
    property var chosen: []
    signal picked(var urls)

    parent: Overlay.overlay
    modal: true
    focus: true
    x: 12; y: 12
    width: parent ? parent.width - 24 : 360
    height: parent ? parent.height - 24 : 560
    padding: 0
    closePolicy: Popup.CloseOnEscape
    // Named for the window tests, which find items (a popup is none).
    background: Rectangle { objectName: "picturePicker"; color: "white"; radius: 12 }

    // The folder's path, and the one above it ("" at the top).
    readonly property string path: decodeURIComponent(folder.toString().replace(/^file:\/\//, ""))
    readonly property string parentPath: {
        const p = path.replace(/\/+$/, "")
        const i = p.lastIndexOf("/")
        return i < 0 || p === "" ? "" : (i === 0 ? "/" : p.slice(0, i))
    }

    function show(maxCount, startFolder) {
        max = maxCount
        chosen = []
        folder = startFolder
        open()
    }
    function toggle(url) {
        const s = url.toString()
        const i = chosen.indexOf(s)
        const next = chosen.slice()
        if (i >= 0) next.splice(i, 1)
        else if (next.length < max) next.push(s)
        chosen = next
    }

    FolderListModel {
        id: folders
        // Bound rather than set: the model does not tell when its own folder changes.
        folder: picker.folder
        showDirsFirst: true
        showDotAndDotDot: false
        showHidden: false
        caseSensitive: false
        sortCaseSensitive: false
        nameFilters: ["*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp", "*.webp"]
    }

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            spacing: 4
            ToolButton {
                objectName: "pickerUp"
                text: "‹"
                font.pixelSize: 24
                enabled: picker.parentPath !== ""
                Accessible.name: "上一级"
                onClicked: picker.folder = "file://" + picker.parentPath
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label { text: "选择图片"; font.bold: true; font.pixelSize: 17 }
                Label {
                    objectName: "pickerFolder"
                    Layout.fillWidth: true
                    text: picker.path
                    elide: Text.ElideMiddle
                    color: "#757575"; font.pixelSize: 12
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#EEEEEE" }

        GridView {
            id: grid
            objectName: "pickerGrid"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 8
            clip: true
            readonly property int columns: Math.max(3, Math.floor(width / 110))
            cellWidth: Math.floor(width / columns)
            cellHeight: cellWidth + 20
            model: folders
            ScrollBar.vertical: ScrollBar {}
            delegate: Item {
                id: entry
                objectName: "pickEntry_" + fileName
                width: grid.cellWidth; height: grid.cellHeight
                readonly property bool selected: picker.chosen.indexOf(fileUrl.toString()) >= 0
                function activate() { fileIsDir ? (picker.folder = fileUrl) : picker.toggle(fileUrl) }
                activeFocusOnTab: true
                Accessible.role: fileIsDir ? Accessible.Button : Accessible.CheckBox
                Accessible.name: (fileIsDir ? "文件夹 " : "") + fileName
                Accessible.checkable: !fileIsDir
                Accessible.checked: selected
                Accessible.onPressAction: activate()
                Keys.onReturnPressed: activate()
                Keys.onEnterPressed: activate()
                Keys.onSpacePressed: activate()
                Rectangle {
                    id: tile
                    x: 4; y: 4
                    width: parent.width - 8; height: width
                    radius: 8
                    color: fileIsDir ? "#E3F2FD" : "#EEEEEE"
                    border.width: entry.selected || entry.activeFocus ? 3 : 0
                    border.color: entry.activeFocus && !entry.selected ? "#1565C0" : Material.accent
                    // A folder: a tab and a body, drawn (no emoji font needed).
                    Item {
                        visible: fileIsDir
                        anchors.centerIn: parent
                        width: parent.width * 0.5; height: width * 0.75
                        Rectangle { width: parent.width * 0.45; height: parent.height * 0.3; radius: 3; color: "#64B5F6" }
                        Rectangle { y: parent.height * 0.15; width: parent.width; height: parent.height * 0.85; radius: 4; color: "#42A5F5" }
                    }
                    Image {
                        anchors.fill: parent
                        anchors.margins: entry.selected ? 3 : 0
                        visible: !fileIsDir
                        source: fileIsDir ? "" : fileUrl
                        sourceSize.width: 160; sourceSize.height: 160
                        fillMode: Image.PreserveAspectCrop
                        asynchronous: true
                    }
                    Rectangle {
                        visible: entry.selected
                        width: 22; height: 22; radius: 11
                        anchors.right: parent.right; anchors.top: parent.top
                        anchors.margins: 6
                        color: Material.accent
                        Label { anchors.centerIn: parent; text: "✓"; color: "white"; font.pixelSize: 13 }
                    }
                }
                Label {
                    anchors.top: tile.bottom; anchors.topMargin: 2
                    x: 4; width: parent.width - 8
                    text: fileName
                    elide: Text.ElideMiddle
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 11; color: "#616161"
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: entry.activate()
                }
            }
            Label {
                anchors.centerIn: parent
                visible: grid.count === 0 && folders.status === FolderListModel.Ready
                text: "这个文件夹里没有图片"
                color: "#9E9E9E"
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#EEEEEE" }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            Label {
                objectName: "pickerCount"
                Layout.fillWidth: true
                text: "已选 " + picker.chosen.length + "/" + picker.max
                color: "#757575"
            }
            Button {
                objectName: "pickerCancel"
                text: "取消"
                flat: true
                onClicked: picker.close()
            }
            Button {
                objectName: "pickerAdd"
                text: "添加"
                highlighted: true
                enabled: picker.chosen.length > 0
                onClicked: {
                    const urls = picker.chosen
                    picker.close()
                    picker.picked(urls)
                }
            }
        }
    }
}
