import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaway

// An action behind a swiped row: its icon above its label, filling the pane. A press (mouse,
// or a screen reader's Press) emits activated().
Rectangle {
    id: pane

    required property string label
    required property string iconName
    signal activated()

    SwipeDelegate.onClicked: pane.activated()

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: pane.activated()

    Column {
        anchors.centerIn: parent
        spacing: 2
        TwIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: pane.iconName
            color: "white"
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: pane.label
            color: "white"
            font.pixelSize: 12
            font.weight: Font.Medium
            Accessible.ignored: true
        }
    }
}
