import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Zorvik
import ZorvikTest

// Account recovery, opened from the login page as a sheet, against the
// backend fake: lookup, the found account, the reset checks and results,
// the help picture, and a recovery followed by a sign-in with the new e-mail.
Item {
    width: 420
    height: 760
    // The app window's colours, for the pictures.
    Material.primary: Material.Blue
    Material.accent: Material.Blue

    StackView { id: stack; anchors.fill: parent; initialItem: Item {} }
    Component { id: loginPage; LoginPage {} }

    AccountCase {
        id: tc
        name: "FindAccountPage"
        nav: stack

        readonly property string demoOrder: "2026031512345678"
        property var sheet: null

        // Later test files expect the accounts as at start.
        function cleanupTestCase() { Backend.restore() }

        function init() { Backend.restore() }

        function openSheet() {
            openPage(loginPage)
            mouseClick(item("findAccountButton"))
            sheet = findChild(page, "findAccountSheet")
            verify(sheet, "the recovery sheet")
            tryCompare(sheet, "opened", true, 3000)
            return sheet
        }
        function s(name) {
            const found = findChild(sheet.contentItem, name)
            verify(found, "no item " + name)
            return found
        }
        function rowValue(rowName) { return findChild(s(rowName), "value").text }
        function lookup(order) {
            const field = s("orderField")
            field.selectAll()
            field.remove(0, field.text.length)
            if (order.length > 0)
                typeInto(field, order)
            mouseClick(s("lookupButton"))
        }
        function found() { return sheet.controller.found }
        // The local time of a Unix time, worked out apart from the app.
        function localText(seconds) {
            const d = new Date(seconds * 1000)
            const two = function (n) { return (n < 10 ? "0" : "") + n }
            return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
                   two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds())
        }

        function test_lookup_failures_data() {
            return [
                { tag: "empty", order: "", text: "* 请输入订单号", sent: 0 },
                { tag: "unknown order", order: "1111222233334444", text: "* 找不到该订单号，请检查。", sent: 1 },
                { tag: "not digits are sent as typed", order: "abc", text: "* 找不到该订单号，请检查。", sent: 1 },
                { tag: "backend down", order: demoOrder, fault: { status: 503 },
                  text: "* 服务器错误，请稍后再试", sent: 1 },
                { tag: "other code", order: demoOrder, fault: { status: 200, json: { code: -9 } },
                  text: "* 找不到该订单号，请检查。", sent: 1 },
                { tag: "found without a time", order: demoOrder,
                  fault: { status: 200, json: { code: 0, email: "a@zorvik.test" } },
                  text: "* 服务器错误，请稍后再试", sent: 1 }
            ]
        }
        function test_lookup_failures(data) {
            openSheet()
            if (data.fault) {
                const f = data.fault
                f.path = "/api/v1/find_account"
                Backend.fault(f)
            }
            lookup(data.order)
            tryCompare(s("lookupErrorLine").children[0], "text", data.text, 10000)
            compare(found(), false)
            compare(s("foundAccount").visible, false)
            compare(Backend.count("/api/v1/find_account"), data.sent)
        }

        function test_found_account() {
            openSheet()
            lookup(demoOrder)
            tryCompare(s("foundAccount"), "visible", true, 10000)
            compare(rowValue("foundEmailRow"), "demo@zorvik.test")
            verify(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(rowValue("foundRegisteRow")))
            compare(Backend.lastTarget("/api/v1/find_account"),
                    "/api/v1/find_account?order_id=" + demoOrder)
            shoot("find_account_found")

            // A new lookup hides the account until its answer arrives.
            Backend.fault({ path: "/api/v1/find_account", status: 0, delay_ms: 1500 })
            mouseClick(s("lookupButton"))
            compare(s("foundAccount").visible, false)
            tryCompare(s("foundAccount"), "visible", true, 10000)
        }

        function test_found_account_without_email_at_epoch() {
            openSheet()
            Backend.fault({ path: "/api/v1/find_account", status: 200,
                            json: { code: 0, email: "", registe: 0 } })
            lookup("42")
            tryCompare(s("foundAccount"), "visible", true, 10000)
            compare(rowValue("foundEmailRow"), "-")
            compare(rowValue("foundRegisteRow"), localText(0))
        }

        function test_reset_checks_data() {
            return [
                { tag: "no e-mail", email: "", password: "secret-1", text: "* 请输入新邮箱" },
                { tag: "five characters", email: "new@zorvik.test", password: "12345", text: "* 密码至少6位" },
                { tag: "empty password", email: "new@zorvik.test", password: "", text: "* 密码至少6位" }
            ]
        }
        function test_reset_checks(data) {
            openSheet()
            lookup(demoOrder)
            tryVerify(found, 10000)
            Backend.reset()
            if (data.email)
                typeInto(s("newEmailField"), data.email)
            if (data.password)
                typeInto(s("newPasswordField"), data.password)
            mouseClick(s("submitButton"))
            compare(s("resetErrorLine").children[0].text, data.text)
            wait(50)
            compare(Backend.count("/api/v1/find_account"), 0)
        }

        function test_reset_results_data() {
            return [
                { tag: "-1", json: { code: -1 }, text: "* 找不到该订单号，请检查。" },
                { tag: "-2", json: { code: -2 }, text: "* 密码至少6位" },
                { tag: "-3", json: { code: -3 }, text: "* 找不到该订单号，请检查。" },
                { tag: "-4", json: { code: -4 }, text: "* 请输入合法邮箱" },
                { tag: "-5", json: { code: -5 }, text: "* 邮箱已被注册" },
                { tag: "-9", json: { code: -9 }, text: "* 服务器错误" },
                { tag: "backend down", status: 503, text: "* 找不到该订单号，请检查。" },
                // The backend itself: an address it does not take, one already in use.
                { tag: "backend: invalid e-mail", email: "new@zorvik", text: "* 请输入合法邮箱" },
                { tag: "backend: e-mail in use", email: "taken@zorvik.test", taken: true,
                  text: "* 邮箱已被注册" }
            ]
        }
        function test_reset_results(data) {
            if (data.taken) {
                // Another account holds the address.
                verify(Backend.registerAccount("taken@zorvik.test", "taken-pass"))
                Backend.signOut()
            }
            openSheet()
            lookup(demoOrder)
            tryVerify(found, 10000)
            Backend.reset()
            if (data.json || data.status)
                Backend.fault(data.status ? { path: "/api/v1/find_account", status: data.status }
                                          : { path: "/api/v1/find_account", status: 200, json: data.json })
            typeInto(s("newEmailField"), data.email || "new@zorvik.test")
            typeInto(s("newPasswordField"), "secret-1")
            mouseClick(s("submitButton"))
            tryCompare(s("submitButton"), "busy", false, 10000)
            compare(s("resetErrorLine").children[0].text, data.text)
            compare(s("newEmailField").text, data.email || "new@zorvik.test", "typed text stays")
            compare(sheet.opened, true)
        }

        function test_reset_sends_the_confirmed_order() {
            openSheet()
            lookup(demoOrder)
            tryVerify(found, 10000)
            // Edited after the lookup: the reset still names the found order.
            const order = s("orderField")
            order.selectAll()
            order.remove(0, order.text.length)
            typeInto(order, "99")
            typeInto(s("newEmailField"), "new@zorvik.test")
            typeInto(s("newPasswordField"), "secret-1")
            mouseClick(s("submitButton"))
            const dialog = findChild(sheet, "doneDialog")
            tryCompare(dialog, "opened", true, 10000)
            const text = Backend.lastBody("POST", "/api/v1/find_account")
            const body = JSON.parse(text)
            compare(body.order_id, demoOrder)
            compare(body.email, "new@zorvik.test")
        }

        // Recover the demo account by its order, then sign in with the new e-mail.
        function test_recover_then_sign_in() {
            openSheet()
            lookup("2025110887654321")
            tryVerify(found, 10000)
            typeInto(s("newEmailField"), "recovered@zorvik.test")
            typeInto(s("newPasswordField"), "recovered-1")
            mouseClick(s("submitButton"))
            const dialog = findChild(sheet, "doneDialog")
            tryCompare(dialog, "opened", true, 10000)
            compare(findChild(dialog.contentItem, "doneMessage").text, "账户变更成功，请使用新邮箱登录")
            mouseClick(findChild(dialog.contentItem, "doneOkButton"))
            tryCompare(sheet, "visible", false, 3000)
            compare(result, "open", "the login page stays for the sign-in")
            tryVerify(function () { return findChild(page, "findAccountSheet") === null }, 5000,
                      "the closed sheet is gone")

            compare(Backend.signIn("demo@zorvik.test", "demo123456"), false, "the old e-mail is gone")
            fill("recovered@zorvik.test", "recovered-1")
            mouseClick(item("submitButton"))
            tryCompare(tc, "result", true, 10000)
            compare(Backend.signedIn(), true)
        }

        function test_help_picture() {
            openSheet()
            mouseClick(s("helpButton"))
            const dialog = findChild(sheet, "helpDialog")
            tryCompare(dialog, "opened", true, 3000)
            const picture = findChild(dialog.contentItem, "helpPicture")
            tryCompare(picture, "status", Image.Ready, 3000)
            verify(picture.sourceSize.width > 0)
            compare(Math.round(picture.height), Math.round(page.Window.window.height / 2))
            shoot("find_account_help")
            mouseClick(findChild(dialog.contentItem, "helpOkButton"))
            tryCompare(dialog, "visible", false, 3000)
            compare(sheet.opened, true, "only the help closed")
        }

        function test_cross_closes_the_sheet() {
            openSheet()
            shoot("find_account_sheet")
            mouseClick(s("closeButton"))
            tryCompare(sheet, "visible", false, 3000)
            compare(result, "open")
            compare(Backend.count("/api/v1/find_account"), 0)
        }
    }
}
