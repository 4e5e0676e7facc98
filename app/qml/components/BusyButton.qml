import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The main button of a form; shows a small busy indicator while a request runs.
Button {
    id: button
    property bool busy: false
    property string label: ""
    enabled: !busy
    highlighted: true
    Accessible.name: busy ? label + "（处理中）" : label
    implicitHeight: 52
    contentItem: Item {
        implicitHeight: 24
        Label {
            objectName: "buttonLabel"
            anchors.centerIn: parent
            visible: !button.busy
            text: button.label
            font.pixelSize: 16
            font.bold: true
            color: "white"
        }
        // A fresh indicator for every request: the stock one fades out for a
        // quarter second after it stops, and started again inside that time
        // (Enter pressed again right after an error) its ring can stay
        // hidden for the whole request.
        Loader {
            anchors.centerIn: parent
            active: button.busy
            sourceComponent: BusyIndicator {
                objectName: "busyIndicator"
                running: true
                width: 28; height: 28
                // Busy disables the button, whose light grey would swallow a
                // white indicator; on the enabled blue it stays white.
                Material.accent: button.enabled ? "white" : Material.color(Material.Blue)
            }
        }
    }
}
