import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Stands in for the settings view until it is built.
Page {
    property var appState

    title: "SettingsView"

    Label {
        anchors.centerIn: parent
        text: "SettingsView"
    }
}
