import QtQuick
import QtQuick.Controls
import QtTest
import Tessaway

// The application's window as the start-up builds it: the message bar belongs to the window, so
// a profile's closing message shows over whatever screen is on top, once, and its text stays on
// the profile's row.
TestCase {
    id: testCase
    name: "Window"
    when: windowShown

    property var win: null

    function init() {
        harness.reset()
    }

    function cleanup() {
        if (win)
            win.visible = false
        win = null
    }

    function test_closingMessageShowsOverTheDetailScreen() {
        const id = harness.addProfile({ name: "Office", host: "vpn.example.com" })
        harness.appState.setLockedFromUi(false)
        win = harness.openWindow()
        verify(win)
        win.width = 375 // the desktop integration sizes it in the application
        win.height = 667
        win.visible = true
        const bar = findChild(win.contentItem, "windowMessageBar")
        verify(bar)
        win.navigator.restorablePushNamed("/profile_detail", id)
        tryVerify(function () { return findChild(win.contentItem, "disconnectButton") !== null }, 5000)
        wait(500) // the push transition

        harness.connectProfile(id)
        tryVerify(function () { return harness.engineCalls().indexOf("vpnConnect") >= 0 }, 5000)
        harness.finishConnections("Session ended by the gateway")
        tryVerify(function () { return bar.visible && bar.text === "Session ended by the gateway" }, 5000)
        compare(bar.Accessible.name, "Session ended by the gateway")
        // Drawn over the page on top: inside the window, above the pages.
        const place = bar.mapToItem(win.contentItem, 0, 0)
        verify(place.y + bar.height <= win.contentItem.height + 1 && place.y >= 0)
        compare(win.navigator.topName, "/profile_detail")
        tryVerify(function () { return !bar.visible }, 8000)
        wait(600)
        verify(!bar.visible) // once
        compare(harness.profileJson(id).lastErr, "Session ended by the gateway")
    }
}
