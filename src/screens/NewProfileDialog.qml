import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessaway

// "New Profile": a name and a gateway URL. While CUSTOMIZE is off the name follows the URL and
// cannot be typed. "OK" (or Enter in the URL) adds the profile; "CANCEL", Escape or a click
// outside add nothing. Tab and Shift+Tab follow the drawn order, leaving out a read-only Name.
Dialog {
    id: dialog

    required property AppState appState
    // What the fields show (read by tests and screen readers alike).
    readonly property alias nameText: nameField.text
    readonly property alias urlText: urlField.text

    title: "New Profile"
    modal: true
    // A dark scrim in both themes (the dark theme's own lightens the page).
    Overlay.modal: Rectangle { color: "#80000000" }
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 32 : 340, 340)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    NewProfileDraft {
        id: draft
        appState: dialog.appState
    }

    // Each opening starts empty, with CUSTOMIZE off.
    onAboutToShow: { draft.clear(); urlField.forceActiveFocus() }
    onOpened: urlField.forceActiveFocus()

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label { text: "Name"; font.pixelSize: 12; opacity: 0.7; Accessible.ignored: true }
                TwTextField {
                    id: nameField
                    Layout.fillWidth: true
                    name: "Name"
                    placeholderText: "Profile Name"
                    readOnly: !draft.customize
                    text: draft.name
                    onTextEdited: draft.name = text
                    KeyNavigation.tab: customizeBox
                    KeyNavigation.backtab: okButton
                }
            }

            ColumnLayout {
                spacing: 0
                TwCheckBox {
                    id: customizeBox
                    Layout.alignment: Qt.AlignHCenter
                    name: "CUSTOMIZE"
                    checked: draft.customize
                    onToggled: draft.customize = checked
                    KeyNavigation.tab: urlField
                    // Back to Name when it can be typed in, else round to OK.
                    // Both are items; the linter types the choice between two ids as a plain object.
                    KeyNavigation.backtab: nameField.readOnly ? okButton : nameField // qmllint disable type
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "CUSTOMIZE"
                    font.pixelSize: 8
                    font.weight: 700
                    Accessible.ignored: true
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Label { text: "URL"; font.pixelSize: 12; opacity: 0.7; Accessible.ignored: true }
            TwTextField {
                id: urlField
                Layout.fillWidth: true
                name: "URL"
                placeholderText: "Gateway URL"
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                text: draft.url
                onTextEdited: draft.url = text
                onAccepted: okButton.clicked()
                KeyNavigation.tab: cancelButton
                KeyNavigation.backtab: customizeBox
            }
        }
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        TwButton {
            id: cancelButton
            text: "CANCEL"
            flat: true
            onClicked: dialog.close()
            KeyNavigation.tab: okButton
            KeyNavigation.backtab: urlField
        }
        TwButton {
            id: okButton
            text: "OK"
            flat: true
            Layout.rightMargin: 8
            onClicked: { draft.submit(); dialog.close() }
            // Both are items; the linter types the choice between two ids as a plain object.
            KeyNavigation.tab: nameField.readOnly ? customizeBox : nameField // qmllint disable type
            KeyNavigation.backtab: cancelButton
        }
    }
}
