import QtQuick
import QtQuick.Shapes

// The power button: a blue circle inside the progress ring, with a pulsing
// glow while a tunnel is starting or switching.
Item {
    id: button
    objectName: "powerButton"
    property real ringRadius: 100
    property real progress: 0
    property bool connected: false
    property bool pulsing: false
    signal clicked()

    width: ringRadius * 2 + 24
    height: width

    // Reachable by Tab, pressed with Enter or Space, read out by name.
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: connected ? "断开VPN" : "连接VPN"
    Accessible.onPressAction: button.clicked()
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    Keys.onSpacePressed: button.clicked()

    readonly property real circleRadius: ringRadius - 16

    Rectangle {
        id: glow
        objectName: "powerGlow"
        anchors.centerIn: parent
        width: button.circleRadius * 2
        height: width
        radius: width / 2
        color: "#64B5F6"
        visible: button.pulsing
        opacity: 0
        SequentialAnimation on scale {
            running: button.pulsing
            loops: Animation.Infinite
            NumberAnimation { from: 1.0; to: 1.28; duration: 900; easing.type: Easing.OutCubic }
            NumberAnimation { from: 1.28; to: 1.0; duration: 0 }
        }
        SequentialAnimation on opacity {
            running: button.pulsing
            loops: Animation.Infinite
            NumberAnimation { from: 0.55; to: 0.0; duration: 900; easing.type: Easing.OutCubic }
        }
    }

    Shape {
        anchors.fill: parent
        antialiasing: true
        // The track.
        ShapePath {
            strokeColor: "#e3eaf4"
            strokeWidth: 8
            fillColor: "transparent"
            PathAngleArc {
                centerX: button.width / 2; centerY: button.height / 2
                radiusX: button.ringRadius; radiusY: button.ringRadius
                startAngle: 0; sweepAngle: 360
            }
        }
        // The progress.
        ShapePath {
            strokeColor: "#1E88E5"
            strokeWidth: 8
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: button.width / 2; centerY: button.height / 2
                radiusX: button.ringRadius; radiusY: button.ringRadius
                startAngle: -90
                sweepAngle: 360 * Math.max(0, Math.min(1, button.progress))
            }
        }
    }

    Rectangle {
        id: circle
        objectName: "powerCircle"
        anchors.centerIn: parent
        width: button.circleRadius * 2
        height: width
        radius: width / 2
        gradient: Gradient {
            GradientStop { position: 0; color: button.connected ? "#64B5F6" : "#2196F3" }
            GradientStop { position: 1; color: button.connected ? "#42A5F5" : "#1565C0" }
        }
        scale: tap.pressed ? 0.96 : 1
        Behavior on scale { NumberAnimation { duration: 90 } }

        // The power symbol: an open ring and a bar.
        Shape {
            id: icon
            anchors.centerIn: parent
            width: button.circleRadius * 0.9
            height: width
            antialiasing: true
            readonly property color ink: button.connected ? "white" : "#d6dde6"
            ShapePath {
                strokeColor: icon.ink
                strokeWidth: Math.max(4, icon.width / 11)
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                PathAngleArc {
                    centerX: icon.width / 2; centerY: icon.height / 2 + icon.width * 0.04
                    radiusX: icon.width * 0.36; radiusY: icon.width * 0.36
                    startAngle: -50; sweepAngle: 280
                }
            }
            ShapePath {
                strokeColor: icon.ink
                strokeWidth: Math.max(4, icon.width / 11)
                capStyle: ShapePath.RoundCap
                startX: icon.width / 2; startY: icon.height * 0.1
                PathLine { x: icon.width / 2; y: icon.height * 0.48 }
            }
        }

        TapHandler {
            id: tap
            onTapped: button.clicked()
        }
    }

    // The focus ring, outside the progress ring.
    Rectangle {
        objectName: "powerFocusRing"
        visible: button.activeFocus
        anchors.centerIn: parent
        width: button.ringRadius * 2 + 20
        height: width
        radius: width / 2
        color: "transparent"
        border.width: 2
        border.color: "#1565C0"
    }
}
