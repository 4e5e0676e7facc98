import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorvik
import "../components"

// Gives an account without an e-mail an address and a password, so that it
// can sign in on other devices. Closes itself once the link is done.
Page {
    id: page
    objectName: "linkEmailPage"
    signal closed(var result)
    property bool done: false
    readonly property alias controller: ctl
    background: Rectangle { color: "white" }

    function finish(result) {
        if (done) return
        done = true
        ctl.onScreen = false
        StackView.view.pop()
        closed(result)
    }

    LinkEmailController {
        id: ctl
        objectName: "codeController"
        onFinished: function (result) { page.finish(result) }
    }

    header: TitleBar { title: "绑定邮箱"; showBack: true; onBack: page.finish(undefined) }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 8

        TextField {
            objectName: "emailField"
            // Enter goes on to the next field, as Tab does.
            Keys.onReturnPressed: nextItemInFocusChain().forceActiveFocus(Qt.TabFocusReason)
            Keys.onEnterPressed: nextItemInFocusChain().forceActiveFocus(Qt.TabFocusReason)
            Accessible.name: "邮箱"
            Layout.fillWidth: true
            placeholderText: "输入邮箱地址"
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            font.pixelSize: 16
            text: ctl.email
            onTextChanged: ctl.email = text
        }
        CodeRow { Layout.fillWidth: true; ctl: ctl; placeholder: "输入验证码" }
        PasswordField {
            objectName: "passwordField"
            Layout.fillWidth: true
            placeholderText: "输入密码"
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
        Item { Layout.fillHeight: true }
    }
}
