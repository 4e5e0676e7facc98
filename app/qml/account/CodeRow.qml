import QtQuick
import QtQuick.Controls

// The code field (two thirds) and the send button with its countdown.
Item {
    id: row
    // One of the code page controllers.
    property var ctl
    property string placeholder: "输入验证码"
    implicitHeight: field.implicitHeight

    TextField {
        id: field
        objectName: "codeField"
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width * 2 / 3 - 8
        placeholderText: row.placeholder
        Accessible.name: row.placeholder
        inputMethodHints: Qt.ImhDigitsOnly
        font.pixelSize: 16
        text: row.ctl.code
        onTextChanged: row.ctl.code = text
    }
    Button {
        objectName: "sendButton"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width / 3
        flat: true
        text: row.ctl.sendLabel
        enabled: row.ctl.countdown === 0
        onClicked: row.ctl.sendAutoCode()
    }
}
