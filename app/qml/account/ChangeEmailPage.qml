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
            spacing: 12
            Label { text: "当前邮箱"; font.pixelSize: 16 }
            // A long address is cut in its middle, so both ends stay readable.
            Label {
                objectName: "currentEmail"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignRight
                text: page.email
                elide: Text.ElideMiddle
                font.pixelSize: 15
                color: "#616161"
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#eeeeee" }
        TextField {
            objectName: "emailField"
            // Enter goes on to the next field, as Tab does.
            Keys.onReturnPressed: nextItemInFocusChain().forceActiveFocus(Qt.TabFocusReason)
            Keys.onEnterPressed: nextItemInFocusChain().forceActiveFocus(Qt.TabFocusReason)
            Accessible.name: "邮箱"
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
