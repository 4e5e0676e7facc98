import QtQuick
import QtQuick.Controls

// The form's error line: always 50 high, so nothing below it moves.
Item {
    property string error: ""
    implicitHeight: 50
    Label {
        objectName: "errorLine"
        anchors.verticalCenter: parent.verticalCenter
        text: parent.error.length > 0 ? "* " + parent.error : ""
        color: "red"
        font.pixelSize: 14
    }
}
