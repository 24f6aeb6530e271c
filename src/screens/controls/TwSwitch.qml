import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A switch that shows a state owned elsewhere. `on` is the state to show; a user's flip (click,
// Space, or a screen reader's Toggle or Press) does not move the switch by itself: it emits
// turned(wanted) and the switch goes back to showing `on`, which the owner changes, or not
// (a refused connect leaves the switch off).
Switch {
    id: control

    property bool on: false
    signal turned(bool wanted)

    checked: on
    onToggled: flip(checked)

    function flip(wanted) {
        control.checked = Qt.binding(function () { return control.on })
        control.turned(wanted)
    }

    Accessible.onToggleAction: flip(!on)
    Accessible.onPressAction: flip(!on)
}
