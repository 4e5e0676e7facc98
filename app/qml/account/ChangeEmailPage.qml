import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorvik
import "../components"

// Moves the account to a new e-mail, confirmed by a code sent there.
Page {
    id: page
    objectName: "changeEmailPage"
    // The account's current e-mail.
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

    ChangeEmailController {
        id: ctl
        objectName: "codeController"
        accountEmail: page.email
        onSucceeded: function (text) { doneDialog.show(text) }
    }

    header: TitleBar { title: "变更邮箱"; showBack: true; onBack: page.finish(undefined) }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            Label { text: "当前邮箱"; font.pixelSize: 16 }
            Item { Layout.fillWidth: true }
            Label { objectName: "currentEmail"; text: page.email; font.pixelSize: 15; color: "#616161" }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#eeeeee" }
        TextField {
            objectName: "emailField"
            Layout.fillWidth: true
            placeholderText: "输入新邮箱"
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            font.pixelSize: 16
            text: ctl.email
            onTextChanged: ctl.email = text
        }
        CodeRow { Layout.fillWidth: true; ctl: ctl; placeholder: "输入新邮箱的验证码" }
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
