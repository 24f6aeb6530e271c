import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A text button that screen readers can press: the accessible Press runs the same clicked()
// handler as a mouse click, Space or Enter.
Button {
    id: control

    Accessible.name: text
    Accessible.onPressAction: control.clicked()
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()
}
