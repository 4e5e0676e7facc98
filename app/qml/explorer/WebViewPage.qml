import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorvik
import "../components"

// One web address in an embedded browser, under a title bar. The browser's
// module loads with the first such page, not with the app.
Page {
    id: page
    objectName: "webViewPage"
    property string url: ""
    // (`title`, the other parameter, is the page's own property.)
    // Set while the page shows its content full screen; the title bar hides then.
    property bool fullScreen: false
    background: Rectangle { color: "white" }

    header: TitleBar {
        objectName: "webTitleBar"
        visible: !page.fullScreen
        height: visible ? 56 : 0
        title: page.title
        showBack: true
        onBack: page.StackView.view.pop()
    }

    Loader {
        id: browser
        objectName: "webBrowser"
        anchors.fill: parent
        onStatusChanged: {
            // Without an embedded browser on this machine the address opens
            // in the desktop's browser instead.
            if (status === Loader.Error) NavigationService.openExternal(page.url)
        }
    }
    Connections {
        target: browser.item
        ignoreUnknownSignals: true
        function onFullScreenToggled(on) { page.fullScreen = on }
    }
    Label {
        visible: browser.status === Loader.Error
        anchors.centerIn: parent
        text: "已在浏览器中打开"
        color: "#757575"
    }
    Component.onCompleted: browser.setSource("WebBrowserView.qml", { url: page.url })
}
