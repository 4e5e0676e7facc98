import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A short message at the bottom of the window that goes away by itself.
Popup {
    id: snack
    objectName: "snack"
    property string text: ""
    x: 16
    y: parent ? parent.height - height - 24 : 0
    width: parent ? parent.width - 32 : 300
    padding: 14
    closePolicy: Popup.CloseOnPressOutside
    readonly property color defaultColor: "#323232"
    property color barColor: defaultColor
    background: Rectangle { objectName: "snackBar"; color: snack.barColor; radius: 6 }
    contentItem: Label { objectName: "snackText"; text: snack.text; color: "white"; font.pixelSize: 15; wrapMode: Text.Wrap }
    Timer { id: hide; interval: snack.defaultDuration; onTriggered: snack.close() }
    readonly property int defaultDuration: 2500
    function show(message, durationMs, color) {
        text = message
        barColor = color ? color : defaultColor
        hide.interval = durationMs > 0 ? durationMs : defaultDuration
        open()
        hide.restart()
    }
}
