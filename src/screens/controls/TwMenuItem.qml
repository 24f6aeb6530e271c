import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A menu entry that screen readers can press: Press runs the same triggered() as a click.
MenuItem {
    id: control

    Accessible.name: text
    Accessible.onPressAction: control.clicked()
}
