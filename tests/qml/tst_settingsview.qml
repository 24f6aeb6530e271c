import QtQuick
import QtQuick.Controls
import QtTest
import Tessaway

// The settings view as the home screen hosts it: inside a drawer, on a real AppState and store.
Item {
    id: root
    width: 400
    height: 700

    // The desktop's user verification as the view sees it.
    Component {
        id: verifierComponent
        QtObject {
            property int starts: 0
            property int cancels: 0
            signal verified()
            function start() { ++starts }
            function cancel() { ++cancels }
        }
    }

    // "Start at login" as the view sees it (LoginStart), noting what it is asked.
    Component {
        id: loginStartComponent
        QtObject {
            property bool available: true
            property bool on: false
            readonly property string description: available ? "offered" : "no tray"
            property int asked: 0
            function setOn(wanted) {
                ++asked
                if (!available)
                    return false
                on = wanted
                return true
            }
        }
    }

    Component {
        id: drawerComponent
        Drawer {
            property alias view: settingsView
            width: 300
            height: root.height
            SettingsView {
                id: settingsView
                anchors.fill: parent
                appState: harness.appState
            }
        }
    }

    TestCase {
        id: test
        name: "SettingsView"
        when: windowShown

        property var drawer
        property var view
        property var verifier

        function init() {
            harness.reset()
            verifier = createTemporaryObject(verifierComponent, root)
            drawer = createTemporaryObject(drawerComponent, root)
            view = drawer.view
            view.verifier = verifier
        }

        function lockDialog() { return findChild(view, "lockDialog") }
        function pad() { return lockDialog().pad }
        function lockTitle() { return findChild(lockDialog().contentItem, "lockTitle").text }
        function row(name) { return findChild(view, name) }

        function openDrawer() {
            drawer.open()
            tryCompare(drawer, "opened", true)
        }

        // Waits for the lock dialog to be open with `title`. It may follow a write of the store
        // (encrypted, flushed to the disk, its key in the keyring), which a loaded machine can hold
        // up for seconds: hence the long wait (met at once when nothing holds it up).
        function expectDialog(title) {
            tryCompare(lockDialog(), "opened", true, 20000)
            compare(lockTitle(), title)
            compare(harness.navigator.depth, 2)
            compare(harness.navigator.routeMap(1).kind, Navigator.Dialog)
        }

        function expectClosed() {
            tryCompare(lockDialog(), "visible", false)
            compare(harness.navigator.depth, 1)
        }

        function typeDigits(digits) {
            for (const d of digits)
                keyClick(Qt.Key_0 + Number(d))
        }

        // Clicks the keypad's buttons, found by their names.
        function tapDigits(digits) {
            for (const d of digits) {
                const key = findKey(lockDialog().contentItem, d)
                verify(key, "key " + d)
                mouseClick(key)
            }
        }

        function findKey(item, name) {
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child.Accessible.name === name && child.visible && child.clicked)
                    return child
                const found = findKey(child, name)
                if (found)
                    return found
            }
            return null
        }

        // Sets a passcode and leaves the view shown, unlocked, with no dialog.
        function unlockWith(code) {
            harness.setPasscode(code)
            openDrawer()
            expectDialog("Unlock to Connect VPN")
            typeDigits(code)
            expectClosed()
            verify(!harness.appState.locked)
        }

        function test_firstStartOpensCreateModeWhenTheDrawerOpens() {
            verify(harness.appState.locked)
            wait(100)
            verify(!lockDialog().visible)
            compare(harness.navigator.depth, 1)
            openDrawer()
            expectDialog("New Passcode")
            compare(pad().filled, 0)
            verify(!findKey(lockDialog().contentItem, "Verify with system authentication"))
            compare(verifier.starts, 0)
        }

        function test_equalEntriesStoreThePasscodeAndUnlockModeFollows() {
            openDrawer()
            expectDialog("New Passcode")
            tapDigits("1357")
            compare(lockTitle(), "Confirm New Passcode")
            compare(pad().filled, 0)
            tapDigits("1357")
            // Closed at once; the store's completion rebuilds the open drawer, which opens the
            // dialog again in unlock mode.
            expectDialog("Unlock to Connect VPN")
            compare(harness.storedPasscode(), "1357")
            verify(harness.appState.locked)
            verify(drawer.opened)
            tryCompare(verifier, "starts", 1)
            typeDigits("1357")
            expectClosed()
            verify(!harness.appState.locked)
            verify(drawer.opened)
        }

        function test_differentEntriesStartOver() {
            openDrawer()
            expectDialog("New Passcode")
            typeDigits("1234")
            typeDigits("4321")
            compare(lockTitle(), "New Passcode")
            compare(findChild(lockDialog().contentItem, "lockNotice").text, "Passcodes do not match")
            compare(pad().filled, 0)
            verify(lockDialog().opened)
            compare(harness.storedPasscode(), "")
            typeDigits("1")
            compare(findChild(lockDialog().contentItem, "lockNotice").text, "")
        }

        function test_storedCodeUnlocksOthersAreRejected() {
            harness.setPasscode("2580")
            openDrawer()
            expectDialog("Unlock to Connect VPN")
            // Four wrong ones in a row cost nothing (a fifth earns a wait, below).
            for (const wrong of ["0000", "2581", "2580".split("").reverse().join(""), "9999"]) {
                typeDigits(wrong)
                compare(pad().filled, 0, wrong)
                compare(findChild(lockDialog().contentItem, "lockNotice").text, "Wrong passcode")
                verify(lockDialog().opened, wrong)
                verify(harness.appState.locked, wrong)
            }
            typeDigits("258")
            keyClick(Qt.Key_Backspace)
            tapDigits("80")
            expectClosed()
            verify(!harness.appState.locked)
        }

        // The fifth wrong code in a row earns a wait: the notice counts it down, the keys are
        // disabled, and even the stored code typed on the keyboard does not unlock.
        function test_tooManyWrongCodesWait() {
            harness.setPasscode("2580")
            openDrawer()
            expectDialog("Unlock to Connect VPN")
            for (let i = 0; i < 5; ++i)
                tapDigits("1111")
            compare(findChild(lockDialog().contentItem, "lockNotice").text, "Too many tries. Try again in 0:30")
            verify(!findKey(lockDialog().contentItem, "2").enabled)
            verify(!findKey(lockDialog().contentItem, "Delete digit").enabled)
            typeDigits("2580")
            compare(pad().filled, 0)
            verify(lockDialog().opened)
            verify(harness.appState.locked)
            tryCompare(findChild(lockDialog().contentItem, "lockNotice"), "text", "Too many tries. Try again in 0:29", 3000)
        }

        function test_privacyLocksAgainAndOpensUnlockMode() {
            unlockWith("4711")
            mouseClick(row("privacyRow"))
            verify(harness.appState.locked)
            expectDialog("Unlock to Connect VPN")
            compare(pad().filled, 0)
        }

        function test_dismissLeavesLocked_data() {
            return [
                { tag: "Escape", dismiss: function () { keyClick(Qt.Key_Escape) } },
                { tag: "click outside", dismiss: function () { mouseClick(root, root.width - 5, 5) } },
            ]
        }

        function test_dismissLeavesLocked(data) {
            unlockWith("4711")
            const starts = verifier.starts
            const cancels = verifier.cancels
            mouseClick(row("privacyRow"))
            expectDialog("Unlock to Connect VPN")
            tryCompare(verifier, "starts", starts + 1)
            typeDigits("47")
            data.dismiss()
            expectClosed()
            verify(harness.appState.locked)
            // The prompt goes with the dialog.
            compare(verifier.cancels, cancels + 1)
            // Opened again: the entry typed before is gone.
            mouseClick(row("privacyRow"))
            expectDialog("Unlock to Connect VPN")
            compare(pad().filled, 0)
        }

        function test_verification() {
            harness.setPasscode("4711")
            openDrawer()
            expectDialog("Unlock to Connect VPN")
            tryCompare(verifier, "starts", 1)
            mouseClick(findKey(lockDialog().contentItem, "Verify with system authentication"))
            compare(verifier.starts, 2)
            verifier.verified()
            expectClosed()
            verify(!harness.appState.locked)

            // A late yes after the dialog has gone only unlocks.
            mouseClick(row("privacyRow"))
            expectDialog("Unlock to Connect VPN")
            keyClick(Qt.Key_Escape)
            expectClosed()
            verifier.verified()
            verify(!harness.appState.locked)
            compare(harness.navigator.depth, 1)
        }

        function test_darkModeSwitch() {
            unlockWith("1111")
            const darkRow = row("darkModeRow")
            const sw = findChild(darkRow, "rowSwitch")
            compare(darkRow.value, "system")
            verify(!sw.checked)
            mouseClick(sw)
            compare(harness.appState.themeMode, "dark")
            tryCompare(sw, "checked", true)
            compare(darkRow.value, "dark")
            compare(harness.storedThemeMode(), "dark")
            mouseClick(sw)
            compare(harness.appState.themeMode, "light")
            tryCompare(sw, "checked", false)
            compare(harness.storedThemeMode(), "light")
        }

        // The row by keyboard (focus, Space) and by its switch; without a tray it is disabled:
        // it takes no focus, and neither a key nor a click reaches LoginStart.
        function test_startAtLogin_data() {
            return [
                { tag: "tray", available: true },
                { tag: "no tray", available: false },
            ]
        }
        function test_startAtLogin(data) {
            const login = createTemporaryObject(loginStartComponent, root, { available: data.available })
            view.loginStart = login
            unlockWith("1111")
            const loginRow = row("loginStartRow")
            const sw = findChild(loginRow, "rowSwitch")
            verify(loginRow.visible)
            compare(loginRow.enabled, data.available)
            compare(loginRow.value, login.description)
            verify(!sw.checked)

            loginRow.forceActiveFocus()
            compare(loginRow.activeFocus, data.available)
            keyClick(Qt.Key_Space)
            compare(login.on, data.available)
            tryCompare(sw, "checked", data.available)
            mouseClick(sw)
            compare(login.on, false)
            tryCompare(sw, "checked", false)
            compare(login.asked, data.available ? 2 : 0)
        }

        function test_followSystem() {
            unlockWith("1111")
            const darkRow = row("darkModeRow")
            const sw = findChild(darkRow, "rowSwitch")
            mouseClick(sw)
            tryCompare(sw, "checked", true)
            const dialog = findChild(view, "followSystemDialog")

            // Cancel changes nothing.
            mouseClick(darkRow, 60, darkRow.height / 2)
            tryCompare(dialog, "opened", true)
            mouseClick(findKey(dialog.footer, "Cancel"))
            tryCompare(dialog, "visible", false)
            compare(harness.appState.themeMode, "dark")

            mouseClick(darkRow, 60, darkRow.height / 2)
            tryCompare(dialog, "opened", true)
            mouseClick(findKey(dialog.footer, "OK"))
            tryCompare(dialog, "visible", false)
            compare(harness.appState.themeMode, "system")
            compare(harness.storedThemeMode(), "system")
            compare(darkRow.value, "system")
            verify(!sw.checked)
        }

        // The store holds "light" behind the AppState's back while the AppState says
        // "system": choosing "system" again must leave the store alone.
        function test_choosingTheCurrentModeWritesNothing() {
            unlockWith("1111")
            harness.storeThemeModeDirectly("light")
            const spy = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: 'changed' }", test)
            spy.target = harness.appState
            const darkRow = row("darkModeRow")
            const dialog = findChild(view, "followSystemDialog")
            mouseClick(darkRow, 60, darkRow.height / 2)
            tryCompare(dialog, "opened", true)
            mouseClick(findKey(dialog.footer, "OK"))
            tryCompare(dialog, "visible", false)
            wait(100)
            compare(spy.count, 0)
            compare(harness.storedThemeMode(), "light")
        }

        function test_restartKeepsPasscodeAndModeAndLocks() {
            unlockWith("8642")
            mouseClick(findChild(row("darkModeRow"), "rowSwitch"))
            compare(harness.storedThemeMode(), "dark")
            drawer.close()
            tryCompare(drawer, "visible", false)
            harness.restart()
            verify(harness.appState.locked)
            compare(harness.appState.themeMode, "dark")
            verify(findChild(row("darkModeRow"), "rowSwitch").checked)
            openDrawer()
            expectDialog("Unlock to Connect VPN")
            typeDigits("8642")
            expectClosed()
            verify(!harness.appState.locked)
        }

        function test_aboutBox() {
            unlockWith("1111")
            mouseClick(row("aboutRow"))
            const about = findChild(view, "aboutDialog")
            tryCompare(about, "opened", true)
            compare(findChild(about.contentItem, "aboutName").text, "Tessaway")
            compare(findChild(about.contentItem, "aboutVersion").text, "1.0.0")
            verify(findChild(about.contentItem, "aboutLegal").text.indexOf("Copyright") === 0)

            mouseClick(findKey(about.footer, "View licences"))
            const list = findChild(about.contentItem, "licenceList")
            tryCompare(list, "visible", true)
            const names = list.model.map(c => c.name)
            for (const expected of ["Qt 6", "OpenSSL", "libopenconnect", "nlohmann/json", "Material Icons font"])
                verify(names.indexOf(expected) >= 0, expected)
            // The keyring is spoken to over D-Bus: no libsecret in the process.
            verify(names.indexOf("libsecret") < 0)
            for (const c of list.model)
                verify(c.licence.length > 0, c.name)

            mouseClick(findKey(about.footer, "Close"))
            tryCompare(about, "visible", false)
            // An about box never touches the lock.
            verify(!harness.appState.locked)
        }
    }
}
