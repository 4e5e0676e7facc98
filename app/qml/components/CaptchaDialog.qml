import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorvik

// Slide the purple piece into the gap of the picture. Yields true or false
// when the drag ends; tapping outside yields nothing (counted as false).
Dialog {
    id: dialog
    objectName: "captchaDialog"
    signal verified(bool ok)
    property bool answered: false
    readonly property int pieceSize: 44

    modal: true
    // Takes the keyboard while open: Escape is its own, not the page's below.
    focus: true
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    padding: 16
    title: "请完成人机验证"
    header: Label {
        text: dialog.title
        font.pixelSize: 20
        font.bold: true
        padding: 16
        bottomPadding: 0
    }

    SliderCaptcha { id: rule }

    function start() {
        answered = false
        knob.x = 0
        rule.reset(picture.width, picture.height, pieceSize)
        open()
    }
    function answer(ok) {
        if (answered) return
        answered = true
        close()
        verified(ok)
    }
    onClosed: if (!answered) { answered = true; verified(false) }

    contentItem: ColumnLayout {
        spacing: 0
        Item {
            id: picture
            objectName: "captchaPicture"
            Layout.preferredWidth: 300
            Layout.preferredHeight: 150
            clip: true
            Image {
                anchors.fill: parent
                source: "qrc:/Zorvik/images/verify.png"
                fillMode: Image.PreserveAspectCrop
            }
            Rectangle {
                objectName: "captchaGap"
                x: rule.gapX; y: rule.gapY
                width: dialog.pieceSize; height: dialog.pieceSize
                radius: 6
                color: "#80000000"
                border.color: "white"; border.width: 1
            }
            Rectangle {
                objectName: "captchaPiece"
                x: knob.x * (picture.width - dialog.pieceSize) / (bar.width - knob.width)
                y: rule.gapY
                width: dialog.pieceSize; height: dialog.pieceSize
                radius: 6
                color: "#7e57c2"
                border.color: "white"; border.width: 2
            }
        }
        Rectangle {
            id: bar
            objectName: "captchaBar"
            Layout.preferredWidth: 300
            Layout.preferredHeight: 44
            color: Material.color(Material.Blue)
            Label {
                anchors.centerIn: parent
                text: "滑动到合适位置"
                color: "white"
                font.pixelSize: 16
            }
            Rectangle {
                id: knob
                objectName: "captchaKnob"
                width: 44; height: 44
                color: "white"
                border.color: Material.color(Material.Blue)
                Label { anchors.centerIn: parent; text: "→"; font.pixelSize: 20; color: Material.color(Material.Blue) }
                // Moved by hand rather than by drag.target: a drag only starts
                // past the platform's drag distance and never makes that
                // distance up, so the piece would trail the pointer and a
                // release that looks right would fail.
                MouseArea {
                    anchors.fill: parent
                    preventStealing: true
                    property real pressBarX: 0
                    property real pressKnobX: 0
                    onPressed: function (mouse) {
                        pressBarX = mapToItem(bar, mouse.x, mouse.y).x
                        pressKnobX = knob.x
                    }
                    onPositionChanged: function (mouse) {
                        const moved = mapToItem(bar, mouse.x, mouse.y).x - pressBarX
                        knob.x = Math.max(0, Math.min(bar.width - knob.width, pressKnobX + moved))
                    }
                    onReleased: dialog.answer(rule.check(knob.x * (picture.width - dialog.pieceSize) / (bar.width - knob.width)))
                }
            }
        }
    }
}
