import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A title-bar action drawn as one icon of the Material Icons font. `name` is what screen readers
// say and what the tooltip shows; the accessible Press runs the click handler.
ToolButton {
    id: control

    required property string name
    required property string iconName

    focusPolicy: Qt.StrongFocus
    contentItem: TwIcon {
        name: control.iconName
        color: control.Material.foreground
    }
    Accessible.name: name
    Accessible.onPressAction: control.clicked()
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()
}
