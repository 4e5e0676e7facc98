import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Zorvik
import "../components"

// Per-program routing: the mode, the listed programs, and the ways to add
// one (an installed application, or a program path typed or browsed to).
// Each change is stored at once.
Page {
    id: page
    objectName: "appRoutePage"
    background: Rectangle { color: "white" }

    AppRouteController { id: ctl; objectName: "appRouteController" }

    function pick(program) {
        pickDialog.close()
        ctl.addProgram(program)
    }

    header: TitleBar {
        title: "应用分流"
        showBack: true
        onBack: page.StackView.view.pop()
    }

    component AppIcon: Image {
        property string file: ""
        Layout.preferredWidth: 32
        Layout.preferredHeight: 32
        sourceSize: Qt.size(32, 32)
        fillMode: Image.PreserveAspectFit
        source: file !== "" ? "file://" + file : "qrc:/Zorvik/images/launch_icon.svg"
        opacity: file !== "" ? 1 : 0.5
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            width: parent.width
            bottomPadding: 24

            SectionHeader { text: "模式" }
            CheckRow {
                objectName: "appRouteOff"
                rowTitle: "关闭"
                subtitle: "所有应用按路由设置使用VPN"
                on: ctl.mode === 0
                onToggledTo: function (value) { if (value) ctl.mode = 0 }
            }
            CheckRow {
                objectName: "appRouteBypass"
                rowTitle: "以下应用不走VPN"
                subtitle: "列表中的应用直接连接，其余应用按路由设置"
                on: ctl.mode === 1
                onToggledTo: function (value) { ctl.mode = value ? 1 : 0 }
            }
            CheckRow {
                objectName: "appRouteOnly"
                rowTitle: "仅以下应用走VPN"
                subtitle: "只有列表中的应用使用VPN，其余应用直接连接"
                on: ctl.mode === 2
                onToggledTo: function (value) { ctl.mode = value ? 2 : 0 }
            }

            SectionHeader { text: "应用列表（" + ctl.chosen.length + "）" }
            Label {
                objectName: "appRouteEmpty"
                visible: ctl.chosen.length === 0
                x: 16
                width: parent.width - 32
                text: "还没有应用。从已安装的应用中选择，或输入程序路径。"
                color: "#9e9e9e"
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
            Repeater {
                model: ctl.chosen
                delegate: ItemDelegate {
                    objectName: "chosen:" + modelData.name
                    property string program: modelData.program
                    width: column.width
                    leftPadding: 16
                    rightPadding: 8
                    contentItem: RowLayout {
                        spacing: 12
                        AppIcon { file: modelData.iconFile }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Label {
                                Layout.fillWidth: true
                                text: modelData.name
                                font.pixelSize: 15
                                elide: Text.ElideRight
                            }
                            Label {
                                Layout.fillWidth: true
                                text: modelData.program
                                font.pixelSize: 12
                                color: "#757575"
                                elide: Text.ElideMiddle
                            }
                        }
                        Button {
                            objectName: "remove:" + modelData.name
                            flat: true
                            text: "移除"
                            onClicked: ctl.removeProgram(modelData.program)
                        }
                    }
                }
            }

            Button {
                objectName: "pickInstalledButton"
                x: 16
                width: parent.width - 32
                flat: true
                text: "从已安装的应用中选择"
                font.pixelSize: 15
                onClicked: pickDialog.open()
            }
            RowLayout {
                x: 16
                width: parent.width - 32
                TextField {
                    id: pathField
                    objectName: "programPathField"
                    Layout.fillWidth: true
                    placeholderText: "程序路径，如 /usr/bin/firefox"
                    onAccepted: addButton.clicked()
                }
                Button {
                    id: addButton
                    objectName: "addPathButton"
                    flat: true
                    text: "添加"
                    onClicked: if (ctl.addProgram(pathField.text)) pathField.clear()
                }
                Button {
                    objectName: "browseButton"
                    flat: true
                    text: "浏览…"
                    onClicked: fileDialog.open()
                }
            }
            Label {
                x: 16
                width: parent.width - 32
                topPadding: 8
                text: "* 更改在下次连接VPN时生效。找不到所属程序的连接按路由设置使用VPN。"
                color: "#9e9e9e"
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
    }

    FileDialog {
        id: fileDialog
        title: "选择程序"
        currentFolder: "file:///usr/bin"
        onAccepted: ctl.addProgram(selectedFile.toString())
    }

    Dialog {
        id: pickDialog
        objectName: "pickDialog"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(360, page.width - 24)
        height: Math.min(480, page.height - 40)
        title: "已安装的应用"
        padding: 0
        contentItem: ListView {
            objectName: "installedList"
            clip: true
            model: ctl.installed
            boundsBehavior: Flickable.StopAtBounds
            delegate: ItemDelegate {
                objectName: "installed:" + modelData.name
                width: ListView.view.width
                leftPadding: 16
                contentItem: RowLayout {
                    spacing: 12
                    AppIcon { file: modelData.iconFile }
                    Label {
                        Layout.fillWidth: true
                        text: modelData.name
                        font.pixelSize: 15
                        elide: Text.ElideRight
                    }
                }
                // Adding remakes the list, this row included: the page does it.
                onClicked: page.pick(modelData.program)
            }
            Label {
                anchors.centerIn: parent
                visible: parent.count === 0
                text: "没有找到可选的应用"
                color: "#9e9e9e"
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "pickCancel"
                text: "取消"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
    }
}
