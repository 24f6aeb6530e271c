import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Templates as T
import Tessaway

// The list of profiles: connect and disconnect them, open one, look at its status, swipe it
// away, add one, and reach the settings in the drawer.
Page {
    id: screen

    property AppState appState
    // The window's: it outlives this page and drives the window's message bar.
    property HomeController controller

    // For tests and the window: the parts a user reaches.
    readonly property alias list: list
    readonly property alias browserLoginBar: browserLoginBar
    readonly property T.Popup drawer: popups.made ? popups.made.drawer : null
    readonly property T.Popup newProfileDialog: popups.made ? popups.made.newProfileDialog : null
    readonly property T.Popup otpPrompt: popups.made ? popups.made.otpPrompt : null
    readonly property T.Popup statusSheet: popups.made ? popups.made.statusSheet : null
    readonly property T.Popup rowMenu: popups.made ? popups.made.rowMenu : null

    // Whether the popups (drawer, dialogs, status sheet, row menu) are made: at once, unless the
    // window makes them after its first frame, which does not show them. Asking for one makes
    // them at once.
    property bool popupsWanted: true
    function madePopups() {
        if (!popups.made)
            popups.setSource(Qt.resolvedUrl("HomePopups.qml"),
                             { appState: Qt.binding(function () { return screen.appState }),
                               controller: Qt.binding(function () { return screen.controller }),
                               list: list })
        return popups.made
    }
    onPopupsWantedChanged: if (popupsWanted) madePopups()
    Component.onCompleted: if (popupsWanted) madePopups()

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
        function onDrawerRequested() { screen.madePopups().drawer.open() }
        function onNewProfileRequested() { screen.madePopups().newProfileDialog.open() }
        function onOtpRequested() { screen.madePopups().otpPrompt.open() }
        function onStatusReady(name, text, rows) { screen.madePopups().statusSheet.show(name, text, rows) }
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
                    onClicked: screen.madePopups().drawer.open()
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
            onMenuRequested: function (row) { screen.madePopups().rowMenu.openFor(row) }
            onPaneOpened: function (row) {
                if (screen.openRow && screen.openRow !== row)
                    screen.openRow.swipe.close()
                screen.openRow = row
            }
        }
        onMovementStarted: screen.closeOpenPane()
        ScrollBar.vertical: ScrollBar { }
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

    // Made by madePopups(), from a file of their own: their types are loaded with them, not
    // with this screen.
    Loader {
        id: popups
        readonly property var made: item
    }
}
