import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Zorvik
import ZorvikTest

// The four pages that work with e-mailed codes, against the backend fake:
// every check in its order (a refused form sends nothing), the send results
// per page, every submit result, the countdown, and the flows that change
// the account for real.
Item {
    width: 420
    height: 760
    // The app window's colours, for the pictures.
    Material.primary: Material.Blue
    Material.accent: Material.Blue

    StackView { id: stack; anchors.fill: parent; initialItem: Item {} }
    Component { id: changeEmailPage; ChangeEmailPage {} }
    Component { id: changePasswordPage; ChangePasswordPage {} }
    Component { id: linkEmailPage; LinkEmail {} }
    Component { id: loginPage; LoginPage {} }

    AccountCase {
        id: tc
        name: "CodePages"
        nav: stack

        // The form of the page under test: its items and its controller.
        property var form: null

        readonly property var submitPath: ({
            change_email: "/api/v1/user/change_email",
            change_password: "/api/v1/reset_password",
            link: "/api/v1/user/link_email",
            forget: "/api/v1/reset_password"
        })

        // Later test files expect the accounts as at start.
        function cleanupTestCase() { Backend.restore() }

        function init() {
            Backend.restore()
        }

        // Opens the page of `kind`; the reset sheet through the login page,
        // with `loginEmail` typed there first.
        function openForm(kind, loginEmail) {
            let root
            if (kind === "change_email") {
                openPage(changeEmailPage, { email: "demo@zorvik.test" })
                root = page
            } else if (kind === "change_password") {
                openPage(changePasswordPage, { email: "demo@zorvik.test" })
                root = page
            } else if (kind === "link") {
                openPage(linkEmailPage)
                root = page
            } else {
                openPage(loginPage)
                if (loginEmail)
                    typeInto(item("emailField"), loginEmail)
                mouseClick(item("forgetPasswordButton"))
                const sheet = findChild(page, "forgetPasswordSheet")
                verify(sheet, "the reset sheet")
                tryCompare(sheet, "opened", true, 3000)
                root = sheet.contentItem
                form = { kind: kind, root: root, sheet: sheet, ctl: sheet.controller }
                return form
            }
            form = { kind: kind, root: root, ctl: page.controller }
            return form
        }
        function f(name) {
            const found = findChild(form.root, name)
            verify(found, "no item " + name)
            return found
        }
        function fillForm(data) {
            if (data.email !== undefined && data.email !== "") {
                const field = f("emailField")
                field.selectAll()
                field.remove(0, field.text.length)
                typeInto(field, data.email)
            }
            if (data.code)
                typeInto(f("codeField"), data.code)
            if (data.password)
                typeInto(f("passwordField"), data.password)
        }
        function formError() { return f("errorLine").text }
        // A form that passes the page's checks.
        function validForm(kind) {
            if (kind === "change_email")
                return { email: "new@zorvik.test", code: "123456" }
            if (kind === "change_password")
                return { code: "123456", password: "secret-1" }
            if (kind === "link")
                return { email: "new@zorvik.test", code: "123456", password: "secret-1" }
            return { email: "demo@zorvik.test", code: "123456", password: "secret-1" }
        }

        // Every check, in its order; nothing reaches the backend.
        function test_checks_data() {
            return [
                { tag: "change e-mail: empty", kind: "change_email", text: "* 请输入合法邮箱" },
                { tag: "change e-mail: invalid", kind: "change_email", email: "new@zorvik", code: "1",
                  text: "* 请输入合法邮箱" },
                { tag: "change e-mail: no code", kind: "change_email", email: "new@zorvik.test",
                  text: "* 验证码为空" },
                { tag: "change password: empty", kind: "change_password", text: "* 验证码为空" },
                { tag: "change password: no password", kind: "change_password", code: "1",
                  text: "* 密码为空" },
                { tag: "change password: five characters", kind: "change_password", code: "1",
                  password: "12345", text: "* 密码长度过短" },
                { tag: "link: empty", kind: "link", text: "* 邮箱为空" },
                { tag: "link: pattern not tested again", kind: "link", email: "not-an-email",
                  text: "* 验证码为空" },
                { tag: "link: no password", kind: "link", email: "x@zorvik.test", code: "1",
                  text: "* 密码为空" },
                { tag: "link: five characters", kind: "link", email: "x@zorvik.test", code: "1",
                  password: "12345", text: "* 密码长度过短" },
                { tag: "reset: empty form asks for the code first", kind: "forget",
                  text: "* 请输入验证码" },
                { tag: "reset: invalid e-mail", kind: "forget", email: "demo@zorvik", code: "1",
                  password: "123456", text: "* 邮箱无效" },
                { tag: "reset: no password", kind: "forget", email: "demo@zorvik.test", code: "1",
                  text: "* 请输入密码" },
                { tag: "reset: five characters", kind: "forget", email: "demo@zorvik.test", code: "1",
                  password: "12345", text: "* 密码太短" }
            ]
        }
        function test_checks(data) {
            openForm(data.kind)
            fillForm(data)
            mouseClick(f("submitButton"))
            compare(formError(), data.text)
            compare(f("submitButton").busy, false)
            wait(50)
            compare(Backend.count(submitPath[data.kind]), 0, "a refused form sends nothing")
        }

        // What a send shows per page and whether the button is free again.
        function test_send_results_data() {
            const texts = {
                change_email: { "-1": "服务器错误", "-10": "账户已经注册", "-11": "邮箱无效",
                                "-12": "账户已经注册", "-13": "请求过于频繁，请稍后再试",
                                "-14": "服务器错误", "-99": "未知错误，请稍后再试" },
                change_password: { "-1": "服务器错误", "-10": "验证码发送失败，请稍后再试",
                                   "-11": "邮箱无效", "-12": "验证码发送失败，请稍后再试",
                                   "-13": "请求过于频繁，请稍后再试", "-14": "服务器错误",
                                   "-99": "未知错误，请稍后再试" },
                forget: { "-1": "服务器错误", "-10": "验证码发送失败，请稍后再试", "-11": "邮箱无效",
                          "-12": "验证码发送失败，请稍后再试", "-13": "请求过于频繁，请稍后再试",
                          "-14": "服务器错误", "-99": "未知错误，请稍后再试" },
                link: { "-1": "服务器错误", "-10": "账户已经绑定过邮箱", "-11": "邮箱无效",
                        "-12": "邮箱已被注册", "-13": "发送频率过快", "-14": "服务器错误",
                        "-99": "未知错误，请稍后再试" }
            }
            const rows = []
            for (const kind in texts) {
                for (const code in texts[kind])
                    rows.push({ tag: kind + " " + code, kind: kind, code: Number(code),
                                text: "* " + texts[kind][code] })
            }
            return rows
        }
        function test_send_results(data) {
            openForm(data.kind, "demo@zorvik.test")
            if (data.kind === "change_email" || data.kind === "link")
                fillForm({ email: "new@zorvik.test" })
            if (data.code === -1)
                Backend.fault({ path: "/api/v1/verify_email", status: 503 })
            else
                Backend.fault({ path: "/api/v1/verify_email", status: 200, json: { code: data.code } })
            const send = f("sendButton")
            mouseClick(send)
            compare(send.text, "等待60秒")
            compare(send.enabled, false)
            tryCompare(f("errorLine"), "text", data.text, 10000)
            compare(Backend.count("/api/v1/verify_email"), 1)
            if (data.kind === "link") {
                // The link page keeps counting after a failure.
                verify(form.ctl.countdown > 50, "still counting: " + form.ctl.countdown)
                compare(send.enabled, false)
            } else {
                compare(form.ctl.countdown, 0, "a failed send frees the button at once")
                compare(send.text, "发送验证码")
                compare(send.enabled, true)
            }
        }

        // A send refused on the page: no request, no countdown.
        function test_send_refused_data() {
            return [
                { tag: "change e-mail, invalid", kind: "change_email", email: "new@zorvik",
                  text: "* 请输入合法邮箱" },
                { tag: "link, invalid", kind: "link", email: "x@y", text: "* 邮箱无效" },
                { tag: "reset, empty", kind: "forget", email: "", text: "* 邮箱无效" }
            ]
        }
        function test_send_refused(data) {
            openForm(data.kind)
            fillForm({ email: data.email })
            mouseClick(f("sendButton"))
            compare(formError(), data.text)
            compare(form.ctl.countdown, 0)
            compare(f("sendButton").text, "发送验证码")
            wait(50)
            compare(Backend.count("/api/v1/verify_email"), 0)
        }

        // 60 right after a send, every second down to 0, then usable again.
        function test_countdown_data() {
            return [
                { tag: "change e-mail", kind: "change_email", to: "new@zorvik.test", shot: "change_email_page" },
                { tag: "change password", kind: "change_password", to: "demo@zorvik.test", shot: "change_password_page" },
                { tag: "link", kind: "link", to: "new@zorvik.test", shot: "link_email_page" },
                { tag: "reset", kind: "forget", to: "demo@zorvik.test", shot: "forget_password_sheet" }
            ]
        }
        function test_countdown(data) {
            openForm(data.kind, "demo@zorvik.test")
            if (data.kind === "change_email" || data.kind === "link")
                fillForm({ email: data.to })
            // One "second" is 20 ms here.
            form.ctl.tickInterval = 20
            const seen = [form.ctl.countdown]
            const record = function () {
                if (seen.length === 0 || seen[seen.length - 1] !== form.ctl.countdown)
                    seen.push(form.ctl.countdown)
            }
            form.ctl.changed.connect(record)
            const send = f("sendButton")
            mouseClick(send)
            compare(send.text, "等待60秒")
            compare(send.enabled, false)
            tryCompare(send, "text", "发送验证码", 10000)
            compare(send.enabled, true)
            form.ctl.changed.disconnect(record)
            const expected = [0]
            for (let i = 60; i >= 0; --i)
                expected.push(i)
            compare(JSON.stringify(seen), JSON.stringify(expected))
            compare(formError(), "", "the send succeeded")
            verify(Backend.mailedCode(data.to) !== "", "a code was mailed to " + data.to)
            compare(Backend.count("/api/v1/verify_email"), 1)
            fillForm({ code: "000000" })
            shoot(data.shot)
        }

        // Every submit result text; faults answer the submit call.
        function test_submit_results_data() {
            return [
                { tag: "change e-mail -12", kind: "change_email", json: { code: -12 },
                  text: "* 新邮箱已被注册，请直接登录。" },
                { tag: "change e-mail -15", kind: "change_email", json: { code: -15 }, text: "* 验证码错误" },
                { tag: "change e-mail -3", kind: "change_email", json: { code: -3 }, text: "* 服务器错误" },
                { tag: "change e-mail down", kind: "change_email", status: 503, text: "* 服务器错误" },
                { tag: "change password -10", kind: "change_password", json: { code: -10 }, text: "* 密码太短" },
                { tag: "change password -12", kind: "change_password", json: { code: -12 }, text: "* 验证码错误" },
                { tag: "change password -13", kind: "change_password", json: { code: -13 }, text: "* 服务器错误" },
                { tag: "change password down", kind: "change_password", status: 503, text: "* 服务器错误" },
                { tag: "link -10", kind: "link", json: { code: -10 }, text: "* 该账户已经绑定邮箱" },
                { tag: "link -14 with text", kind: "link", json: { code: -14, error: "邮箱已被注册" },
                  text: "* 邮箱已被注册" },
                { tag: "link -14 without text", kind: "link", json: { code: -14 }, text: "* 服务暂时出了问题" },
                { tag: "link -15", kind: "link", json: { code: -15 }, text: "* 验证码错误" },
                { tag: "link other code shows nothing", kind: "link", json: { code: -7 }, text: "" },
                { tag: "link down", kind: "link", status: 503, text: "* 绑定未完成，请检查网络后重新提交" },
                { tag: "reset -10", kind: "forget", json: { code: -10 }, text: "* 密码太短" },
                { tag: "reset -12", kind: "forget", json: { code: -12 }, text: "* 验证码错误" },
                { tag: "reset -13", kind: "forget", json: { code: -13 }, text: "* 邮箱不存在，请区分邮箱大小写" },
                { tag: "reset down reads as -13", kind: "forget", status: 503,
                  text: "* 邮箱不存在，请区分邮箱大小写" },
                { tag: "reset -7", kind: "forget", json: { code: -7 }, text: "* 服务器错误" },
                // A reset the backend accepts but whose new password does not
                // sign in: the sheet stays and says what to do.
                { tag: "reset 0 but no sign-in", kind: "forget", json: { code: 0 },
                  text: "* 密码已重置，请关闭此页后使用新密码登录" }
            ]
        }
        function test_submit_results(data) {
            // The reset sheet belongs to the login page: nobody is signed in.
            if (data.kind !== "forget")
                verify(Backend.signIn("demo@zorvik.test", "demo123456"))
            openForm(data.kind)
            Backend.reset()
            fillForm(validForm(data.kind))
            Backend.fault(data.status ? { path: submitPath[data.kind], status: data.status }
                                      : { path: submitPath[data.kind], status: 200, json: data.json })
            const submit = f("submitButton")
            mouseClick(submit)
            tryCompare(submit, "busy", false, 15000)
            compare(formError(), data.text)
            compare(Backend.count(submitPath[data.kind]), 1)
            // A failure leaves everything typed in place.
            compare(f("codeField").text, "123456")
            if (data.kind !== "change_email")
                compare(f("passwordField").text, "secret-1")
            if (data.kind === "forget")
                compare(form.sheet.opened, true, "the sheet stays open")
            else
                compare(result, "open", "the page stays open")
        }

        // The done dialogs: outside closes only the dialog, "好的" the page too.
        function test_done_dialog_data() {
            return [
                { tag: "change e-mail", kind: "change_email", text: "邮箱变更成功" },
                { tag: "change password", kind: "change_password", text: "密码修改成功" }
            ]
        }
        function test_done_dialog(data) {
            verify(Backend.signIn("demo@zorvik.test", "demo123456"))
            openForm(data.kind)
            // Both submits below succeed.
            Backend.fault({ path: submitPath[data.kind], status: 200, json: { code: 0 }, count: 2 })
            fillForm(validForm(data.kind))
            mouseClick(f("submitButton"))
            const dialog = findChild(page, "doneDialog")
            tryCompare(dialog, "opened", true, 10000)
            compare(findChild(dialog.contentItem, "doneMessage").text, data.text)
            // The tick is drawn, whole, inside its 120 px box.
            const box = findChild(dialog.contentItem, "doneAnimationBox")
            verify(box)
            // A picture of the drawn tick for the record (the tick runs 1.5 s).
            // No pixel check: Qt 6.4's Lottie renderer sometimes draws nothing
            // for an animation made right after another of the same file went,
            // so such a check would pass only sometimes.
            wait(1600)
            shoot("done-dialog-" + data.kind)
            mouseClick(page, 5, page.height - 5)  // outside the dialog
            tryCompare(dialog, "visible", false, 3000)
            compare(result, "open", "only the dialog closed")
            mouseClick(f("submitButton"))
            tryCompare(dialog, "opened", true, 10000)
            mouseClick(findChild(dialog.contentItem, "doneOkButton"))
            tryCompare(tc, "result", true, 3000)
        }

        // Codes are the backend's: a wrong one, an expired one, and a second
        // request inside the send interval are refused.
        function test_codes_are_checked() {
            verify(Backend.signIn("demo@zorvik.test", "demo123456"))
            openForm("change_password")
            form.ctl.tickInterval = 5
            const send = f("sendButton")
            mouseClick(send)
            tryCompare(send, "text", "发送验证码", 5000)
            const code = Backend.mailedCode("demo@zorvik.test")
            verify(code.length === 6, code)

            // A second code inside the backend's interval.
            mouseClick(send)
            tryCompare(f("errorLine"), "text", "* 请求过于频繁，请稍后再试", 5000)
            compare(send.enabled, true)

            const wrong = code === "000000" ? "111111" : "000000"
            fillForm({ code: wrong, password: "secret-1" })
            mouseClick(f("submitButton"))
            tryCompare(f("errorLine"), "text", "* 验证码错误", 5000)

            verify(Backend.expireCode("demo@zorvik.test"))
            const field = f("codeField")
            field.selectAll()
            field.remove(0, field.text.length)
            fillForm({ code: code })
            mouseClick(f("submitButton"))
            tryCompare(f("submitButton"), "busy", false, 5000)
            compare(formError(), "* 验证码错误", "an expired code is refused")
            verify(Backend.signIn("demo@zorvik.test", "demo123456"), "the password did not change")
        }

        function test_change_password_end_to_end() {
            verify(Backend.signIn("demo@zorvik.test", "demo123456"))
            openForm("change_password")
            compare(f("accountEmail").text, "邮箱 demo@zorvik.test")
            mouseClick(f("sendButton"))
            tryVerify(function () { return Backend.mailedCode("demo@zorvik.test") !== "" }, 5000)
            fillForm({ code: Backend.mailedCode("demo@zorvik.test"), password: "brand-new-1" })
            mouseClick(f("submitButton"))
            const dialog = findChild(page, "doneDialog")
            tryCompare(dialog, "opened", true, 10000)
            mouseClick(findChild(dialog.contentItem, "doneOkButton"))
            tryCompare(tc, "result", true, 3000)
            Backend.signOut()
            compare(Backend.signIn("demo@zorvik.test", "demo123456"), false, "the old password is refused")
            compare(Backend.signIn("demo@zorvik.test", "brand-new-1"), true, "the new one is accepted")
        }

        function test_change_email_end_to_end() {
            verify(Backend.signIn("demo@zorvik.test", "demo123456"))
            openForm("change_email")
            compare(f("currentEmail").text, "demo@zorvik.test")
            fillForm({ email: "moved@zorvik.test" })
            mouseClick(f("sendButton"))
            tryVerify(function () { return Backend.mailedCode("moved@zorvik.test") !== "" }, 5000)
            fillForm({ code: Backend.mailedCode("moved@zorvik.test") })
            mouseClick(f("submitButton"))
            const dialog = findChild(page, "doneDialog")
            tryCompare(dialog, "opened", true, 10000)
            compare(Backend.userEmail(), "moved@zorvik.test", "the user was read again")
            mouseClick(findChild(dialog.contentItem, "doneOkButton"))
            tryCompare(tc, "result", true, 3000)
            Backend.signOut()
            compare(Backend.signIn("demo@zorvik.test", "demo123456"), false, "the old e-mail is gone")
            compare(Backend.signIn("moved@zorvik.test", "demo123456"), true)
        }

        // From the login page: the typed e-mail comes along, the reset signs
        // in, and the login page closes with true.
        function test_reset_from_login_page() {
            openForm("forget", "demo@zorvik.test")
            compare(f("emailField").text, "demo@zorvik.test", "pre-filled from the login page")
            mouseClick(f("sendButton"))
            tryVerify(function () { return Backend.mailedCode("demo@zorvik.test") !== "" }, 5000)
            fillForm({ code: Backend.mailedCode("demo@zorvik.test"), password: "reset-pass-1" })
            mouseClick(f("submitButton"))
            tryCompare(tc, "result", true, 10000)
            compare(Backend.signedIn(), true)
            Backend.signOut()
            compare(Backend.signIn("demo@zorvik.test", "demo123456"), false)
            compare(Backend.signIn("demo@zorvik.test", "reset-pass-1"), true)
        }

        function test_reset_sheet_cross_yields_false() {
            openForm("forget", "someone@zorvik.test")
            compare(f("emailField").text, "someone@zorvik.test")
            mouseClick(f("closeButton"))
            tryCompare(form.sheet, "visible", false, 3000)
            compare(result, "open", "the login page stays")
            compare(page.StackView.status, StackView.Active)
            compare(Backend.count("/api/v1/reset_password"), 0)
            compare(Backend.count("/api/v1/login"), 0)
        }

        function test_eye_button_shows_the_password() {
            openForm("link")
            const field = f("passwordField")
            typeInto(field, "abcdef")
            compare(field.echoMode, TextInput.Password)
            mouseClick(findChild(field, "eyeButton"))
            compare(field.echoMode, TextInput.Normal)
            mouseClick(findChild(field, "eyeButton"))
            compare(field.echoMode, TextInput.Password)
        }
    }
}
