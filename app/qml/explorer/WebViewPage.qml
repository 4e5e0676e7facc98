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
        // Made in steps, so the page can show that it is loading meanwhile
        // (the browser's module takes about a second the first time).
        asynchronous: true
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
    // Loading: a spinner until the page has something to show, and a thin
    // bar of the page's progress under the title bar.
    readonly property bool pageLoading: browser.item !== null && browser.item.loading === true
    BusyIndicator {
        objectName: "webLoading"
        anchors.centerIn: parent
        running: visible
        visible: browser.status === Loader.Loading ||
                 (page.pageLoading && browser.item.loadProgress < 50)
    }
    ProgressBar {
        objectName: "webProgress"
        anchors.top: parent.top
        width: parent.width
        height: 3
        visible: page.pageLoading
        from: 0; to: 100
        value: browser.item ? browser.item.loadProgress : 0
    }
    Label {
        visible: browser.status === Loader.Error
        anchors.centerIn: parent
        text: "已在浏览器中打开"
        color: "#757575"
    }
    Component.onCompleted: browser.setSource("WebBrowserView.qml", { url: page.url })
}
