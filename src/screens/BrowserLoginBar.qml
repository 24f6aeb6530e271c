import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessaway

// Across the top of the home screen while a login continues in the user's browser: what to do
// there, and Cancel. Screen readers meet it as an alert (a Pane would be a plain panel).
Item {
    id: bar

    property BrowserLogin login: null

    visible: login !== null && login.waiting
    implicitHeight: pane.implicitHeight
    Accessible.role: Accessible.AlertMessage
    Accessible.name: login ? login.message : ""

    Pane {
        id: pane
        anchors.fill: parent
        padding: 12
        Material.elevation: 2
        Accessible.ignored: true

        RowLayout {
            anchors.fill: parent
            spacing: 12
            TwIcon {
                name: "open_in_browser"
                color: Material.foreground
            }
            Label {
                Layout.fillWidth: true
                text: bar.login ? bar.login.message : ""
                wrapMode: Text.Wrap
                font.pixelSize: 16
                Accessible.ignored: true
            }
            TwButton {
                objectName: "browserLoginCancel"
                text: "Cancel"
                flat: true
                onClicked: bar.login.cancel()
            }
        }
    }
}
