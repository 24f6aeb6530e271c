import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// A switch that shows a state owned elsewhere. `on` is the state to show; a user's flip (click,
// Space, or a screen reader's Toggle or Press) does not move the switch by itself: it emits
// turned(wanted) and the switch goes back to showing `on`, which the owner changes, or not
// (a refused connect leaves the switch off).
Switch {
    id: control

    property bool on: false
    signal turned(bool wanted)

    checked: on

    // The style's indicator, with the handle's shadow drawn as rings under it: the
    // style draws it as a layer with a blur effect per switch, which on a software renderer took
    // most of the time of the home screen's first frame.
    // Made at once (the indicator is always shown): the rings below follow its handle by id.
    indicator: SwitchIndicator { // qmllint disable deferred-property-id
        id: switchIndicator
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding : control.leftPadding) : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        control: control
        Material.elevation: 0
        handle.z: 1

        // Rings of growing size and falling strength: a soft edge, a little lower than the handle.
        Repeater {
            model: 4
            Rectangle {
                readonly property real grow: (4 - index) * 1.1
                x: switchIndicator.handle.x - grow
                y: switchIndicator.handle.y + 1 - grow
                width: switchIndicator.handle.width + 2 * grow
                height: width
                radius: width / 2
                color: Qt.rgba(0, 0, 0, 0.035)
            }
        }
        Ripple {
            x: switchIndicator.handle.x + switchIndicator.handle.width / 2 - width / 2
            y: switchIndicator.handle.y + switchIndicator.handle.height / 2 - height / 2
            z: 2
            width: 28; height: 28
            pressed: control.pressed
            active: enabled && (control.down || control.visualFocus || control.hovered)
            color: control.checked ? control.Material.highlightedRippleColor : control.Material.rippleColor
        }
    }
    onToggled: flip(checked)

    function flip(wanted) {
        control.checked = Qt.binding(function () { return control.on })
        control.turned(wanted)
    }

    Accessible.onToggleAction: flip(!on)
    Accessible.onPressAction: flip(!on)
}
