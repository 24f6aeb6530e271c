import QtQuick
import QtQuick.Controls.Material

// Stands in for the home screen until it is built.
Page {
    property var appState

    title: "HomeScreen"

    Label {
        anchors.centerIn: parent
        text: "HomeScreen"
    }
}
