import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaway

// "Enter OTP": one field and no buttons. Enter hands the code to the controller, which stores
// it and connects; Escape or a click outside connects nothing.
Dialog {
    id: prompt

    required property HomeController controller
    property bool submitted: false
    readonly property alias code: field.text

    title: "Enter OTP"
    modal: true
    // A dark scrim in both themes (the dark theme's own lightens the page).
    Overlay.modal: Rectangle { color: "#80000000" }
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 48 : 320, 320)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    // Cleared before every showing, so keys typed while it opens are kept.
    onAboutToShow: { submitted = false; field.text = ""; field.forceActiveFocus() }
    onOpened: field.forceActiveFocus()
    onClosed: if (!submitted) controller.dismissOtp()

    TwTextField {
        id: field
        name: "Enter OTP"
        width: parent.width
        focus: true
        inputMethodHints: Qt.ImhPreferNumbers
        onAccepted: { prompt.submitted = true; prompt.controller.submitOtp(text); prompt.close() }
    }
}
