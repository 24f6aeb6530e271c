import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A text button that screen readers can press: the accessible Press runs the same clicked()
// handler as a mouse click, Space or Enter.
Button {
    id: control

    Accessible.name: text
    // A disabled button does nothing, as for a click (Qt 6.4 reports it enabled over AT-SPI).
    Accessible.onPressAction: if (control.enabled) control.clicked()
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()
}
