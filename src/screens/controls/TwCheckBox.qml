import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A check box whose accessible Toggle and Press behave like a click: the box flips and
// toggled() runs, as it does for the mouse and Space.
CheckBox {
    id: control

    function flip() {
        control.toggle()
        control.toggled()
    }

    // What screen readers say; the text by default (a box drawn without text sets it).
    property string name: text

    Accessible.name: name
    Accessible.onToggleAction: flip()
    Accessible.onPressAction: flip()
}
