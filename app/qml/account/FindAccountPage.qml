import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorvik
import "../components"

// Account recovery by the order number of a past payment, as a bottom sheet.
// Its result is not used: afterwards the user signs in with the new e-mail.
Popup {
    id: sheet
    objectName: "findAccountSheet"
    signal finished()
    property bool answered: false
    readonly property alias controller: ctl

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 420
    height: parent ? parent.height : 760
    modal: true
    // Takes the keyboard while open: Escape is its own, not the page's below.
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 0
    background: Rectangle { color: "white" }
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 } }

    function answer() {
        if (answered) return
        answered = true
        ctl.onScreen = false
        close()
        finished()
    }
    onClosed: answer()

    function showHelp() { helpDialog.open() }

    FindAccountController {
        id: ctl
        objectName: "findController"
        onSucceeded: doneDialog.show("账户变更成功，请使用新邮箱登录")
    }

    component InfoRow: Item {
        id: row
        property string title: ""
        property string value: ""
        Layout.fillWidth: true
        implicitHeight: 48
        Label { anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter; text: row.title; font.pixelSize: 16 }
        Label { objectName: "value"; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; text: row.value; font.pixelSize: 15; color: "#616161" }
    }

    contentItem: ColumnLayout {
        spacing: 8
        SheetHeader { Layout.fillWidth: true; title: "找回账户"; onClose: sheet.answer() }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 8
            // The field in five sixths of the row, "查询" in the last sixth.
            Item {
                id: orderRow
                Layout.fillWidth: true
                implicitHeight: orderField.implicitHeight
                TextField {
                    id: orderField
                    objectName: "orderField"
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width * 5 / 6 - 8
                    placeholderText: "输入您历史充值的16位订单号"
                    Accessible.name: "订单号"
                    inputMethodHints: Qt.ImhDigitsOnly
                    font.pixelSize: 15
                    rightPadding: 44
                    text: ctl.orderId
                    onTextChanged: ctl.orderId = text
                    ToolButton {
                        objectName: "helpButton"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        width: 40
                        text: "?"
                        Accessible.name: "订单号说明"
                        font.bold: true
                        Material.foreground: Material.color(Material.Blue)
                        focusPolicy: Qt.NoFocus
                        onClicked: sheet.showHelp()
                    }
                }
                Button {
                    objectName: "lookupButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width / 6
                    text: "查询"
                    flat: true
                    onClicked: ctl.lookupAccount()
                }
            }
            ErrorLine {
                objectName: "lookupErrorLine"
                visible: !ctl.found
                Layout.fillWidth: true
                error: ctl.found ? "" : ctl.errorText
            }
            ColumnLayout {
                objectName: "foundAccount"
                visible: ctl.found
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 0
                InfoRow { objectName: "foundEmailRow"; title: "邮箱"; value: ctl.foundEmail.length > 0 ? ctl.foundEmail : "-" }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#eeeeee" }
                InfoRow { objectName: "foundRegisteRow"; title: "注册时间"; value: ctl.registeText }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#eeeeee" }
                TextField {
                    objectName: "newEmailField"
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    placeholderText: "输入新邮箱"
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    font.pixelSize: 16
                    text: ctl.newEmail
                    onTextChanged: ctl.newEmail = text
                }
                TextField {
                    objectName: "newPasswordField"
                    Layout.fillWidth: true
                    placeholderText: "输入新密码"
                    echoMode: TextInput.Password
                    passwordCharacter: "•"
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                    font.pixelSize: 16
                    text: ctl.newPassword
                    onTextChanged: ctl.newPassword = text
                }
                ErrorLine { objectName: "resetErrorLine"; Layout.fillWidth: true; error: ctl.errorText }
                BusyButton {
                    objectName: "submitButton"
                    Layout.fillWidth: true
                    label: "重置账户"
                    busy: ctl.busy
                    onClicked: ctl.doFindAccount()
                }
            }
        }
        Item { Layout.fillHeight: true }
    }

    DoneDialog { id: doneDialog; onConfirmed: sheet.answer() }

    Dialog {
        id: helpDialog
        objectName: "helpDialog"
        modal: true
        // Takes the keyboard while open: Escape is its own, not the page's below.
        focus: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(360, sheet.width - 32)
        padding: 12
        contentItem: ColumnLayout {
            spacing: 10
            Image {
                objectName: "helpPicture"
                Layout.fillWidth: true
                Layout.preferredHeight: (sheet.Window.window ? sheet.Window.window.height : sheet.height) / 2
                source: "qrc:/Zorvik/images/example.jpeg"
                fillMode: Image.PreserveAspectFit
            }
            Label {
                Layout.fillWidth: true
                text: "找到支付宝或微信付款订单，输入16位订单号"
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 15
            }
            Button {
                objectName: "helpOkButton"
                Layout.alignment: Qt.AlignHCenter
                text: "好的"
                highlighted: true
                onClicked: helpDialog.close()
            }
        }
    }
}
