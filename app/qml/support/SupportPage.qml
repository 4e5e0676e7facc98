import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Qt.labs.lottieqt
import Zorvik
import "../components"

Page {
    id: page
    objectName: "supportPage"
    property alias controller: ctl
    background: Rectangle { color: "white" }

    function close() {
        ctl.onScreen = false
        if (StackView.view) StackView.view.pop()
    }
    Component.onDestruction: ctl.onScreen = false

    SupportController {
        id: ctl
        onOpenPicker: function (max) {
            if (nativePicker.active) nativePicker.item.open()
            else picker.show(max, ctl.pickerFolder)
        }
        onSubmitted: doneDialog.open()
    }

    // Windows and macOS have file dialogs of their own that take several
    // files; elsewhere the pictures are chosen inside the window.
    Loader {
        id: nativePicker
        active: Qt.platform.os === "windows" || Qt.platform.os === "osx"
        sourceComponent: FileDialog {
            title: "选择图片"
            fileMode: FileDialog.OpenFiles
            nameFilters: ["图片 (*.png *.jpg *.jpeg *.gif *.bmp *.webp)"]
            onAccepted: ctl.addPicked(selectedFiles)
        }
    }
    PicturePicker {
        id: picker
        onPicked: function (urls) { ctl.addPicked(urls) }
    }

    header: TitleBar { title: "提交工单"; showBack: true; onBack: page.close() }

    // A tap outside the fields takes the keyboard focus away.
    MouseArea {
        anchors.fill: parent
        onClicked: page.forceActiveFocus()
    }

    Flickable {
        objectName: "supportScroll"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        clip: true

        ColumnLayout {
            id: column
            x: 20; y: 16
            width: parent.width - 40
            spacing: 8

            Label { text: "账户邮箱"; font.bold: true; font.pixelSize: 16 }
            TextField {
                id: emailField
                objectName: "emailField"
                // Enter goes on to the next field, as Tab does.
                Keys.onReturnPressed: nextItemInFocusChain().forceActiveFocus(Qt.TabFocusReason)
                Keys.onEnterPressed: nextItemInFocusChain().forceActiveFocus(Qt.TabFocusReason)
                Accessible.name: "邮箱"
                Layout.fillWidth: true
                leftPadding: 40
                rightPadding: 12
                topPadding: 12; bottomPadding: 12
                // Outlined, as the description below it.
                background: Rectangle {
                    radius: 4
                    border.width: emailField.activeFocus ? 2 : 1
                    border.color: emailField.activeFocus ? "#1E88E5" : "#BDBDBD"
                }
                placeholderText: "请输入您的邮箱地址，用于接收回复"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                text: ctl.email
                onTextChanged: ctl.email = text
                Label {
                    anchors.left: parent.left; anchors.leftMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: "✉"; color: "#757575"; font.pixelSize: 18
                }
            }
            ErrorLine { objectName: "emailError"; error: ctl.emailError }
            Label {
                text: "* 请确保邮箱地址正确，我们将通过邮件回复您"
                color: "#FF9800"; font.pixelSize: 13
            }

            Label { text: "工单类别"; font.bold: true; font.pixelSize: 16; Layout.topMargin: 8 }
            ComboBox {
                id: categoryBox
                objectName: "categoryBox"
                Accessible.name: "工单类别：" + currentText
                Layout.fillWidth: true
                model: ctl.categories
                currentIndex: ctl.categories.indexOf(ctl.category)
                onActivated: function (i) { ctl.category = ctl.categories[i] }
            }

            Label { text: "工单内容"; font.bold: true; font.pixelSize: 16; Layout.topMargin: 8 }
            TextArea {
                id: contentField
                objectName: "contentField"
                Accessible.name: "工单内容"
                // Tab moves on as in every other field (a ticket needs no tab
                // characters), so the pictures and the button stay reachable.
                Keys.onTabPressed: function (event) {
                    nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                    event.accepted = true
                }
                Keys.onBacktabPressed: function (event) {
                    nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                    event.accepted = true
                }
                Layout.fillWidth: true
                Layout.preferredHeight: font.pixelSize * 1.5 * 6 + topPadding + bottomPadding
                wrapMode: TextEdit.Wrap
                leftPadding: 12; rightPadding: 12; topPadding: 10; bottomPadding: 10
                placeholderText: "请详细描述您遇到的问题或需要协助的事项..."
                text: ctl.content
                onTextChanged: ctl.content = text
                background: Rectangle {
                    radius: 4
                    border.width: contentField.activeFocus ? 2 : 1
                    border.color: contentField.activeFocus ? "#1E88E5" : "#BDBDBD"
                }
            }
            ErrorLine { objectName: "contentError"; error: ctl.contentError }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 8
                Label { text: "上传图片"; font.bold: true; font.pixelSize: 16; Layout.fillWidth: true }
                Label { objectName: "imageCounter"; text: ctl.images.length + "/3"; color: "#9E9E9E" }
            }
            Label { text: "如支付订单截图等，最多3张，每张不超过5MB"; color: "#9E9E9E"; font.pixelSize: 13 }

            Flow {
                Layout.fillWidth: true
                spacing: 10
                Repeater {
                    objectName: "thumbnails"
                    model: ctl.imageUrls
                    delegate: Item {
                        objectName: "thumbnail" + index
                        width: 80; height: 80
                        Rectangle {
                            anchors.fill: parent
                            radius: 8
                            color: "#EEEEEE"
                            clip: true
                            Image {
                                id: img
                                anchors.fill: parent
                                source: modelData
                                fillMode: Image.PreserveAspectCrop
                                sourceSize.width: 160
                                sourceSize.height: 160
                                asynchronous: true
                            }
                            Label {
                                anchors.centerIn: parent
                                visible: img.status === Image.Error
                                text: "无法预览"; color: "#9E9E9E"; font.pixelSize: 12
                            }
                            RoundCorners { radius: 8; color: "white" }
                        }
                        Rectangle {
                            objectName: "removeImage" + index
                            width: 22; height: 22; radius: 11
                            color: "#E53935"
                            anchors.right: parent.right; anchors.top: parent.top
                            anchors.margins: -4
                            Label { anchors.centerIn: parent; text: "✕"; color: "white"; font.pixelSize: 12 }
                            MouseArea { anchors.fill: parent; onClicked: ctl._removeImage(index) }
                            activeFocusOnTab: true
                            border.width: activeFocus ? 2 : 0
                            border.color: "#1565C0"
                            Accessible.role: Accessible.Button
                            Accessible.name: "删除第" + (index + 1) + "张图片"
                            Accessible.onPressAction: ctl._removeImage(index)
                            Keys.onReturnPressed: ctl._removeImage(index)
                            Keys.onEnterPressed: ctl._removeImage(index)
                            Keys.onSpacePressed: ctl._removeImage(index)
                        }
                    }
                }
                Rectangle {
                    objectName: "addImageTile"
                    visible: ctl.images.length < 3
                    width: 80; height: 80; radius: 8
                    color: "#FAFAFA"
                    border.color: activeFocus ? "#1565C0" : "#BDBDBD"
                    border.width: activeFocus ? 2 : 1
                    Column {
                        anchors.centerIn: parent
                        Label { anchors.horizontalCenter: parent.horizontalCenter; text: "＋"; font.pixelSize: 24; color: "#757575" }
                        Label { anchors.horizontalCenter: parent.horizontalCenter; text: "添加"; color: "#757575" }
                    }
                    MouseArea { anchors.fill: parent; onClicked: ctl._pickImages() }
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Button
                    Accessible.name: "添加图片"
                    Accessible.onPressAction: ctl._pickImages()
                    Keys.onReturnPressed: ctl._pickImages()
                    Keys.onEnterPressed: ctl._pickImages()
                    Keys.onSpacePressed: ctl._pickImages()
                }
            }

            CheckBox {
                objectName: "consentBox"
                Layout.fillWidth: true
                text: "上报设备型号、系统版本，以便我们进一步排查问题"
                checked: ctl.deviceConsent
                onToggled: ctl.deviceConsent = checked
            }

            // The recent lines of the app and the tunnel, with the account,
            // addresses and visited sites hidden; readable before sending.
            RowLayout {
                Layout.fillWidth: true
                CheckBox {
                    objectName: "diagnosticsBox"
                    Layout.fillWidth: true
                    text: "附带诊断日志"
                    checked: ctl.attachDiagnostics
                    onToggled: ctl.attachDiagnostics = checked
                    Accessible.name: text
                }
                Button {
                    objectName: "diagnosticsViewButton"
                    text: "查看内容"
                    flat: true
                    enabled: ctl.attachDiagnostics
                    Accessible.name: "查看诊断日志内容"
                    onClicked: { ctl._loadDiagnostics(); diagnosticsDialog.open() }
                }
            }

            Button {
                id: submit
                objectName: "submitButton"
                Accessible.name: ctl.busy ? "提交中" : "提交工单"
                Layout.fillWidth: true
                Layout.preferredHeight: 52
                highlighted: true
                enabled: !ctl.busy
                onClicked: { page.forceActiveFocus(); ctl._submitTicket() }
                // Centred in the button; while busy the button is greyed, so
                // its text turns dark to stay readable.
                contentItem: Item {
                    implicitHeight: 24
                    Row {
                        spacing: 8
                        anchors.centerIn: parent
                        BusyIndicator {
                            visible: ctl.busy; running: ctl.busy
                            width: 22; height: 22
                            Material.accent: "#1E88E5"
                        }
                        Label {
                            objectName: "submitLabel"
                            text: ctl.busy ? "提交中..." : "提交工单"
                            color: ctl.busy ? "#424242" : "white"
                            font.pixelSize: 16; font.bold: true
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: tips.implicitHeight + 24
                radius: 8
                color: "#E3F2FD"
                Column {
                    id: tips
                    x: 12; y: 12
                    spacing: 4
                    Label { text: "温馨提示："; font.bold: true }
                    Label { text: "• 我们会在工作日24小时内回复您"; color: "#616161" }
                    Label { text: "• 请确保邮箱地址正确，以便及时收到回复"; color: "#616161" }
                }
            }
        }
    }

    Dialog {
        id: diagnosticsDialog
        objectName: "diagnosticsDialog"
        modal: true
        anchors.centerIn: parent
        width: page.width - 32
        height: page.height - 96
        title: "诊断日志（将随工单发送）"
        footer: DialogButtonBox {
            Button {
                objectName: "diagnosticsCloseButton"
                text: "关闭"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        ScrollView {
            anchors.fill: parent
            clip: true
            TextArea {
                objectName: "diagnosticsText"
                readOnly: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 11
                text: ctl.diagnostics === "" ? "正在读取..." : ctl.diagnostics
            }
        }
    }

    Dialog {
        id: doneDialog
        objectName: "ticketDoneDialog"
        modal: true
        // Takes the keyboard while open: Escape is its own, not the page's below.
        focus: true
        anchors.centerIn: parent
        width: Math.min(page.width - 48, 320)
        closePolicy: Popup.NoAutoClose
        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            // The 200 px animation drawn whole at 120 px, made when shown
            // (see DoneDialog).
            Item {
                objectName: "ticketAnimationBox"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 120; Layout.preferredHeight: 120
                Loader {
                    anchors.centerIn: parent
                    active: doneDialog.visible
                    sourceComponent: LottieAnimation {
                        width: 200; height: 200
                        scale: 0.6
                        source: "qrc:/Zorvik/assets/bug-fix.json"
                        loops: LottieAnimation.Infinite
                        autoPlay: true
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                text: "我们已收到您的工单，最新进展请查收邮箱。"
            }
            Button {
                objectName: "okButton"
                Layout.alignment: Qt.AlignHCenter
                text: "好的"
                highlighted: true
                onClicked: { doneDialog.close(); page.close() }
            }
        }
    }
}
