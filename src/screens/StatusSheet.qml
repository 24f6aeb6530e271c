import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaway

// The engine's status of one profile, as a modal sheet from the bottom: as wide as the window,
// half its height, an empty band of 28 above the content. A JSON object with entries shows one
// row per entry (key, then the value's text form); anything else shows the text itself.
// Screen readers meet it as a dialog named "Status of <profile>". "COPY" puts the status text on
// the clipboard.
Dialog {
    id: sheet

    property string profileName: ""
    property string text: ""
    property var rows: []
    function show(name, statusText, statusRows) {
        profileName = name
        text = statusText
        rows = statusRows
        open()
    }

    title: "Status of " + profileName
    // The title only names the sheet; it is not drawn.
    header: Item { }

    parent: Overlay.overlay
    modal: true
    // A dark scrim in both themes (the dark theme's own lightens the page).
    Overlay.modal: Rectangle { color: "#80000000" }
    focus: true
    width: parent ? parent.width : 0
    height: parent ? parent.height / 2 : 0
    x: 0
    y: parent ? parent.height - height : 0
    padding: 0
    topPadding: 28
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    enter: Transition { NumberAnimation { property: "y"; from: sheet.parent ? sheet.parent.height : 0; duration: 150 } }

    background: Rectangle {
        color: sheet.Material.dialogColor
        radius: 0
    }

    ListView {
        id: entries
        anchors.fill: parent
        visible: sheet.rows.length > 0
        clip: true
        focus: true
        keyNavigationEnabled: true
        model: sheet.rows
        delegate: ItemDelegate {
            required property var modelData
            required property int index
            width: ListView.view.width
            focusPolicy: Qt.StrongFocus
            Accessible.name: modelData.title
            Accessible.description: modelData.subtitle
            contentItem: Column {
                spacing: 2
                Label {
                    width: parent.width
                    text: modelData.title
                    font.pixelSize: 16
                    elide: Text.ElideRight
                }
                Label {
                    width: parent.width
                    text: modelData.subtitle
                    wrapMode: Text.Wrap
                    opacity: 0.7
                }
            }
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 1
                color: Material.dividerColor
                visible: index < entries.count - 1
            }
        }
        ScrollBar.vertical: ScrollBar { }
    }

    Label {
        anchors.fill: parent
        anchors.margins: 16
        visible: sheet.rows.length === 0
        text: sheet.text
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
    }

    // The status as the engine gave it, for a message or a bug report.
    footer: Item {
        implicitHeight: copyButton.implicitHeight + 8
        TwButton {
            id: copyButton
            objectName: "copyStatusButton"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: "COPY"
            flat: true
            onClicked: Clipboard.copy(sheet.text)
        }
    }
}
