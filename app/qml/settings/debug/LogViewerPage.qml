import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorvik
import "../../components"

Page {
    id: page
    objectName: "logViewerPage"
    property string name: ""
    title: "崩溃日志"
    property alias controller: ctl
    background: Rectangle { color: "white" }

    LogViewerController { id: ctl; name: page.name }
    Component.onCompleted: ctl._loadLogFile()

    header: TitleBar {
        title: page.title; showBack: true
        onBack: if (page.StackView.view) page.StackView.view.pop()
        ToolButton {
            objectName: "shareButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: "⤴"
            Accessible.name: "导出日志"
            font.pixelSize: 20
            onClicked: ctl._exportLogs()
        }
    }

    BusyIndicator {
        objectName: "logViewerSpinner"
        anchors.centerIn: parent
        running: !ctl.loaded
        visible: !ctl.loaded
    }
    ListView {
        id: list
        objectName: "logLines"
        anchors.fill: parent
        anchors.margins: 8
        visible: ctl.loaded
        model: ctl.lines
        clip: true
        ScrollBar.vertical: ScrollBar {}
        delegate: Text {
            width: ListView.view.width
            text: modelData
            font.pixelSize: 14
            lineHeight: 1.0
            wrapMode: Text.WrapAnywhere
            textFormat: Text.PlainText
        }
    }
}
