import QtQuick
import QtQuick.Controls.Material

// Stands in for the profile detail screen until it is built.
Page {
    property var appState
    // The route's argument: the id of the profile to show (undefined when the route has none).
    property var profileId
    property var routeKey

    title: "ProfileDetailScreen"

    Label {
        anchors.centerIn: parent
        text: "ProfileDetailScreen " + (profileId === undefined ? "" : profileId)
    }
}
