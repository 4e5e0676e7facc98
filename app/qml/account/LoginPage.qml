import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorvik
import "../components"

Page {
    id: page
    objectName: "loginPage"
    // Yields true when a session now exists; undefined when the user went back.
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

    LoginController {
        id: ctl
        onFinished: function (result) {
            // Keyboard focus leaves the fields before the page goes.
            page.forceActiveFocus()
            page.finish(result)
        }
        onOpenForgetPassword: function (email) {
            const sheet = forgetPasswordSheet.createObject(page, { email: email })
            sheet.finished.connect(function (reset) {
                sheet.destroy(1000)
                ctl.forgetPasswordClosed(reset)
            })
            sheet.open()
        }
        onOpenFindAccount: {
            const sheet = findAccountSheet.createObject(page)
            sheet.finished.connect(function () { sheet.destroy(1000) })
            sheet.open()
        }
    }
    Component { id: forgetPasswordSheet; ForgetPasswordPage {} }
    Component { id: findAccountSheet; FindAccountPage {} }

    header: TitleBar { title: "用户登录"; showBack: true; onBack: page.finish(undefined) }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 8

        TextField {
            id: email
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
            KeyNavigation.tab: password
        }
        PasswordField {
            id: password
            objectName: "passwordField"
            Layout.fillWidth: true
            shown: ctl.showPassword
            onToggled: ctl.showPassword = !ctl.showPassword
            text: ctl.password
            onTextChanged: ctl.password = text
            Keys.onReturnPressed: if (!ctl.busy) ctl.doLogin()
            Keys.onEnterPressed: if (!ctl.busy) ctl.doLogin()
        }
        Button {
            objectName: "forgetPasswordButton"
            Layout.alignment: Qt.AlignRight
            text: "忘记密码？"
            flat: true
            onClicked: ctl.doForgetPassword()
        }
        Button {
            objectName: "findAccountButton"
            Layout.alignment: Qt.AlignRight
            text: "找回账户？"
            flat: true
            onClicked: ctl.doFindAccount()
        }
        ErrorLine { Layout.fillWidth: true; error: ctl.errorText }
        BusyButton {
            objectName: "submitButton"
            Layout.fillWidth: true
            label: "登录"
            busy: ctl.busy
            onClicked: ctl.doLogin()
        }
        Item { Layout.fillHeight: true }
    }
}
