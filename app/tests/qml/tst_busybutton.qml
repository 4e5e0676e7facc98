import QtQuick
import QtQuick.Controls
import QtTest
import Zorvik

// The form button's busy state: its indicator is drawn for every request,
// also for one started right after the last one ended (Enter pressed again
// straight after an error).
Item {
    width: 420
    height: 120

    BusyButton { id: button; x: 32; y: 30; width: 356; label: "登录" }

    TestCase {
        name: "BusyButton"
        when: windowShown

        // Pixels of the indicator that stand out from the button behind it.
        function ink() {
            const indicator = findChild(button, "busyIndicator")
            if (!indicator || !indicator.visible)
                return 0
            const picture = grabImage(button)
            const topLeft = indicator.mapToItem(button, 0, 0)
            const background = picture.pixel(4, button.height / 2)
            let count = 0
            for (let y = 0; y < indicator.height; ++y) {
                for (let x = 0; x < indicator.width; ++x) {
                    const p = picture.pixel(topLeft.x + x, topLeft.y + y)
                    if (Math.abs(p.r - background.r) + Math.abs(p.g - background.g)
                            + Math.abs(p.b - background.b) > 0.6)
                        ++count
                }
            }
            return count
        }

        function test_restartedWhileFadingOut_data() {
            return [
                { tag: "straight away", gap: 0 },
                { tag: "inside the fade", gap: 60 },
                { tag: "after the fade", gap: 400 },
            ]
        }

        function test_restartedWhileFadingOut(data) {
            button.busy = true
            tryVerify(function () { return ink() > 25 }, 3000, "the first request shows no ring")
            button.busy = false
            const idle = findChild(button, "busyIndicator")
            verify(!idle || !idle.visible, "an idle button shows an indicator")
            wait(data.gap)
            button.busy = true
            // Longer than the stock indicator's fade, so a ring hidden by it
            // would be hidden by now.
            wait(400)
            verify(ink() > 25, "the ring of the second request is not drawn")
            button.busy = false
        }
    }
}
