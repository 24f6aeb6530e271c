import QtQuick
import QtQuick.Controls
import QtTest
import Tessaway

// The home screen on a real AppState (test engine, real store): the lock, the switch, the
// one-time password, the swipe actions, the last-error messages and the new profile dialog.
Item {
    id: root
    width: 375
    height: 667

TestCase {
    id: testCase
    name: "HomeScreen"
    when: windowShown
    width: root.width
    height: root.height

    Component {
        id: homeComponent
        HomeScreen {
            width: testCase.width
            height: testCase.height
        }
    }

    // The window's controller and rows (Main.qml makes them once for the window).
    Component {
        id: controllerComponent
        HomeController {
            model: ProfileListModel { appState: harness.appState }
        }
    }

    property HomeScreen screen

    function init() {
        harness.reset()
    }

    function cleanup() {
        // Popups live in the window's overlay: close them with the screen.
        if (screen) {
            screen.newProfileDialog.close()
            screen.otpPrompt.close()
            screen.statusSheet.close()
            screen.drawer.close()
        }
        screen = null
    }

    function show() {
        const controller = createTemporaryObject(controllerComponent, root, { appState: harness.appState })
        screen = createTemporaryObject(homeComponent, root, { appState: harness.appState, controller: controller })
        verify(screen)
        screen.controller.messageDuration = 300
        return screen
    }

    function row(index) {
        tryVerify(function () { return screen.list.itemAtIndex(index) !== null }, 3000, "row " + index)
        return screen.list.itemAtIndex(index)
    }

    function switchOf(index) {
        return findChild(row(index), "connectSwitch")
    }

    // Closes the drawer and the lock dialog the locked drawer opens.
    function dismissDrawer() {
        tryVerify(function () { return harness.navigator.topName !== "/" || harness.navigator.depth > 1 }, 3000)
        keyClick(Qt.Key_Escape)
        screen.drawer.close()
        tryVerify(function () { return !screen.drawer.visible && harness.navigator.depth === 1 }, 3000)
    }

    function detailRouteOpen() {
        for (let i = 0; i < harness.navigator.depth; ++i)
            if (harness.navigator.routeMap(i).name === "/profile_detail")
                return true
        return false
    }

    function typeText(text) {
        for (let i = 0; i < text.length; ++i)
            keyClick(text[i])
    }

    function connected(id) {
        return harness.profileJson(id).connected
    }

    function test_emptyListSaysWhatToDo() {
        show()
        compare(screen.list.count, 0)
        verify(screen.header.height > 0)
        const hint = findChild(screen, "emptyHint")
        verify(hint.visible)
        compare(hint.Accessible.name, "No profiles yet. Add one with +")
        harness.addProfile({ name: "A", host: "a.example.com" })
        tryVerify(function () { return !hint.visible })
    }

    // The line under the name and the switch's look follow the engine: connecting until it
    // confirms the tunnel, then connected; a drop's reason stays until the next connect.
    function test_rowLineFollowsTheConnection() {
        const id = harness.addProfile({ name: "A", host: "a.example.com" })
        harness.appState.setLockedFromUi(false)
        show()
        const line = findChild(row(0), "statusLine")
        const ring = findChild(row(0), "connectingRing")
        verify(!line.visible && !ring.visible)
        compare(row(0).Accessible.description, "")
        mouseClick(switchOf(0))
        tryVerify(function () { return switchOf(0).checked })
        compare(line.text, "Connecting…")
        compare(row(0).Accessible.description, "Connecting…")
        compare(switchOf(0).Accessible.description, "Connecting…")
        verify(ring.running && switchOf(0).opacity < 1)
        tryVerify(function () { return harness.engineCalls().indexOf("vpnConnect") >= 0 }, 5000)
        wait(200)
        compare(line.text, "Connecting…") // started is not confirmed
        verify(ring.running)
        harness.report({ connected: true })
        tryCompare(line, "text", "Connected")
        verify(!ring.running && switchOf(0).opacity === 1)
        harness.finishConnections("Session ended by the gateway")
        tryCompare(line, "text", "Session ended by the gateway")
        compare(row(0).Accessible.description, "Session ended by the gateway")
        verify(!switchOf(0).checked)
        tryVerify(function () { return screen.controller.message === "" }, 3000)
        compare(line.text, "Session ended by the gateway")
        mouseClick(switchOf(0))
        tryCompare(line, "text", "Connecting…")
    }

    function test_lockedTapAndSwitchOpenTheDrawerOnly() {
        const id = harness.addProfile({ name: "A", host: "a.example.com" })
        show()
        mouseClick(row(0), 40, 20)
        tryVerify(function () { return screen.drawer.opened })
        verify(!detailRouteOpen())
        dismissDrawer()
        tryVerify(function () { return !screen.drawer.visible })

        mouseClick(switchOf(0))
        tryVerify(function () { return screen.drawer.opened })
        verify(!switchOf(0).checked)
        verify(!connected(id))
        wait(100)
        compare(harness.engineCalls().indexOf("vpnConnect"), -1)
    }

    function test_unlockedTapOpensTheDetailRoute() {
        const id = harness.addProfile({ name: "A", host: "a.example.com" })
        harness.appState.setLockedFromUi(false)
        show()
        mouseClick(row(0), 40, 20)
        compare(harness.navigator.topName, "/profile_detail")
        compare(harness.navigator.routeMap(harness.navigator.depth - 1).argument, id)
    }

    function test_otpSubmitStoresTheTypedTextAndConnects() {
        const id = harness.addProfile({ name: "A", host: "a.example.com", otp: true })
        harness.appState.setLockedFromUi(false)
        show()
        mouseClick(switchOf(0))
        tryVerify(function () { return screen.otpPrompt.opened })
        verify(!switchOf(0).checked)
        keyClick("1"); keyClick(Qt.Key_Space); keyClick("2")
        keyClick(Qt.Key_Return)
        tryVerify(function () { return !screen.otpPrompt.visible })
        compare(harness.profileJson(id).remotes[0].secretKey, "1 2")
        verify(connected(id))
        tryVerify(function () { return switchOf(0).checked })
        tryVerify(function () { return harness.engineCalls().indexOf("vpnConnect") >= 0 })

        // The field starts empty at the next opening.
        mouseClick(switchOf(0)) // off
        tryVerify(function () { return !connected(id) })
        mouseClick(switchOf(0))
        tryVerify(function () { return screen.otpPrompt.opened })
        compare(screen.otpPrompt.code, "")
    }

    function test_otpDismissConnectsNothing() {
        const id = harness.addProfile({ name: "A", host: "a.example.com", otp: true })
        harness.appState.setLockedFromUi(false)
        show()
        mouseClick(switchOf(0))
        tryVerify(function () { return screen.otpPrompt.opened })
        keyClick("9")
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return !screen.otpPrompt.visible })
        verify(!connected(id))
        compare(harness.profileJson(id).remotes[0].secretKey, null)
        verify(!switchOf(0).checked)
        wait(100)
        compare(harness.engineCalls().indexOf("vpnConnect"), -1)
    }

    function test_emptyRemotesConnectsWithoutAsking() {
        const id = harness.addProfile({ name: "A", host: "a.example.com", remotes: "empty" })
        harness.appState.setLockedFromUi(false)
        show()
        mouseClick(switchOf(0))
        verify(!screen.otpPrompt.visible)
        tryVerify(function () { return switchOf(0).checked })
        verify(connected(id))
    }

    function test_oneSwitchOnAtATime() {
        const a = harness.addProfile({ name: "A", host: "a.example.com" })
        const b = harness.addProfile({ name: "B", host: "b.example.com" })
        harness.appState.setLockedFromUi(false)
        show()
        mouseClick(switchOf(0))
        tryVerify(function () { return switchOf(0).checked })
        mouseClick(switchOf(1))
        tryVerify(function () { return switchOf(1).checked && !switchOf(0).checked })
        verify(connected(b) && !connected(a))
    }

    function test_switchOffWhileLocked() {
        const id = harness.addProfile({ name: "A", host: "a.example.com" })
        harness.appState.setLockedFromUi(false)
        show()
        mouseClick(switchOf(0))
        tryVerify(function () { return switchOf(0).checked })
        harness.appState.setLockedFromUi(true)
        mouseClick(switchOf(0))
        tryVerify(function () { return !switchOf(0).checked })
        verify(!screen.drawer.visible)
        verify(!connected(id))
    }

    function test_deleteOfAConnectedProfileSurvivesARestart() {
        const a = harness.addProfile({ name: "A", host: "a.example.com" })
        const b = harness.addProfile({ name: "B", host: "b.example.com" })
        harness.appState.setLockedFromUi(false)
        show()
        mouseClick(switchOf(0))
        tryVerify(function () { return connected(a) })
        // DELETE works while locked: no drawer, no lock dialog.
        harness.appState.setLockedFromUi(true)
        const r = row(0)
        r.swipe.open(SwipeDelegate.Right)
        tryVerify(function () { return r.swipe.rightItem !== null && r.swipe.complete })
        mouseClick(r.swipe.rightItem)
        tryCompare(screen.list, "count", 1)
        verify(!screen.drawer.visible)
        compare(harness.navigator.depth, 1)
        harness.restart()
        const stored = harness.storedProfiles()
        compare(stored.length, 1)
        compare(stored[0].id, b)
    }

    function test_pinnedDisconnects() {
        const id = harness.addProfile({ name: "A", host: "a.example.com" })
        harness.appState.setLockedFromUi(false)
        show()
        mouseClick(switchOf(0))
        tryVerify(function () { return connected(id) })
        const r = row(0)
        r.swipe.open(SwipeDelegate.Left)
        tryVerify(function () { return r.swipe.leftItem !== null && r.swipe.complete })
        compare(r.swipe.leftItem.width, r.width / 2)
        mouseClick(r.swipe.leftItem)
        tryVerify(function () { return !connected(id) })
        tryCompare(r.swipe, "position", 0)
        compare(screen.list.count, 1)
    }

    function test_openPaneClosesOnAChange() {
        harness.addProfile({ name: "A", host: "a.example.com" })
        show()
        const r = row(0)
        r.swipe.open(SwipeDelegate.Right)
        tryVerify(function () { return r.swipe.complete })
        harness.addProfile({ name: "B", host: "b.example.com" })
        tryCompare(r.swipe, "position", 0)
        compare(row(0), r) // the row itself was kept
    }

    function test_lastErrorsShowInTurnOnce() {
        const a = harness.addProfile({ name: "A", host: "a.example.com" })
        const b = harness.addProfile({ name: "B", host: "b.example.com" })
        const c = harness.addProfile({ name: "C", host: "c.example.com" })
        show()
        const seen = []
        const spy = function () { if (screen.controller.message !== "") seen.push(screen.controller.message) }
        screen.controller.messageChanged.connect(spy)
        harness.setLastError(a, "first")
        harness.setLastError(b, "")
        harness.setLastError(c, "second")
        tryVerify(function () { return seen.length === 2 && screen.controller.message === "" }, 5000)
        compare(seen, ["first", "second"])
        compare(harness.profileJson(a).lastErr, "first") // stays on the row
        compare(findChild(row(0), "statusLine").text, "first")
        compare(harness.profileJson(b).lastErr, null)
        harness.setLastError(c, null) // a later rebuild shows nothing again
        wait(500)
        compare(seen.length, 2)
        screen.controller.messageChanged.disconnect(spy)
    }

    function test_statusSheetOfADisconnectedProfile() {
        harness.addProfile({ name: "A", host: "a.example.com" })
        harness.appState.setLockedFromUi(false)
        show()
        mousePress(row(0), 40, 20)
        tryVerify(function () { return screen.statusSheet.opened }, 3000)
        mouseRelease(row(0), 40, 20)
        compare(screen.statusSheet.text, "{}")
        compare(screen.statusSheet.title, "Status of A")
        compare(screen.statusSheet.rows.length, 0)
        compare(screen.statusSheet.width, testCase.width)
        compare(screen.statusSheet.height, testCase.height / 2)
        // "COPY" puts the status as the engine gave it on the clipboard.
        const copy = findChild(screen.statusSheet.footer, "copyStatusButton")
        verify(copy && copy.visible)
        mouseClick(copy)
        compare(harness.clipboardText(), "{}")
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return !screen.statusSheet.visible })
    }

    function test_rowKeyboard() {
        const id = harness.addProfile({ name: "A", host: "a.example.com" })
        harness.appState.setLockedFromUi(false)
        show()
        screen.list.forceActiveFocus()
        tryVerify(function () { return row(0).activeFocus })
        keyClick(Qt.Key_Space)
        tryVerify(function () { return connected(id) })
        keyClick(Qt.Key_F10, Qt.ShiftModifier)
        tryVerify(function () { return screen.rowMenu.opened })
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return !screen.rowMenu.visible })
        keyClick(Qt.Key_Return)
        compare(harness.navigator.topName, "/profile_detail")
    }

    // The row menu opened from the keyboard has its first entry current: Enter at once runs it
    // (the status sheet), with either key that opens it.
    function test_rowMenuEnterAtOnce_data() {
        return [{ tag: "Menu key", key: Qt.Key_Menu, modifiers: Qt.NoModifier },
                { tag: "Shift+F10", key: Qt.Key_F10, modifiers: Qt.ShiftModifier }]
    }
    function test_rowMenuEnterAtOnce(data) {
        harness.addProfile({ name: "A", host: "a.example.com" })
        harness.appState.setLockedFromUi(false)
        show()
        screen.list.forceActiveFocus()
        tryVerify(function () { return row(0).activeFocus })
        keyClick(data.key, data.modifiers)
        tryVerify(function () { return screen.rowMenu.opened })
        compare(screen.rowMenu.currentIndex, 0)
        keyClick(Qt.Key_Return)
        tryVerify(function () { return screen.statusSheet.opened }, 3000)
        compare(screen.statusSheet.title, "Status of A")
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return !screen.statusSheet.visible })
    }

    // The arrow keys move the focus along the list; the focused row is highlighted.
    function test_focusedRowHighlighted() {
        harness.addProfile({ name: "A", host: "a.example.com" })
        harness.addProfile({ name: "B", host: "b.example.com" })
        harness.appState.setLockedFromUi(false)
        show()
        screen.list.forceActiveFocus()
        tryVerify(function () { return row(0).activeFocus })
        for (const [key, focused, other] of [[Qt.Key_Down, 1, 0], [Qt.Key_Up, 0, 1]]) {
            keyClick(key)
            tryVerify(function () { return row(focused).activeFocus })
            verify(findChild(row(focused), "focusRing").visible)
            verify(findChild(row(focused), "rowHighlight").visible)
            verify(!findChild(row(other), "focusRing").visible)
        }
    }

    // Tab and Shift+Tab go through the dialog in the order it is drawn (Name, CUSTOMIZE, URL,
    // CANCEL, OK), the read-only Name left out; Enter in the URL, the last field, adds.
    function test_newProfileDialogKeyboard() {
        harness.appState.setLockedFromUi(false)
        show()
        const dialog = screen.newProfileDialog
        dialog.open()
        tryVerify(function () { return dialog.opened })
        const focusName = function () {
            const item = screen.Window.activeFocusItem
            return item && item.Accessible.name !== undefined ? item.Accessible.name : ""
        }
        tryCompare(dialog, "urlText", "")
        tryVerify(function () { return focusName() === "URL" }, 2000, "focus on " + screen.Window.activeFocusItem)
        const order = function (steps, key, modifiers) {
            const seen = []
            for (let i = 0; i < steps; ++i) {
                keyClick(key, modifiers)
                seen.push(focusName())
            }
            return seen
        }
        compare(order(4, Qt.Key_Tab, Qt.NoModifier), ["CANCEL", "OK", "CUSTOMIZE", "URL"])
        compare(order(4, Qt.Key_Backtab, Qt.ShiftModifier), ["CUSTOMIZE", "OK", "CANCEL", "URL"])
        // With CUSTOMIZE on, Name is a stop before it.
        compare(order(1, Qt.Key_Backtab, Qt.ShiftModifier), ["CUSTOMIZE"])
        keyClick(Qt.Key_Space)
        compare(order(5, Qt.Key_Tab, Qt.NoModifier), ["URL", "CANCEL", "OK", "Name", "CUSTOMIZE"])
        compare(order(5, Qt.Key_Backtab, Qt.ShiftModifier), ["Name", "OK", "CANCEL", "URL", "CUSTOMIZE"])
        keyClick(Qt.Key_Backtab, Qt.ShiftModifier)
        compare(focusName(), "Name")
        typeText("Mine")
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Tab)
        compare(focusName(), "URL")
        typeText("vpn.example.com")
        keyClick(Qt.Key_Enter)
        tryCompare(screen.list, "count", 1)
        compare(harness.storedProfiles()[0].name, "Mine")
    }

    function test_newProfileDialog() {
        harness.appState.setLockedFromUi(false)
        show()
        screen.newProfileDialog.open()
        tryVerify(function () { return screen.newProfileDialog.opened })
        typeText("https://vpn.example.com:8443/x")
        // The name follows the URL and cannot be typed while CUSTOMIZE is off.
        tryVerify(function () { return screen.newProfileDialog.nameText === "vpn.example.com" })
        keyClick(Qt.Key_Return)
        tryCompare(screen.list, "count", 1)
        const stored = harness.storedProfiles()
        compare(stored.length, 1)
        compare(stored[0].name, "vpn.example.com")
        compare(stored[0].remotes[0].host, "https://vpn.example.com:8443/x")
        compare(stored[0].connected, false)

        // Each opening starts empty.
        screen.newProfileDialog.open()
        tryVerify(function () { return screen.newProfileDialog.opened })
        compare(screen.newProfileDialog.nameText, "")
        compare(screen.newProfileDialog.urlText, "")
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return !screen.newProfileDialog.visible })
        compare(harness.storedProfiles().length, 1)
    }
}
}
