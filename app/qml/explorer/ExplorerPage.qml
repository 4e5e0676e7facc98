import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qt.labs.lottieqt
import Zorvik

// The explorer tab: recommended links from the backend's catalogue.
Item {
    id: page
    objectName: "explorerPage"

    ExplorerController { id: ctl }
    Component.onCompleted: ctl.startLoading()
    Component.onDestruction: ctl.onScreen = false

    readonly property bool loaded: ctl.progress >= 1
    // A text unit is the window height divided by 1000.
    readonly property real unit: SizeConfig.textMultiplier

    ProgressBar {
        objectName: "explorerProgress"
        visible: !page.loaded
        anchors.top: parent.top
        width: parent.width
        from: 0
        to: 1
        value: ctl.progress
    }

    ListView {
        objectName: "explorerList"
        visible: page.loaded && ctl.entries.length > 0
        anchors.fill: parent
        model: ctl.entries
        boundsBehavior: Flickable.StopAtBounds
        delegate: ItemDelegate {
            id: row
            required property var modelData
            required property int index
            objectName: "explorerRow" + index
            property string entryTitle: modelData.title
            Accessible.name: entryTitle
            focusPolicy: Qt.StrongFocus
            width: ListView.view.width
            height: 84
            leftPadding: 16
            rightPadding: 16
            onClicked: ctl.handlerTap(index)
            contentItem: RowLayout {
                spacing: 12
                Rectangle {
                    Layout.preferredWidth: 60
                    Layout.preferredHeight: 60
                    radius: 10
                    color: "#f0f0f0"
                    clip: true
                    Image {
                        objectName: "explorerPicture" + row.index
                        anchors.fill: parent
                        source: row.modelData.image
                        fillMode: Image.PreserveAspectFit
                        sourceSize: Qt.size(120, 120)
                        asynchronous: true
                        cache: true
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Label {
                        objectName: "explorerTitle" + row.index
                        Layout.fillWidth: true
                        text: row.modelData.title
                        font.bold: true
                        font.pixelSize: Math.max(1, 20 * page.unit)
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        color: "#212121"
                    }
                    Label {
                        objectName: "explorerDescription" + row.index
                        Layout.fillWidth: true
                        text: row.modelData.description
                        font.pixelSize: Math.max(1, 16 * page.unit)
                        maximumLineCount: 2
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        color: "#9e9e9e"
                    }
                }
                Image {
                    source: "qrc:/Zorvik/images/chevron.svg"
                    sourceSize: Qt.size(14, 14)
                    opacity: 0.4
                }
            }
            // Thin dividers indented 16 on both sides.
            Rectangle {
                visible: row.ListView.view && row.index < row.ListView.view.count - 1
                anchors.bottom: parent.bottom
                x: 16
                width: parent.width - 32
                height: 1
                color: "#eeeeee"
            }
        }
    }

    Rectangle {
        objectName: "explorerFailure"
        visible: page.loaded && ctl.entries.length === 0
        anchors.fill: parent
        color: "white"
        Column {
            anchors.centerIn: parent
            spacing: 8
            LottieAnimation {
                objectName: "explorerFailureAnimation"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 200
                height: 200
                source: "qrc:/Zorvik/assets/error.json"
                loops: LottieAnimation.Infinite
                autoPlay: true
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "服务器加载失败，请点击重试"
                color: "#9e9e9e"
                font.pixelSize: 15
            }
        }
        MouseArea {
            objectName: "explorerRetry"
            anchors.fill: parent
            onClicked: ctl.startLoading()
        }
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: "服务器加载失败，点击重试"
        Accessible.onPressAction: ctl.startLoading()
        Keys.onReturnPressed: ctl.startLoading()
        Keys.onEnterPressed: ctl.startLoading()
        Keys.onSpacePressed: ctl.startLoading()
    }
}
