import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorvik
import "../components"

// Sets a new password for the account's e-mail, confirmed by a code sent there.
Page {
    id: page
    objectName: "changePasswordPage"
    property string email: ""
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

    ChangePasswordController {
        id: ctl
        objectName: "codeController"
        accountEmail: page.email
        onSucceeded: function (text) { doneDialog.show(text) }
    }

    header: TitleBar { title: "修改密码"; showBack: true; onBack: page.finish(undefined) }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 8

        // A long address wraps inside the page rather than widening it.
        Label {
            objectName: "accountEmail"
            Layout.fillWidth: true
            text: "邮箱 " + page.email
            font.pixelSize: 16
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 3
            elide: Text.ElideMiddle
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#eeeeee" }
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
        Item { Layout.fillHeight: true }
    }

    DoneDialog { id: doneDialog; onConfirmed: page.finish(true) }
}
