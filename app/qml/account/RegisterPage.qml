import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorvik
import "../components"

Page {
    id: page
    objectName: "registerPage"
    signal closed(var result)
    property bool done: false
    background: Rectangle { color: "white" }

    function finish(result) {
        if (done) return
        done = true
        ctl.onScreen = false
        StackView.view.pop()
        closed(result)
    }
    // Verification first; only a passed puzzle sends anything.
    function submit() {
        if (ctl.busy) return
        captcha.start()
    }

    RegisterController {
        id: ctl
        onFinished: function (result) {
            page.forceActiveFocus()
            page.finish(result)
        }
    }

    CaptchaDialog {
        id: captcha
        onVerified: function (ok) { ctl.verified(ok) }
    }

    header: TitleBar { title: "用户注册"; showBack: true; divider: true; onBack: page.finish(undefined) }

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
            placeholderText: "输入邮箱"
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            font.pixelSize: 16
            text: ctl.email
            onTextChanged: ctl.email = text
        }
        PasswordField {
            objectName: "passwordField"
            Layout.fillWidth: true
            shown: ctl.showPassword
            onToggled: ctl.showPassword = !ctl.showPassword
            text: ctl.password
            onTextChanged: ctl.password = text
            Keys.onReturnPressed: page.submit()
            Keys.onEnterPressed: page.submit()
        }
        ErrorLine { Layout.fillWidth: true; error: ctl.errorText }
        BusyButton {
            objectName: "submitButton"
            Layout.fillWidth: true
            label: "注册"
            busy: ctl.busy
            onClicked: page.submit()
        }
        Item { Layout.fillHeight: true }
    }
}
