import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaway

// The home screen's popups: the row menu, the drawer with the settings, the new profile dialog,
// the one-time password prompt and the status sheet. Made by the screen (HomeScreen.qml) apart
// from it, so that its first frame needs neither their creation nor their types.
Item {
    id: popups

    // The home screen's.
    required property AppState appState
    required property HomeController controller
    required property ListView list

    readonly property alias drawer: drawer
    readonly property alias newProfileDialog: newProfileDialog
    readonly property alias otpPrompt: otpPrompt
    readonly property alias statusSheet: statusSheet
    readonly property alias rowMenu: rowMenu

    // The row's menu for keyboard users (the Menu key or Shift+F10 on a row).
    Menu {
        id: rowMenu
        property int row: -1
        // Back to the row the menu was opened on.
        onAboutToHide: popups.list.forceActiveFocus()
        // Opened from the keyboard: its first entry is current, so Enter acts at once.
        onOpened: currentIndex = 0
        function openFor(item) {
            row = item.index
            popup(item, item.width / 2, item.height / 2)
        }
        TwMenuItem { text: "Status"; onTriggered: popups.controller.showStatus(rowMenu.row) }
        TwMenuItem { text: "Disconnect"; onTriggered: popups.controller.disconnectRow(rowMenu.row) }
        TwMenuItem { text: "Delete"; onTriggered: popups.controller.removeRow(rowMenu.row) }
    }

    Drawer {
        id: drawer
        parent: Overlay.overlay
        width: Math.min(304, parent.width - 56)
        height: parent.height
        edge: Qt.LeftEdge
        // Screen readers meet the drawer as a dialog; the name goes on its popup item (a Popup
        // takes no Accessible of its own).
        Component.onCompleted: contentItem.parent.Accessible.name = "Settings"
        // A dark scrim in both themes (the dark theme's own lightens the page).
        Overlay.modal: Rectangle { color: "#80000000" }
        // Built when the drawer first shows (the home screen comes up sooner), then kept.
        Loader {
            anchors.fill: parent
            active: drawer.visible || status === Loader.Ready
            sourceComponent: SettingsView {
                appState: popups.appState
            }
        }
    }

    NewProfileDialog {
        id: newProfileDialog
        parent: Overlay.overlay
        appState: popups.appState
    }

    OtpPrompt {
        id: otpPrompt
        parent: Overlay.overlay
        controller: popups.controller
    }

    StatusSheet {
        id: statusSheet
    }
}
