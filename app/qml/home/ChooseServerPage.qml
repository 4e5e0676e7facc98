import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorvik

// The server chooser, a sheet from the bottom. `chosen` is its result;
// closing it otherwise gives none.
Drawer {
    id: sheet
    objectName: "chooseServerPage"
    signal chosen(bool fastest, string serverId)

    edge: Qt.BottomEdge
    modal: true
    // Takes the keyboard while open: Tab moves through its rows, Escape closes it.
    focus: true
    width: parent ? parent.width : 400
    height: parent ? parent.height * 0.78 : 500
    // A drag down belongs to the list (pull to refresh), not to the sheet;
    // the close button, Escape and a press outside close it.
    interactive: false
    background: Rectangle {
        color: "white"
        radius: 16
        // Square bottom corners.
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 16; color: "white" }
    }

    function choose(fastest, serverId) {
        close()
        chosen(fastest, serverId)
    }

    // The list exists only while the sheet is open (its redraw timer with it).
    Loader {
        anchors.fill: parent
        active: sheet.visible
        // The sheet's focus lands here; Escape closes the sheet.
        focus: true
        Keys.onEscapePressed: sheet.close()
        sourceComponent: Item {
            Item {
                id: bar
                width: parent.width
                height: 50
                Label {
                    anchors.centerIn: parent
                    text: "选择服务器"
                    font.pixelSize: 17
                    font.bold: true
                    color: "#212121"
                }
                // Refresh: the button, or its spinner while the list is fetched
                // and probed again.
                ToolButton {
                    objectName: "refreshButton"
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !list.refreshing
                    icon.source: "qrc:/Zorvik/images/update.svg"
                    icon.color: "#212121"
                    Accessible.name: "刷新服务器列表"
                    ToolTip.visible: hovered
                    ToolTip.text: "刷新"
                    onClicked: list.refresh()
                }
                BusyIndicator {
                    objectName: "refreshIndicator"
                    anchors.left: parent.left
                    anchors.leftMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    width: 32
                    height: 32
                    running: list.refreshing
                    visible: list.refreshing
                }
                ToolButton {
                    objectName: "closeSheetButton"
                    Accessible.name: "关闭"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    icon.source: "qrc:/Zorvik/images/close.svg"
                    icon.color: "#212121"
                    onClicked: sheet.close()
                }
            }
            Rectangle { id: divider; anchors.top: bar.bottom; width: parent.width; height: 1; color: "#e0e0e0" }

            ServerListController { id: list; objectName: "serverListController" }

            ListView {
                id: view
                objectName: "serverList"
                anchors.top: divider.bottom
                anchors.bottom: parent.bottom
                width: parent.width
                clip: true
                boundsBehavior: Flickable.DragOverBounds
                model: list.loaded ? list.rows : []

                // Pull to refresh: drag the list down past the hint, or turn
                // the wheel up three notches at the top of the list.
                readonly property real pulled: Math.max(0, originY - contentY)
                readonly property bool pulledFar: pulled > 70
                property real wheelPull: 0
                onDragEnded: if (pulledFar) list.refresh()

                // In the gap a pull opens above the first row.
                Label {
                    objectName: "pullHint"
                    parent: view
                    z: 2
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: Math.max(4, view.pulled / 2 - height / 2)
                    visible: view.pulled > 12 && !list.refreshing
                    text: view.pulledFar ? "松开刷新" : "下拉刷新"
                    color: "#78909C"
                    font.pixelSize: 13
                }
                MouseArea {
                    parent: view
                    anchors.fill: parent
                    z: 3
                    acceptedButtons: Qt.NoButton
                    onWheel: function (wheel) {
                        if (view.atYBeginning && wheel.angleDelta.y > 0 && !list.refreshing) {
                            view.wheelPull += wheel.angleDelta.y
                            if (view.wheelPull >= 360) {
                                view.wheelPull = 0
                                list.refresh()
                            }
                            wheel.accepted = true
                        } else {
                            view.wheelPull = 0
                            wheel.accepted = false
                        }
                    }
                }

                header: Column {
                    width: view.width
                    visible: list.loaded
                    height: list.loaded ? implicitHeight : 0
                    ItemDelegate {
                        objectName: "fastestRow"
                        Accessible.name: "最快的服务器"
                        width: parent.width
                        height: 56
                        contentItem: Row {
                            spacing: 14
                            leftPadding: 6
                            VPNFlagSvg { anchors.verticalCenter: parent.verticalCenter; width: 30; height: 30; size: 30; code: "" }
                            Label { anchors.verticalCenter: parent.verticalCenter; text: "最快的服务器"; font.pixelSize: 16; color: "#263238" }
                        }
                        onClicked: sheet.choose(true, "")
                    }
                    Rectangle { width: parent.width; height: 1; color: "#eeeeee" }
                }

                delegate: Column {
                    required property var modelData
                    required property int index
                    width: view.width
                    ItemDelegate {
                        objectName: "serverRow_" + modelData.serverId
                        Accessible.name: modelData.city + (modelData.delayText ? "，" + modelData.delayText : "")
                        width: parent.width
                        height: 56
                        contentItem: Item {
                            VPNFlagSvg {
                                id: flag
                                objectName: "serverFlag"
                                anchors.left: parent.left
                                anchors.leftMargin: 6
                                anchors.verticalCenter: parent.verticalCenter
                                width: 30; height: 30; size: 30
                                code: modelData.country
                            }
                            Label {
                                anchors.left: flag.right
                                anchors.leftMargin: 14
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData.city
                                font.pixelSize: 16
                                color: "#263238"
                            }
                            Label {
                                objectName: "delayText"
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                width: 60
                                horizontalAlignment: Text.AlignRight
                                text: modelData.delayText
                                color: modelData.delayColor
                                font.pixelSize: 14
                            }
                        }
                        onClicked: sheet.choose(false, modelData.serverId)
                    }
                    Rectangle { width: parent.width; height: 1; color: "#eeeeee" }
                }

                Label {
                    objectName: "serverListFailed"
                    anchors.centerIn: parent
                    visible: !list.loaded
                    text: "服务器加载失败，下拉刷新..."
                    color: "#78909C"
                    font.pixelSize: 15
                }
            }
        }
    }
}
