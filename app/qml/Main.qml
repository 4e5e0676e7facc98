import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorvik
import "components"

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    width: 420
    height: 760
    // The home screen is laid out to fit down to this size.
    minimumWidth: 360
    minimumHeight: 560
    visible: true
    title: "Kelvra"
    color: "white"
    Material.theme: Material.Light
    Material.primary: Material.Blue
    Material.accent: Material.Blue
    Material.background: "white"

    onWidthChanged: SizeConfig.init(width, height)
    onHeightChanged: SizeConfig.init(width, height)
    Component.onCompleted: {
        // The size and place the window had when it was last closed, when
        // they still fit on one of the screens.
        const g = Shell.savedGeometry()
        if (g.width > 0) {
            x = g.x; y = g.y
            width = Math.max(minimumWidth, g.width)
            height = Math.max(minimumHeight, g.height)
        }
        SizeConfig.init(width, height)
    }
    onClosing: Shell.saveGeometry(Qt.rect(x, y, width, height))

    Component { id: onBoardingPage; OnBoardingPage {} }
    Component { id: homePage; MyHomePage {} }

    StackView {
        id: nav
        objectName: "navigator"
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: window.goBack()
        initialItem: SplashScreen {}

        // Pages slide in from the right and push the old one left.
        pushEnter: Transition {
            XAnimator { from: nav.width; to: 0; duration: 280; easing.type: Easing.OutCubic }
        }
        pushExit: Transition {
            XAnimator { from: 0; to: -nav.width / 3; duration: 280; easing.type: Easing.OutCubic }
        }
        popEnter: Transition {
            XAnimator { from: -nav.width / 3; to: 0; duration: 280; easing.type: Easing.OutCubic }
        }
        popExit: Transition {
            XAnimator { from: 0; to: nav.width; duration: 280; easing.type: Easing.OutCubic }
        }
        replaceEnter: Transition {
            OpacityAnimator { from: 0; to: 1; duration: 220 }
        }
        replaceExit: Transition {
            OpacityAnimator { from: 1; to: 0; duration: 220 }
        }
    }

    // Escape, Alt+Left and the back key leave the page on top the way its
    // back arrow does (a popup open over it takes Escape first).
    function goBack() {
        const page = nav.currentItem
        if (nav.depth < 2 || nav.busy || !page) return
        const bar = page.header
        if (bar && bar.showBack) bar.back()
    }
    // Escape reaches the stack only when nothing above it took the key (an
    // open sheet or dialog closes first); Alt+Left always goes back.
    Shortcut {
        // (StandardKey.Back is Alt+Left itself here: both would make the
        // shortcut ambiguous and never fire.)
        sequences: ["Alt+Left", "Back"]
        context: Qt.WindowShortcut
        onActivated: window.goBack()
    }

    ErrorDialog {
        id: errorDialog
        onRetry: Shell.loopInit()
        onReloginRequested: nav.replace(null, onBoardingPage)
    }

    Snack { id: snack }

    UpdateDialog { id: updateDialog }

    // Pages opened by name from controllers and pages; and word back when
    // one of them closes (however it closed).
    property int navDepth: 1
    Connections {
        target: nav
        function onDepthChanged() {
            if (nav.depth < window.navDepth) NavigationService.notifyPopped()
            window.navDepth = nav.depth
        }
    }
    Connections {
        target: NavigationService
        function onPushRequested(url, props) { nav.push(url, props) }
    }
    Connections {
        target: UpdateController
        function onShowUpdateDialog(version, updateInfo, downloadUrl, forceUpdate) {
            updateDialog.show(version, updateInfo, downloadUrl, forceUpdate)
        }
    }

    Connections {
        target: Shell
        function onShowOnBoarding() { nav.replace(null, onBoardingPage) }
        function onShowHome() { nav.replace(null, homePage) }
        // Only the introduction gives way; a page opened over it meanwhile stays.
        function onIntroductionDone() {
            if (nav.currentItem && nav.currentItem.objectName === "onBoardingPage")
                nav.replace(null, homePage)
        }
        function onShowErrorNetwork(relogin, message) { errorDialog.show(relogin, message) }
        function onSnack(text, durationMs, color) { snack.show(text, durationMs, color) }
    }

}
