import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Password entry with an eye button that shows or hides the text.
TextField {
    id: field
    property bool shown: false
    signal toggled()
    placeholderText: "输入密码"
    echoMode: shown ? TextInput.Normal : TextInput.Password
    passwordCharacter: "•"
    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
    rightPadding: eye.width + 4
    font.pixelSize: 16
    Accessible.name: placeholderText
    ToolButton {
        id: eye
        objectName: "eyeButton"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        icon.source: field.shown ? "qrc:/Zorvik/images/eye_open.svg" : "qrc:/Zorvik/images/eye_closed.svg"
        icon.color: "#757575"
        focusPolicy: Qt.NoFocus
        Accessible.name: field.shown ? "隐藏密码" : "显示密码"
        onClicked: field.toggled()
    }
}
