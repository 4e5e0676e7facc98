import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorvik
import "../components"

// Password reset from the login page, as a bottom sheet. Yields true after a
// reset (and the sign-in with the new password), false when closed.
Popup {
    id: sheet
    objectName: "forgetPasswordSheet"
    // The e-mail typed on the login page.
    property string email: ""
    signal finished(bool result)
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

    function answer(result) {
        if (answered) return
        answered = true
        ctl.onScreen = false
        close()
        finished(result)
    }
    onClosed: answer(false)

    ForgetPasswordController {
        id: ctl
        objectName: "codeController"
        email: sheet.email
        onFinished: function (result) { sheet.answer(result) }
    }

    contentItem: ColumnLayout {
        spacing: 8
        SheetHeader { Layout.fillWidth: true; title: "重置密码"; onClose: sheet.answer(false) }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 8
            TextField {
                objectName: "emailField"
                // Enter goes on to the next field, as Tab does.
                Keys.onReturnPressed: nextItemInFocusChain().forceActiveFocus(Qt.TabFocusReason)
                Keys.onEnterPressed: nextItemInFocusChain().forceActiveFocus(Qt.TabFocusReason)
                Accessible.name: "邮箱"
                Layout.fillWidth: true
                placeholderText: "邮箱"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                font.pixelSize: 16
                text: ctl.email
                onTextChanged: ctl.email = text
            }
            CodeRow { Layout.fillWidth: true; ctl: ctl; placeholder: "输入验证码" }
            PasswordField {
                objectName: "passwordField"
                Layout.fillWidth: true
                placeholderText: "输入新密码"
                shown: ctl.showPassword
                onToggled: ctl.showPassword = !ctl.showPassword
                text: ctl.password
                onTextChanged: ctl.password = text
            }
            ErrorLine { Layout.fillWidth: true; error: ctl.errorText }
            BusyButton {
                objectName: "submitButton"
                Layout.fillWidth: true
                label: "提交"
                busy: ctl.busy
                onClicked: ctl.submit()
            }
        }
        Item { Layout.fillHeight: true }
    }
}
