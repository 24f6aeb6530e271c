import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessaway

// One row of a SettingsSection: a leading icon (optionally white on a coloured badge), a bold
// title, an optional value line, and either a switch or the forward arrow at the end.
//
// Actions are plain functions: `tapAction()` runs when the row is tapped (mouse, Space, Enter,
// a screen reader's Press); `switchAction(wanted)` runs when the user flips the switch, which
// otherwise keeps showing `switchOn`. A row without switchAction shows the arrow; a row
// without tapAction does nothing when tapped.
//
// Screen readers: the row's name is its title and its description the value line, unless
// `describeValue` is false (a masked secret); the switch is named after the title.
ItemDelegate {
    id: row

    // Ligature name of a Material Icons glyph ("fingerprint", "dark_mode", ...).
    required property string iconName
    required property string title
    // "" draws no value line.
    property string value: ""
    // 0: no limit; otherwise the value is cut after this many lines with an ellipsis.
    property int valueMaximumLineCount: 0
    property bool describeValue: true
    // Transparent: no badge, the icon drawn in the text colour.
    property color badgeColor: "transparent"
    property real badgeRadius: 0
    property var tapAction: null
    property var switchAction: null
    property bool switchOn: false

    readonly property bool hasBadge: badgeColor.a > 0
    readonly property bool hasSwitch: typeof switchAction === "function"

    focusPolicy: Qt.StrongFocus
    padding: 0
    leftPadding: 5
    rightPadding: 10
    topPadding: 5
    bottomPadding: 5

    // tapAction holds a function given by the row's user, or nothing.
    onClicked: if (typeof tapAction === "function") tapAction() // qmllint disable type
    Keys.onReturnPressed: row.clicked()
    Keys.onEnterPressed: row.clicked()

    Accessible.name: title
    Accessible.description: describeValue ? value : ""
    Accessible.onPressAction: row.clicked()

    // The highlight of a press, hover or keyboard focus, clipped to the row's rounded corners.
    background: Rectangle {
        radius: 15
        color: row.down || row.visualFocus ? row.Material.rippleColor
             : row.hovered ? Qt.rgba(row.Material.rippleColor.r, row.Material.rippleColor.g,
                                     row.Material.rippleColor.b, row.Material.rippleColor.a / 2)
             : "transparent"
    }

    contentItem: RowLayout {
        spacing: 10

        Rectangle {
            Layout.preferredWidth: 35
            Layout.preferredHeight: 35
            Layout.alignment: Qt.AlignVCenter
            radius: row.badgeRadius
            color: row.badgeColor

            TwIcon {
                anchors.centerIn: parent
                name: row.iconName
                size: 25
                color: row.hasBadge ? "#FFFFFFFF" : row.Material.foreground
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2

            Label {
                Layout.fillWidth: true
                text: row.title
                font.bold: true
                elide: Text.ElideRight
                Accessible.ignored: true
            }
            Label {
                objectName: "valueLine"
                Layout.fillWidth: true
                visible: row.value !== ""
                text: row.value
                color: row.Material.secondaryTextColor
                font.pixelSize: 13
                wrapMode: Text.Wrap
                maximumLineCount: row.valueMaximumLineCount > 0 ? row.valueMaximumLineCount : 100000
                elide: Text.ElideRight
                Accessible.ignored: true
            }
        }

        TwSwitch {
            objectName: "rowSwitch"
            visible: row.hasSwitch
            Layout.alignment: Qt.AlignVCenter
            on: row.switchOn
            onTurned: (wanted) => row.switchAction(wanted)
            Accessible.name: row.title
            Accessible.ignored: !row.hasSwitch
        }

        TwIcon {
            objectName: "forwardArrow"
            visible: !row.hasSwitch
            Layout.alignment: Qt.AlignVCenter
            name: "arrow_forward_ios"
            size: 16
            color: row.Material.hintTextColor
            transform: Scale {
                origin.x: 8
                xScale: row.mirrored ? -1 : 1
            }
        }
    }
}
