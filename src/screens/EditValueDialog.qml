import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessaway

// Edits one text of a profile: one field, "CANCEL" then "OK". finished(key, text) follows
// every close: `text` is the field's text trimmed at both ends for "OK", and undefined for
// "CANCEL", Escape or a click outside.
Dialog {
    id: dialog

    // Which row is edited (passed back with the result) and what its field is called.
    property string key
    property string rowTitle
    property string hint
    property bool secret: false
    property var editResult: undefined
    // What is wrong with the text as typed ("" when nothing is), given by the screen; while it
    // is set, OK and Enter do nothing.
    property string problem: ""
    readonly property alias text: field.text

    signal finished(string key, var text)

    // Opens the dialog on `text`, the member's current value ("" for none).
    function edit(rowKey, title, text, hintText, hidden) {
        key = rowKey
        rowTitle = title
        hint = hintText
        secret = hidden
        editResult = undefined
        field.text = text
        // Selected now, not once opened: keys typed while the dialog opens replace the old text
        // and are kept.
        field.selectAll()
        open()
    }

    modal: true
    // Named after the row for screen readers ("Edit Password"): a field in password mode reads
    // as nameless over AT-SPI (Qt 6.4 gives a password text neither name nor description), so
    // the dialog says what is asked for. The title names the dialog; its header is not drawn.
    title: rowTitle ? "Edit " + rowTitle : ""
    header: Item { }
    // A dark scrim in both themes (the dark theme's own lightens the page).
    Overlay.modal: Rectangle { color: "#80000000" }
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 32 : 340, 340)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onAboutToShow: field.forceActiveFocus()
    onOpened: field.forceActiveFocus()
    onClosed: {
        finished(key, editResult)
        // A secret does not stay behind in the hidden field, where accessibility clients read it.
        if (secret)
            field.text = ""
    }

    Column {
        width: parent.width
        spacing: 4
        TwTextField {
            id: field
            width: parent.width
            name: dialog.rowTitle
            placeholderText: dialog.hint
            echoMode: dialog.secret ? TextInput.Password : TextInput.Normal
            inputMethodHints: dialog.secret ? Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText : Qt.ImhNone
            onAccepted: if (okButton.enabled) okButton.clicked()
        }

        Label {
            objectName: "problemMessage"
            width: parent.width
            visible: dialog.problem !== ""
            text: dialog.problem
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Material.color(Material.Red, Material.theme === Material.Dark ? Material.Shade300 : Material.Shade700)
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        TwButton {
            text: "CANCEL"
            flat: true
            onClicked: dialog.close()
        }
        TwButton {
            id: okButton
            objectName: "okButton"
            text: "OK"
            flat: true
            enabled: dialog.problem === ""
            Layout.rightMargin: 8
            onClicked: { dialog.editResult = field.text.trim(); dialog.close() }
        }
    }
}
