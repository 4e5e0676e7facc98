import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The code field (two thirds) and the send button with its countdown.
RowLayout {
    id: row
    // One of the code page controllers.
    property var ctl
    property string placeholder: "输入验证码"
    spacing: 8

    TextField {
        objectName: "codeField"
        Layout.preferredWidth: (row.width - row.spacing) * 2 / 3
        placeholderText: row.placeholder
        inputMethodHints: Qt.ImhDigitsOnly
        font.pixelSize: 16
        text: row.ctl.code
        onTextChanged: row.ctl.code = text
    }
    Button {
        objectName: "sendButton"
        Layout.preferredWidth: (row.width - row.spacing) / 3
        flat: true
        text: row.ctl.sendLabel
        enabled: row.ctl.countdown === 0
        onClicked: row.ctl.sendAutoCode()
    }
}
