import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessaway

// One profile of the home screen's list: the type's picture, the name, the connect switch.
// Dragging it towards the end reveals "PINNED" (disconnect), towards the start "DELETE". Every
// action is the controller's; the row only shows what the model says.
SwipeDelegate {
    id: row

    required property int index
    required property string name
    required property url logo
    required property bool connected
    required property bool pending
    // The connection's phase by name and the line under the name (see ProfileListModel).
    required property string phase
    required property string statusLine
    // The switch's connecting look: a connection being made or ended.
    readonly property bool busy: phase === "connecting" || phase === "reconnecting" || phase === "ending"
    required property HomeController controller
    // Opens the row's small menu (Status, Disconnect, Delete) for keyboard users.
    signal menuRequested(Item row)

    // The row is a focus stop; its switch is not (Space on the row toggles it).
    focusPolicy: Qt.StrongFocus
    height: 56
    padding: 0
    leftPadding: 16
    rightPadding: 8
    hoverEnabled: true

    // Opaque, so the panes behind never show through; tinted while pressed, hovered or
    // focused, and ringed in the accent colour while it holds the keyboard focus (the list's
    // arrow keys move the focus without a Tab, so visualFocus alone would not show it).
    background: Rectangle {
        color: row.Material.background
        Rectangle {
            objectName: "rowHighlight"
            anchors.fill: parent
            color: row.Material.rippleColor
            visible: row.down || row.activeFocus || row.hovered
        }
        Rectangle {
            objectName: "focusRing"
            anchors.fill: parent
            color: "transparent"
            border.width: 2
            border.color: row.Material.accentColor
            visible: row.activeFocus
        }
    }

    onClicked: controller.open(index)
    onPressAndHold: controller.showStatus(index)

    Accessible.name: name
    Accessible.description: statusLine
    Accessible.onPressAction: controller.open(index)

    Keys.onPressed: function (event) {
        if (event.key === Qt.Key_Space) {
            connectSwitch.flip(!connected)
        } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            controller.open(index)
        } else if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            row.menuRequested(row)
        } else {
            return
        }
        event.accepted = true
    }

    // Its ids are wanted at once: the row is shown as soon as it is made.
    contentItem: RowLayout { // qmllint disable deferred-property-id
        spacing: 16

        // The type's picture; an empty place when the file is missing.
        Item {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            Image {
                anchors.fill: parent
                source: row.logo
                visible: String(row.logo) !== ""
                sourceSize.width: 80
                sourceSize.height: 80
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                Accessible.ignored: true
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Label {
                Layout.fillWidth: true
                text: row.name
                elide: Text.ElideRight
                font.pixelSize: 16
                Accessible.ignored: true
            }
            Label {
                objectName: "statusLine"
                Layout.fillWidth: true
                visible: text !== ""
                text: row.statusLine
                elide: Text.ElideRight
                font.pixelSize: 13
                color: row.phase === "failed" ? row.Material.color(Material.Red, row.Material.theme === Material.Dark ? Material.Shade300 : Material.Shade700)
                                              : row.Material.secondaryTextColor
                Accessible.ignored: true
            }
        }

        // Turns while the connection is being made or ended.
        BusyIndicator {
            objectName: "connectingRing"
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            padding: 2
            running: row.busy
            visible: running
            Accessible.ignored: true
        }

        TwSwitch {
            id: connectSwitch
            objectName: "connectSwitch"
            on: row.connected
            focusPolicy: Qt.NoFocus
            // A switch whose connection is still being made or ended shows it by a dimmer look
            // until the engine confirms the tunnel (or its end).
            opacity: row.busy || row.pending ? 0.5 : 1
            Accessible.name: "Connect " + row.name
            // Changes with the switch's state, so screen readers announce it.
            Accessible.description: row.statusLine
            onTurned: function (wanted) { row.controller.turnSwitch(row.index, wanted) }
        }
    }

    swipe.left: SwipePane {
        anchors.left: parent.left
        width: row.width / 2
        height: row.height
        label: "PINNED"
        iconName: "push_pin"
        color: Material.color(Material.Blue)
        onActivated: { row.swipe.close(); row.controller.disconnectRow(row.index) }
    }

    swipe.right: SwipePane {
        anchors.right: parent.right
        width: row.width / 2
        height: row.height
        label: "DELETE"
        iconName: "delete"
        color: Material.color(Material.Red)
        onActivated: { row.swipe.close(); row.controller.removeRow(row.index) }
    }

    // A row put aside for reuse is hidden (screen readers would still list it while it is
    // only culled) and comes back closed.
    property bool pooled: false
    visible: !pooled
    ListView.onPooled: { swipe.close(); pooled = true }
    ListView.onReused: pooled = false

    // The list closes an open pane when it scrolls and on every change of the application
    // state (one place watches those, not every row).
    signal paneOpened(Item row)
    swipe.onOpened: paneOpened(row)

    // A plain divider between rows.
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: row.Material.dividerColor
        visible: row.ListView.view && row.index < row.ListView.view.count - 1
    }
}
