import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A short message across the bottom of a screen, shown while `text` is not empty.
Rectangle {
    id: bar

    property string text: ""
    property color textColor: "white"

    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    height: label.implicitHeight + 28
    color: "#323232"
    visible: text !== ""
    z: 10
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    Label {
        id: label
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        verticalAlignment: Text.AlignVCenter
        text: bar.text
        color: bar.textColor
        wrapMode: Text.Wrap
        Accessible.ignored: true
    }
}
