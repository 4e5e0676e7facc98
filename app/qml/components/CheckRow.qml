import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A settings row with a check box (or a switch) and a subtitle. It shows
// `on` as given and reports the state a tap asks for; the owner decides.
ItemDelegate {
    id: row
    property string rowTitle: ""
    property string subtitle: ""
    property bool on: false
    property bool isSwitch: false
    signal toggledTo(bool value)
    width: parent ? parent.width : 0
    leftPadding: 8
    rightPadding: 16
    onClicked: row.toggledTo(!row.on)
    focusPolicy: Qt.StrongFocus
    Accessible.name: rowTitle
    Accessible.role: isSwitch ? Accessible.CheckBox : Accessible.RadioButton
    Accessible.checkable: true
    Accessible.checked: on

    contentItem: RowLayout {
        spacing: 8
        CheckBox {
            objectName: "box"
            visible: !row.isSwitch
            checkable: false
            checked: row.on
            // The row is the one stop for Tab and the screen reader.
            focusPolicy: Qt.NoFocus
            Accessible.name: row.rowTitle
            onClicked: row.toggledTo(!row.on)
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: row.isSwitch ? 8 : 0
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: row.rowTitle
                font.pixelSize: 16
                color: "#212121"
            }
            Label {
                Layout.fillWidth: true
                visible: row.subtitle !== ""
                text: row.subtitle
                font.pixelSize: 13
                color: "#757575"
                wrapMode: Text.Wrap
            }
        }
        Switch {
            objectName: "switch"
            visible: row.isSwitch
            checkable: false
            checked: row.on
            focusPolicy: Qt.NoFocus
            Accessible.name: row.rowTitle
            onClicked: row.toggledTo(!row.on)
        }
    }
}
