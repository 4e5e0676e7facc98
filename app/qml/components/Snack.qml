import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A short message at the bottom of the window that goes away by itself.
// Messages wait their turn: each stays for its own duration unless the user
// taps it away, then the next one comes.
Popup {
    id: snack
    objectName: "snack"
    property string text: ""
    x: 16
    y: parent ? parent.height - height - 24 : 0
    width: parent ? parent.width - 32 : 300
    padding: 14
    // Not modal and not closed by presses elsewhere: a message must not
    // vanish because the user went on using the window.
    closePolicy: Popup.NoAutoClose
    readonly property color defaultColor: "#323232"
    property color barColor: defaultColor
    readonly property int defaultDuration: 2500
    // Messages not shown yet; a long burst keeps only its latest few.
    property var pending: []
    readonly property int maxPending: 4

    background: Rectangle {
        objectName: "snackBar"
        color: snack.barColor
        radius: 6
        Accessible.role: Accessible.AlertMessage
        Accessible.name: snack.text
        MouseArea {
            objectName: "snackDismiss"
            anchors.fill: parent
            onClicked: snack.dismiss()
        }
    }
    contentItem: Label {
        objectName: "snackText"
        text: snack.text
        color: "white"
        font.pixelSize: 15
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Timer { id: hide; interval: snack.defaultDuration; onTriggered: snack.close() }

    function present(m) {
        text = m.text
        barColor = m.color ? m.color : defaultColor
        hide.interval = m.durationMs > 0 ? m.durationMs : defaultDuration
        open()
        hide.restart()
    }
    function show(message, durationMs, color) {
        const m = { text: message, durationMs: durationMs, color: color }
        if (!opened && !visible) {
            present(m)
            return
        }
        // The same words already on screen or waiting are not repeated.
        if (message === text) return
        for (let i = 0; i < pending.length; ++i)
            if (pending[i].text === message) return
        const next = pending.slice()
        next.push(m)
        while (next.length > maxPending) next.shift()
        pending = next
    }
    function dismiss() {
        hide.stop()
        close()
    }
    onClosed: {
        if (pending.length === 0) return
        const next = pending.slice()
        const m = next.shift()
        pending = next
        present(m)
    }
}
