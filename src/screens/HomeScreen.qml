import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessaway

// The list of profiles: connect and disconnect them, open one, look at its status, swipe it
// away, add one, and reach the settings in the drawer.
Page {
    id: screen

    property AppState appState
    // The window's: it outlives this page and drives the window's message bar.
    property HomeController controller

    // For tests and the window: the parts a user reaches.
    readonly property alias drawer: drawer
    readonly property alias list: list
    readonly property alias newProfileDialog: newProfileDialog
    readonly property alias otpPrompt: otpPrompt
    readonly property alias statusSheet: statusSheet
    readonly property alias rowMenu: rowMenu
    readonly property alias browserLoginBar: browserLoginBar

    // The row whose swipe pane was opened last; panes close on scrolling and on every change of
    // the application state.
    property ProfileRow openRow: null
    function closeOpenPane() {
        if (openRow)
            openRow.swipe.close()
        openRow = null
    }
    Connections {
        target: screen.appState
        function onChanged() { screen.closeOpenPane() }
    }

    Connections {
        target: screen.controller
        function onDrawerRequested() { drawer.open() }
        function onNewProfileRequested() { newProfileDialog.open() }
        function onOtpRequested() { otpPrompt.open() }
        function onStatusReady(name, text, rows) { statusSheet.show(name, text, rows) }
    }

    header: ToolBar {
        DragArea {
            anchors.fill: parent
            RowLayout {
                anchors.fill: parent
                spacing: 0
                TwToolButton {
                    name: "Menu"
                    iconName: "menu"
                    onClicked: drawer.open()
                }
                Label {
                    Layout.fillWidth: true
                    leftPadding: 16
                    text: "PROFILES"
                    font.pixelSize: 20
                    font.weight: Font.Medium
                    elide: Label.ElideRight
                    verticalAlignment: Qt.AlignVCenter
                    Accessible.role: Accessible.Heading
                }
                TwToolButton {
                    name: "Add profile"
                    iconName: "add"
                    onClicked: screen.controller.add()
                }
            }
        }
    }

    BrowserLoginBar {
        id: browserLoginBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        login: screen.appState ? screen.appState.browserLogin : null
        z: 2
    }

    ListView {
        id: list
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.top: browserLoginBar.visible ? browserLoginBar.bottom : parent.top
        model: screen.controller ? screen.controller.model : null
        clip: true
        activeFocusOnTab: true
        keyNavigationEnabled: true
        boundsBehavior: Flickable.StopAtBounds
        // Rows leaving the view are reused for those entering it: no row is made per scroll.
        reuseItems: true
        onActiveFocusChanged: if (activeFocus && currentIndex < 0 && count > 0) currentIndex = 0
        delegate: ProfileRow {
            width: ListView.view.width
            controller: screen.controller
            focus: ListView.isCurrentItem
            onMenuRequested: function (row) { rowMenu.openFor(row) }
            onPaneOpened: function (row) {
                if (screen.openRow && screen.openRow !== row)
                    screen.openRow.swipe.close()
                screen.openRow = row
            }
        }
        onMovementStarted: screen.closeOpenPane()
        ScrollBar.vertical: ScrollBar { }
    }

    // The row's menu for keyboard users (the Menu key or Shift+F10 on a row).
    Menu {
        id: rowMenu
        property int row: -1
        // Back to the row the menu was opened on.
        onAboutToHide: list.forceActiveFocus()
        function openFor(item) {
            row = item.index
            popup(item, item.width / 2, item.height / 2)
        }
        TwMenuItem { text: "Status"; onTriggered: screen.controller.showStatus(rowMenu.row) }
        TwMenuItem { text: "Disconnect"; onTriggered: screen.controller.disconnectRow(rowMenu.row) }
        TwMenuItem { text: "Delete"; onTriggered: screen.controller.removeRow(rowMenu.row) }
    }

    // What a first start shows.
    Label {
        objectName: "emptyHint"
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: screen.appState !== null && screen.appState.loaded && list.count === 0
        text: "No profiles yet. Add one with +"
        color: Material.secondaryTextColor
        font.pixelSize: 16
        Accessible.role: Accessible.StaticText
        Accessible.name: text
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
                appState: screen.appState
            }
        }
    }

    NewProfileDialog {
        id: newProfileDialog
        parent: Overlay.overlay
        appState: screen.appState
    }

    OtpPrompt {
        id: otpPrompt
        parent: Overlay.overlay
        controller: screen.controller
    }

    StatusSheet {
        id: statusSheet
    }
}
