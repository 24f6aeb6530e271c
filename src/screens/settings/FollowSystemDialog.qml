import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaway

// Asks before the theme follows the desktop's: accepted() on "OK"; "Cancel", Escape or a
// click outside close it with nothing done.
Dialog {
    id: dialog

    parent: Overlay.overlay
    anchors.centerIn: parent
    contentWidth: 280
    modal: true
    // A dark scrim in both themes (the dark theme's own lightens the page).
    Overlay.modal: Rectangle { color: "#80000000" }
    title: "Follow System"

    Label {
        width: dialog.contentWidth
        text: "Are you sure you want to follow system theme?"
        wrapMode: Text.Wrap
    }

    footer: DialogButtonBox {
        TwButton {
            text: "Cancel"
            flat: true
            // Qt 6.4's linter does not find the button roles on DialogButtonBox.
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
        }
        TwButton {
            text: "OK"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
        }
    }
}
