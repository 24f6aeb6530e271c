import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The floor the application is measured against: a bare Material window of the application's
// size with one toolbar and one list, nothing else.
ApplicationWindow {
    required property int rows

    width: 375
    height: 667
    visible: true
    title: "Floor"

    header: ToolBar {
        Label {
            anchors.centerIn: parent
            text: "Floor"
        }
    }

    ListView {
        anchors.fill: parent
        model: rows
        delegate: ItemDelegate {
            width: ListView.view.width
            text: "Profile " + (index + 1)
        }
    }
}
