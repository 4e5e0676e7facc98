import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorvik
import "../../components"

Page {
    id: page
    objectName: "logListLogPage"
    property alias controller: ctl
    background: Rectangle { color: "white" }

    LogListController { id: ctl }
    Component.onCompleted: ctl.getCrashLogs()
    // Each time the page is shown again while it holds no list, it asks again.
    StackView.onActivated: if (ctl.names.length === 0) ctl.getCrashLogs()

    header: TitleBar {
        title: "崩溃日志"; showBack: true
        onBack: if (page.StackView.view) page.StackView.view.pop()
    }

    BusyIndicator {
        objectName: "logListSpinner"
        anchors.centerIn: parent
        running: ctl.loading
        visible: ctl.loading
    }
    Label {
        objectName: "noLogsLabel"
        anchors.centerIn: parent
        visible: !ctl.loading && ctl.answered && ctl.names.length === 0
        text: "没有崩溃日志"
        color: "#757575"
    }
    ListView {
        objectName: "logList"
        anchors.fill: parent
        visible: ctl.names.length > 0
        model: ctl.names
        clip: true
        delegate: ItemDelegate {
            objectName: "logRow" + index
            width: ListView.view.width
            text: modelData
            onClicked: page.StackView.view.push(Qt.resolvedUrl("LogViewerPage.qml"),
                                                { name: modelData, title: "崩溃日志" })
        }
    }
}
