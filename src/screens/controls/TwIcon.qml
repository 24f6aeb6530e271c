import QtQuick

// One glyph of the Material Icons font, by its ligature name ("add", "delete", ...). Decorative:
// the control that holds it carries the accessible name.
Text {
    required property string name
    property real size: 24

    text: name
    font.family: "Material Icons"
    font.pixelSize: size
    font.capitalization: Font.MixedCase
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    renderType: Text.QtRendering
    Accessible.ignored: true
}
