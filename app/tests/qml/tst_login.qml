import QtQuick
import QtQuick.Controls
import QtTest
import Zorvik
import ZorvikTest

// The sign-in page against the real backend fake: every error text it can
// show, the busy state while the request runs, and a successful sign-in.
Item {
    width: 420
    height: 760

    StackView { id: stack; anchors.fill: parent; initialItem: Item {} }
    Component { id: loginPage; LoginPage {} }

    AccountCase {
        name: "LoginPage"
        nav: stack

        // fault: armed on /api/v1/login before the submit; sent: requests
        // that reached the backend.
        function test_errors_data() {
            return [
                { tag: "invalid e-mail", email: "not-an-email", password: "secret",
                  text: "* 邮箱无效", sent: 0 },
                { tag: "invalid e-mail wins over empty password", email: "demo@zorvik", password: "",
                  text: "* 邮箱无效", sent: 0 },
                { tag: "leading space", email: " demo@zorvik.test", password: "demo123456",
                  text: "* 邮箱无效", sent: 0 },
                { tag: "one-letter top label", email: "demo@zorvik.t", password: "demo123456",
                  text: "* 邮箱无效", sent: 0 },
                { tag: "empty password", email: "demo@zorvik.test", password: "",
                  text: "* 密码为空", sent: 0 },
                { tag: "wrong password", email: "demo@zorvik.test", password: "wrong-password",
                  text: "* 密码错误", sent: 1 },
                { tag: "five characters are sent", email: "demo@zorvik.test", password: "12345",
                  text: "* 密码错误", sent: 1 },
                { tag: "unknown account", email: "nobody@zorvik.test", password: "demo123456",
                  text: "* 密码错误", sent: 1 },
                { tag: "backend down three times", email: "demo@zorvik.test", password: "demo123456",
                  fault: { status: 503, count: 3 }, text: "* 网络连接失败，请检查网络后重试", sent: 3 },

                { tag: "refused with 400", email: "demo@zorvik.test", password: "demo123456",
                  fault: { status: 400, json: { code: -3 } }, text: "* 密码错误", sent: 1 },
                { tag: "code is not a number", email: "demo@zorvik.test", password: "demo123456",
                  fault: { status: 200, json: { code: "0" } }, text: "* 密码错误", sent: 1 }
            ]
        }

        function test_errors(data) {
            openPage(loginPage)
            compare(errorText(), "", "no error before the first submit")
            if (data.fault) {
                const f = data.fault
                f.path = "/api/v1/login"
                Backend.fault(f)
            }
            fill(data.email, data.password)
            mouseClick(item("submitButton"))
            tryCompare(item("errorLine"), "text", data.text, 15000)
            tryCompare(item("submitButton"), "busy", false, 15000)
            compare(Backend.count("/api/v1/login"), data.sent)
            compare(result, "open", "a failure leaves the page open")
            compare(Backend.signedIn(), false)
        }

        // Nothing listens where the backend was: a network failure, not a
        // wrong password.
        function test_unreachable_backend() {
            openPage(loginPage)
            Backend.unplug()
            fill("demo@zorvik.test", "demo123456")
            mouseClick(item("submitButton"))
            tryCompare(item("errorLine"), "text", "* 网络连接失败，请检查网络后重试", 20000)
            tryCompare(item("submitButton"), "busy", false, 5000)
            Backend.plugIn()
            compare(Backend.signedIn(), false)
            compare(result, "open")
        }

        function test_busy_while_request_runs() {
            openPage(loginPage)
            fill("demo@zorvik.test", "nope")
            keyClick(Qt.Key_Return)
            tryCompare(item("errorLine"), "text", "* 密码错误", 15000)

            // The next answer takes 2 s: busy all that time.
            Backend.reset()
            Backend.fault({ path: "/api/v1/login", status: 0, delay_ms: 2000 })
            const button = item("submitButton")
            keyClick(Qt.Key_Return)  // the password field still has the focus
            tryCompare(button, "busy", true, 3000)
            compare(button.enabled, false, "the button is disabled while busy")
            compare(item("busyIndicator").visible, true, "the indicator replaces the label")
            compare(item("buttonLabel").visible, false)
            compare(errorText(), "", "the error is cleared when the request starts")

            // Neither Enter nor a click sends a second request.
            keyClick(Qt.Key_Return)
            mouseClick(button)
            tryCompare(button, "busy", false, 10000)
            compare(button.enabled, true)
            compare(item("buttonLabel").visible, true)
            compare(errorText(), "* 密码错误")
            compare(Backend.count("/api/v1/login"), 1)
        }

        function test_sign_in_closes_with_true() {
            openPage(loginPage)
            fill("demo@zorvik.test", "demo123456")
            keyClick(Qt.Key_Return)
            tryCompare(this, "result", true, 15000)
            compare(Backend.signedIn(), true)
            compare(Backend.count("/api/v1/login"), 1)
            tryCompare(stack, "depth", 1)
        }

        function test_back_yields_nothing() {
            openPage(loginPage)
            mouseClick(item("backButton"))
            compare(result, undefined)
            compare(Backend.count("/api/v1/login"), 0)
        }
    }
}
