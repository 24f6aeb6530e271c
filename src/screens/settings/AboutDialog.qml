import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessaway

// The about box: the application's name, version and copyright line, with "View licences"
// (the third-party components the application ships with and their licences) and "Close".
Dialog {
    id: dialog

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 40 : 420)
    // The licence list takes most of the window's height.
    height: pages.currentIndex === 0 ? implicitHeight : Math.min(520, parent ? parent.height - 40 : 520)
    modal: true
    // A dark scrim in both themes (the dark theme's own lightens the page).
    Overlay.modal: Rectangle { color: "#80000000" }
    title: pages.currentIndex === 0 ? "About Tessaway" : "Licences"

    onAboutToShow: pages.currentIndex = 0

    StackLayout {
        id: pages
        anchors.fill: parent

        ColumnLayout {
            id: about
            spacing: 6

            Label {
                objectName: "aboutName"
                text: "Tessaway"
                font.pixelSize: 24
                font.bold: true
            }
            Label {
                objectName: "aboutVersion"
                text: Qt.application.version
            }
            Label {
                objectName: "aboutLegal"
                Layout.fillWidth: true
                text: "Copyright © 2026 brannox. All rights reserved."
                wrapMode: Text.Wrap
            }
        }

        ListView {
            objectName: "licenceList"
            clip: true
            spacing: 10
            model: ThirdPartyLicences.components
            ScrollBar.vertical: ScrollBar { }
            delegate: Column {
                required property var modelData
                width: ListView.view.width
                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.name
                Accessible.description: modelData.licence

                Label {
                    text: modelData.name
                    font.bold: true
                    Accessible.ignored: true
                }
                Label {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: modelData.licence
                    color: Material.secondaryTextColor
                    Accessible.ignored: true
                }
                Label {
                    width: parent.width
                    text: modelData.notice
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Material.secondaryTextColor
                    Accessible.ignored: true
                }
            }
        }
    }

    footer: DialogButtonBox {
        TwButton {
            text: pages.currentIndex === 0 ? "View licences" : "Back"
            flat: true
            // Qt 6.4's linter does not find the button roles on DialogButtonBox.
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole // qmllint disable type
            onClicked: pages.currentIndex = 1 - pages.currentIndex
        }
        TwButton {
            text: "Close"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
        }
    }
}
