import QtQuick
import QtQuick.Controls
import QtTest
import ZorvikTest

// Shared steps of the account page tests: a fresh page per case on a real
// StackView, typing with real key events, reading what the page shows.
TestCase {
    id: tc
    when: windowShown

    property StackView nav
    property var page: null
    // What the page yielded when it closed; "open" while it is shown.
    property var result: "open"

    // keepBackend: the faults armed before stay (the page calls at once).
    function openPage(component, props, keepBackend) {
        if (!keepBackend)
            Backend.reset()
        result = "open"
        // The stack takes no input while a transition runs.
        tryCompare(nav, "busy", false, 5000)
        page = nav.push(component, props || {}, StackView.Immediate)
        page.closed.connect(function (r) { tc.result = r })
        waitForRendering(page)
        // Key presses reach the fields only in the active window.
        const w = page.Window.window
        if (!w.active) {
            w.requestActivate()
            tryVerify(function () { return w.active }, 5000, "the window becomes active")
        }
        return page
    }

    function cleanup() {
        if (page && result === "open") {
            // A request still in flight ends before the next case starts.
            const submit = findChild(page, "submitButton")
            if (submit)
                tryCompare(submit, "busy", false, 20000)
        }
        nav.pop(null, StackView.Immediate)
        page = null
        Backend.reset()
        Backend.signOut()
    }

    function item(name) {
        const found = findChild(page, name)
        verify(found, "no item " + name)
        return found
    }

    // Real key presses into the field, as a person types.
    function typeInto(field, text) {
        mouseClick(field, 10, field.height / 2)
        compare(field.activeFocus, true, "field takes the focus")
        for (const ch of text)
            keyClick(ch)
        compare(field.text, text)
    }

    function fill(email, password) {
        typeInto(item("emailField"), email)
        typeInto(item("passwordField"), password)
    }

    function errorText() { return item("errorLine").text }

    // An item inside a popup (sheet or dialog) of the page.
    function inside(popup, name) {
        const found = findChild(popup.contentItem, name)
        verify(found, "no item " + name)
        return found
    }

    // Pixels of the item's picture that are clearly green (the done tick).
    // (The whole window is grabbed: a grab of an item inside a popup misses
    // the popup's place.)
    function greenPixels(target) {
        const root = target.Window.window.contentItem
        waitForRendering(root)
        const picture = grabImage(root)
        const at = target.mapToItem(null, 0, 0)
        let n = 0
        for (let y = Math.max(0, Math.floor(at.y)); y < Math.min(picture.height, at.y + target.height); y += 2)
            for (let x = Math.max(0, Math.floor(at.x)); x < Math.min(picture.width, at.x + target.width); x += 2) {
                const c = picture.pixel(x, y)
                if (c.g > 0.45 && c.r < 0.45 && c.g > c.b + 0.15) ++n
            }
        return n * 4
    }

    // A picture of the whole window, popups included, for the record.
    function shoot(name) {
        const w = page.Window.window
        waitForRendering(w.contentItem)
        const path = Backend.screenshotPath(name)
        Backend.removeFile(path)
        grabImage(w.contentItem).save(path)
        verify(Backend.fileSize(path) > 0, "screenshot " + path)
    }

    // The verification dialog of the registration page.
    function captcha() {
        const dialog = findChild(page, "captchaDialog")
        verify(dialog, "no verification dialog")
        return dialog
    }
    function captchaPart(name) {
        const found = findChild(captcha().contentItem, name)
        verify(found, "no " + name)
        return found
    }

    // Drags the slider knob, as a person would, until the piece stands at
    // `pieceX` in the picture, then lets go.
    function dragPieceTo(pieceX) {
        const knob = captchaPart("captchaKnob")
        const bar = captchaPart("captchaBar")
        const picture = captchaPart("captchaPicture")
        const piece = captchaPart("captchaGap").width
        const target = pieceX * (bar.width - knob.width) / (picture.width - piece)
        const y = bar.height / 2
        const start = knob.x + knob.width / 2
        mousePress(bar, start, y)
        for (let i = 1; i <= 10; ++i)
            mouseMove(bar, start + target * i / 10, y, -1, Qt.LeftButton)
        // The drag only starts past the drag threshold: follow the knob.
        let pointer = start + target
        for (let i = 0; i < 5 && Math.abs(knob.x - target) >= 1; ++i) {
            pointer += target - knob.x
            mouseMove(bar, pointer, y, -1, Qt.LeftButton)
        }
        mouseRelease(bar, pointer, y)
    }

    // Opens the dialog with the main button and solves the puzzle.
    function submitWithPuzzleSolved() {
        mouseClick(item("submitButton"))
        const dialog = captcha()
        tryCompare(dialog, "opened", true, 3000)
        dragPieceTo(captchaPart("captchaGap").x)
        // A quick success may close the page, dialog and all, at once.
        tryVerify(function () { return !dialog.visible }, 3000, "the dialog closes")
    }
}
