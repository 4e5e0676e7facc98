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
                ToolButton {
                    objectName: "closeSheetButton"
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

                // Pull to refresh: drag the list down past the indicator.
                readonly property bool pulledFar: contentY - originY < -70
                onDragEnded: if (pulledFar) list.refresh()

                BusyIndicator {
                    objectName: "refreshIndicator"
                    parent: view
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 6
                    width: 36
                    height: 36
                    z: 2
                    running: list.refreshing
                    visible: list.refreshing || view.contentY - view.originY < -20
                }

                header: Column {
                    width: view.width
                    visible: list.loaded
                    height: list.loaded ? implicitHeight : 0
                    ItemDelegate {
                        objectName: "fastestRow"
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
