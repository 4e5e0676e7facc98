import QtQuick
import QtQuick.Shapes

// Rounds the corners of what lies under it (a picture, which a clipping
// rectangle cannot round) by painting the four bits outside the arcs in the
// colour of the background around it.
Item {
    id: corners
    property real radius: 8
    property color color: "white"
    anchors.fill: parent

    component Corner: Shape {
        width: corners.radius; height: corners.radius
        ShapePath {
            strokeWidth: -1
            fillColor: corners.color
            startX: 0; startY: 0
            PathLine { x: corners.radius; y: 0 }
            PathArc { x: 0; y: corners.radius; radiusX: corners.radius; radiusY: corners.radius; direction: PathArc.Counterclockwise }
            PathLine { x: 0; y: 0 }
        }
    }
    Corner { x: 0; y: 0 }
    Corner { x: parent.width; y: 0; rotation: 90; transformOrigin: Item.TopLeft }
    Corner { x: parent.width; y: parent.height; rotation: 180; transformOrigin: Item.TopLeft }
    Corner { x: 0; y: parent.height; rotation: 270; transformOrigin: Item.TopLeft }
}
