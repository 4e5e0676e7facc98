import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Zorvik
import ZorvikTest

// The account page against the backend fake and a fake tunnel on loopback:
// loading and its failure, the rows, the debug switch, and sign-out with
// and without a connected tunnel.
Item {
    width: 420
    height: 760
    // The app window's colours, for the pictures.
    Material.primary: Material.Blue
    Material.accent: Material.Blue

    StackView { id: stack; anchors.fill: parent; initialItem: Item { objectName: "homeStandIn" } }
    Component { id: accountPage; AccountPage {} }
    Component { id: loginPage; LoginPage {} }

    AccountCase {
        name: "AccountPage"
        nav: stack

        // Later test files expect the accounts as at start.
        function cleanupTestCase() { Backend.restore() }

        function init() {
            Backend.restore()
            Backend.setTunnel(0)
            Backend.setDebug(false)
        }
        function cleanup() {
            // Sign-out replaced the whole stack: put the stand-in back.
            stack.clear(StackView.Immediate)
            stack.push(Qt.createQmlObject('import QtQuick; Item { objectName: "homeStandIn" }', stack),
                       {}, StackView.Immediate)
            page = null
            Backend.reset()
            Backend.signOut()
            Backend.setDebug(false)
        }

        function ctl() { return page.controller }
        // Three attempts a second apart, each up to a huge body on a busy machine.
        function loaded() { tryCompare(ctl(), "progress", 1, 60000) }
        function rowValue(row) {
            // The value label is the row's first text after the title.
            const labels = []
            const walk = function (it) {
                for (let i = 0; i < it.children.length; ++i) {
                    const c = it.children[i]
                    if (c.text !== undefined && c.visible && c.text.length > 0 && c.text !== row.title)
                        labels.push(c.text)
                    walk(c)
                }
            }
            walk(row)
            return labels.length > 0 ? labels[0] : ""
        }

        function test_loaded_rows() {
            verify(Backend.signIn("demo@zorvik.test", "demo123456"))
            openPage(accountPage)
            loaded()
            compare(item("accountList").visible, true)
            compare(item("loadFailed").visible, false)
            compare(item("progressBar").visible, false)
            compare(rowValue(item("emailRow")), "demo@zorvik.test")
            compare(item("linkEmailButton").visible, false)
            compare(rowValue(item("stateRow")), "正常")
            verify(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(rowValue(item("registeRow"))),
                   rowValue(item("registeRow")))
            compare(item("changeEmailButton").visible, true)
            compare(item("changePasswordButton").visible, true)
            compare(Backend.count("/api/v1/user/info"), 1)
            shoot("account_loaded")
        }

        function test_progress_creeps_until_the_user_arrives() {
            verify(Backend.signIn("demo@zorvik.test", "demo123456"))
            Backend.reset()
            Backend.fault({ path: "/api/v1/user/info", status: 0, delay_ms: 2500 })
            openPage(accountPage, {}, true)
            const bar = item("progressBar")
            compare(bar.visible, true)
            tryVerify(function () { return ctl().progress > 0.3 }, 3000, "the bar creeps")
            verify(ctl().progress < 0.7, "never reaches 70 % by itself: " + ctl().progress)
            compare(item("accountList").visible, false)
            loaded()
            compare(bar.visible, false)
            compare(item("accountList").visible, true)
        }

        function test_load_failure_data() {
            return [
                { tag: "not signed in (401)" },
                { tag: "server down", fault: { status: 503, count: 3 } },
                { tag: "body is not JSON", fault: { status: 200, body: "<html>oops</html>", count: 3 } },
                { tag: "huge body", fault: { status: 200, json: { code: 0 }, pad_bytes: 20000000, count: 3 } },
                { tag: "data of the wrong shape", fault: { status: 200, json: { code: 0, data: [1, 2] }, count: 3 } }
            ]
        }
        function test_load_failure(data) {
            if (data.fault) {
                verify(Backend.signIn("demo@zorvik.test", "demo123456"))
                const f = data.fault
                f.path = "/api/v1/user/info"
                Backend.reset()
                Backend.fault(f)
            }
            openPage(accountPage, {}, true)
            loaded()
            compare(item("loadFailed").visible, true)
            compare(item("accountList").visible, false)
            compare(item("loadError").text, "服务器错误")
            if (data.tag === "server down")
                shoot("account_failed")
            // The way out still works.
            mouseClick(item("failLogoutButton"))
            tryCompare(stack, "depth", 1, 5000)
            compare(stack.currentItem.objectName, "onBoardingPage")
            compare(Backend.signedIn(), false)
        }

        function test_account_without_email() {
            verify(Backend.signInWithoutEmail())
            openPage(accountPage)
            loaded()
            const link = item("linkEmailButton")
            compare(link.visible, true)
            compare(link.text, "绑定邮箱")
            compare(item("changeEmailButton").visible, true)
            compare(item("changePasswordButton").visible, true)
        }

        // taps: how many taps on the registration time, debug: the mode after them.
        function test_debug_switch_data() {
            return [
                { tag: "six taps", taps: 6, debug: false },
                { tag: "the seventh tap unlocks", taps: 7, debug: true },
                { tag: "an eighth tap locks again", taps: 8, debug: false },
                { tag: "one tap turns it off", taps: 1, debug: false, before: true },
                { tag: "on before: six taps turn it off", taps: 6, debug: false, before: true },
                { tag: "on before: the seventh tap still unlocks", taps: 7, debug: true, before: true }
            ]
        }
        function test_debug_switch(data) {
            verify(Backend.signIn("demo@zorvik.test", "demo123456"))
            Backend.setDebug(data.before === true)
            openPage(accountPage)
            loaded()
            const row = item("registeRow")
            for (let i = 0; i < data.taps; ++i)
                mouseClick(row)
            compare(Backend.isDebug(), data.debug)
        }

        function test_sign_out_without_tunnel_data() {
            return [
                { tag: "tunnel idle", status: 0 },
                { tag: "tunnel connecting", status: 1 },
                { tag: "control port garbled", status: 2, mode: "garbage" },
                { tag: "control port huge", status: 2, mode: "huge" },
                { tag: "control port silent", status: 2, mode: "silent" }
            ]
        }
        function test_sign_out_without_tunnel(data) {
            verify(Backend.signIn("demo@zorvik.test", "demo123456"))
            Backend.setTunnel(data.status, data.mode || "reply")
            openPage(accountPage)
            loaded()
            compare(stack.depth, 2)
            mouseClick(item("logoutButton"))
            tryCompare(stack, "depth", 1, 8000)
            compare(stack.currentItem.objectName, "onBoardingPage", "the introduction is the only page")
            compare(Backend.signedIn(), false)
            compare(Backend.tunnelStops(), 0, "nothing to stop")
            compare(Backend.tunnelStatusRequests(), 1)
        }

        function test_sign_out_with_connected_tunnel() {
            verify(Backend.signIn("demo@zorvik.test", "demo123456"))
            Backend.setTunnel(2)
            openPage(accountPage)
            loaded()
            const dialog = findChild(page, "logoutDialog")
            mouseClick(item("logoutButton"))
            tryCompare(dialog, "opened", true, 5000)
            shoot("account_logout_dialog")

            // "取消": session and tunnel untouched.
            mouseClick(inside(dialog, "cancelLogoutButton"))
            tryCompare(dialog, "visible", false, 3000)
            compare(Backend.signedIn(), true)
            compare(Backend.tunnelStops(), 0)
            compare(Backend.tunnelStatus(), 2)
            compare(stack.currentItem, page)

            // "确认退出": the tunnel stops and the introduction is all that is left.
            mouseClick(item("logoutButton"))
            tryCompare(dialog, "opened", true, 5000)
            mouseClick(inside(dialog, "confirmLogoutButton"))
            tryCompare(stack, "depth", 1, 5000)
            compare(stack.currentItem.objectName, "onBoardingPage")
            compare(Backend.signedIn(), false)
            tryVerify(function () { return Backend.tunnelStops() === 1 }, 5000, "the tunnel was told to stop")
            tryVerify(function () { return Backend.tunnelStatus() === 0 }, 5000, "the tunnel stopped")
        }

        // Link an e-mail to an account without one, sign out, sign in with it.
        function test_link_email_then_sign_in_with_it() {
            verify(Backend.signInWithoutEmail())
            openPage(accountPage)
            loaded()
            mouseClick(item("linkEmailButton"))
            tryCompare(stack, "busy", false, 5000)
            const link = stack.currentItem
            compare(link.objectName, "linkEmailPage")
            const find = function (name) { const f = findChild(link, name); verify(f, name); return f }
            typeInto(find("emailField"), "linked@zorvik.test")
            mouseClick(find("sendButton"))
            tryVerify(function () { return Backend.mailedCode("linked@zorvik.test") !== "" }, 5000)
            typeInto(find("codeField"), Backend.mailedCode("linked@zorvik.test"))
            typeInto(find("passwordField"), "linked-pass")
            mouseClick(find("submitButton"))
            tryCompare(stack, "currentItem", page, 10000)
            compare(Backend.userEmail(), "linked@zorvik.test")
            compare(rowValue(item("emailRow")), "linked@zorvik.test", "the page shows the link at once")
            compare(item("linkEmailButton").visible, false)

            tryCompare(stack, "busy", false, 5000)
            mouseClick(item("logoutButton"))
            tryCompare(stack, "depth", 1, 5000)
            compare(Backend.signedIn(), false)
            verify(Backend.signIn("linked@zorvik.test", "linked-pass"), "the linked e-mail signs in")
        }
    }
}
