import QtQuick
import QtQuick.Controls
import QtTest
import Zorvik
import ZorvikTest

// The registration page against the real backend fake: the verification
// puzzle first, then every error text the page can show, the busy state,
// and a successful registration.
Item {
    width: 420
    height: 760

    StackView { id: stack; anchors.fill: parent; initialItem: Item {} }
    Component { id: registerPage; RegisterPage {} }

    AccountCase {
        name: "RegisterPage"
        nav: stack

        // Every row passes the puzzle; fault is armed on /api/v1/register.
        function test_errors_data() {
            return [
                { tag: "invalid e-mail", email: "new@zorvik", password: "secret12",
                  text: "* 邮箱无效", sent: 0 },
                { tag: "empty password", email: "new@zorvik.test", password: "",
                  text: "* 密码为空", sent: 0 },
                { tag: "five characters", email: "new@zorvik.test", password: "12345",
                  text: "* 密码过弱", sent: 0 },
                { tag: "taken address (-11)", email: "demo@zorvik.test", password: "secret12",
                  text: "* 账户已经注册", sent: 1 },
                { tag: "backend refuses the address (-12)", email: "new@[10.0.0.1]", password: "secret12",
                  text: "* 邮箱无效", sent: 1 },
                { tag: "backend finds the password weak (-10)", email: "new@zorvik.test", password: "secret12",
                  fault: { status: 200, json: { code: -10 } }, text: "* 密码过弱", sent: 1 },
                { tag: "backend down (-13)", email: "new@zorvik.test", password: "secret12",
                  fault: { status: 503 }, text: "* 服务器错误", sent: 1 },
                { tag: "unknown negative code", email: "new@zorvik.test", password: "secret12",
                  fault: { status: 200, json: { code: -99 } }, text: "* 服务器错误", sent: 1 },
                { tag: "unknown positive code", email: "new@zorvik.test", password: "secret12",
                  fault: { status: 200, json: { code: 7 } }, text: "* 服务器错误", sent: 1 },
                { tag: "refused with 400", email: "new@zorvik.test", password: "secret12",
                  fault: { status: 400, json: { code: -11 } }, text: "* 服务器错误", sent: 1 }
            ]
        }

        // A pasted address that carries control or invisible characters is
        // refused before anything is sent.
        function test_pasted_control_characters_data() {
            return [
                { tag: "bell", email: "ne\u0007w@zorvik.test" },
                { tag: "escape", email: "new\u001b[0m@zorvik.test" },
                { tag: "zero-width space", email: "new\u200b@zorvik.test" },
                { tag: "delete", email: "new@zorvik.test\u007f" }
            ]
        }
        function test_pasted_control_characters(data) {
            openPage(registerPage)
            item("emailField").text = data.email  // as a paste puts it there
            typeInto(item("passwordField"), "secret12")
            submitWithPuzzleSolved()
            tryCompare(item("errorLine"), "text", "* 邮箱无效", 15000)
            compare(Backend.count("/api/v1/register"), 0)
            compare(Backend.signedIn(), false)
        }

        function test_errors(data) {
            openPage(registerPage)
            if (data.fault) {
                const f = data.fault
                f.path = "/api/v1/register"
                Backend.fault(f)
            }
            fill(data.email, data.password)
            submitWithPuzzleSolved()
            tryCompare(item("errorLine"), "text", data.text, 15000)
            tryCompare(item("submitButton"), "busy", false, 15000)
            compare(Backend.count("/api/v1/register"), data.sent)
            compare(result, "open")
            compare(Backend.signedIn(), false)
        }

        // Escape, a press outside the dialog, or letting go far from the gap:
        // "验证失败", and nothing is sent.
        function test_puzzle_not_passed_data() {
            return [
                { tag: "dismissed with Escape", how: "escape" },
                { tag: "dismissed by a press outside", how: "outside" },
                { tag: "released far from the gap", how: "far" },
                { tag: "Enter in the password field, then dismissed", how: "enter" }
            ]
        }

        function test_puzzle_not_passed(data) {
            openPage(registerPage)
            fill("new@zorvik.test", "secret12")
            if (data.how === "enter")
                keyClick(Qt.Key_Return)
            else
                mouseClick(item("submitButton"))
            tryCompare(captcha(), "opened", true, 3000)
            compare(errorText(), "")
            if (data.how === "escape" || data.how === "enter") {
                keyClick(Qt.Key_Escape)
            } else if (data.how === "outside") {
                mouseClick(stack, 8, stack.height - 8)
            } else {
                const gap = captchaPart("captchaGap")
                const picture = captchaPart("captchaPicture")
                // The far side of the picture from the gap, well past the tolerance.
                dragPieceTo(gap.x > picture.width / 2 ? 0 : picture.width - gap.width)
            }
            tryCompare(captcha(), "visible", false, 3000)
            tryCompare(item("errorLine"), "text", "* 验证失败", 3000)
            compare(item("submitButton").busy, false)
            compare(Backend.count("/api/v1/register"), 0)
            compare(result, "open")
        }

        function test_busy_while_request_runs() {
            openPage(registerPage)
            fill("demo@zorvik.test", "secret12")
            Backend.fault({ path: "/api/v1/register", status: 0, delay_ms: 2000 })
            submitWithPuzzleSolved()
            const button = item("submitButton")
            tryCompare(button, "busy", true, 3000)
            compare(button.enabled, false)
            compare(item("busyIndicator").visible, true)
            compare(item("buttonLabel").visible, false)
            // Enter and the button do nothing while busy: no second dialog.
            mouseClick(item("passwordField"), 10, 10)
            keyClick(Qt.Key_Return)
            mouseClick(button)
            compare(captcha().visible, false, "no dialog while busy")
            tryCompare(button, "busy", false, 10000)
            compare(errorText(), "* 账户已经注册")
            compare(item("buttonLabel").visible, true)
            compare(Backend.count("/api/v1/register"), 1)
        }

        function test_registration_closes_with_true() {
            openPage(registerPage)
            fill("fresh" + Date.now() + "@zorvik.test", "secret12")
            submitWithPuzzleSolved()
            tryCompare(this, "result", true, 15000)
            compare(Backend.signedIn(), true)
            compare(Backend.count("/api/v1/register"), 1)
            tryCompare(stack, "depth", 1)
        }
    }
}
