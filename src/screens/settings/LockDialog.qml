import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessaway

// The privacy lock's passcode screen: a title, four digit indicators, a short notice line and
// a keypad (0-9, "Delete digit", and in unlock mode "Verify with system authentication"). After
// too many wrong entries the notice line counts down the wait and the keys are disabled.
// Digits typed on the keyboard work too. It is drawn for a PrivacyLock, which decides when it
// opens and closes and what an entry does; dismissing it (Escape, a click outside) only
// closes it. Screen readers meet it as a dialog named after its title; a notice is an alert,
// announced as it appears.
Dialog {
    id: dialog

    required property PrivacyLock lock
    readonly property PasscodePad pad: lock.pad

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // A dark scrim in both themes (the dark theme's own lightens the page).
    Overlay.modal: Rectangle { color: "#80000000" }
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 20
    width: 300
    // The title names the dialog for screen readers; the title label below draws it.
    title: pad.title
    header: Item { }

    Connections {
        target: dialog.lock
        function onOpenDialog() { dialog.open() }
        function onCloseDialog() { dialog.close() }
    }
    onOpened: lock.dialogOpened()
    onClosed: lock.dialogClosed()

    component Key: TwButton {
        // No entries while the wait after too many wrong ones runs.
        enabled: !dialog.pad.waiting
        flat: true
        focusPolicy: Qt.TabFocus
        font.pixelSize: 22
        Layout.preferredWidth: 72
        Layout.preferredHeight: 60
    }

    component IconKey: TwToolButton {
        focusPolicy: Qt.TabFocus
        Layout.preferredWidth: 72
        Layout.preferredHeight: 60
        Layout.alignment: Qt.AlignCenter
    }

    // Its ids are wanted at once: the keypad is shown as soon as the dialog opens.
    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        focus: true
        spacing: 12
        Keys.onPressed: (event) => { event.accepted = dialog.pad.pressKey(event.key) }

        Label {
            objectName: "lockTitle"
            Layout.alignment: Qt.AlignHCenter
            text: dialog.pad.title
            font.pixelSize: 20
            font.bold: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Row {
            Layout.alignment: Qt.AlignHCenter
            spacing: 16
            Accessible.role: Accessible.Indicator
            Accessible.name: dialog.pad.filled + " of " + dialog.pad.length + " digits entered"

            Repeater {
                model: dialog.pad.length
                Rectangle {
                    required property int index
                    width: 14
                    height: 14
                    radius: 7
                    border.width: 2
                    border.color: dialog.Material.accentColor
                    color: index < dialog.pad.filled ? dialog.Material.accentColor : "transparent"
                }
            }
        }

        // Its place is kept while there is no notice; the notice itself shows only with a text,
        // so that each one appears as an alert.
        Item {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredHeight: 20
            Layout.preferredWidth: notice.implicitWidth
            Layout.maximumWidth: dialog.availableWidth
            // The alert is an item of its own: Qt 6.4 gives every text item the static text role.
            Item {
                anchors.fill: parent
                visible: notice.text !== ""
                Accessible.role: Accessible.AlertMessage
                Accessible.name: notice.text
                Label {
                    id: notice
                    objectName: "lockNotice"
                    anchors.fill: parent
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignHCenter
                    text: dialog.pad.notice
                    color: dialog.Material.color(Material.Red)
                    Accessible.ignored: true
                }
            }
        }

        GridLayout {
            Layout.alignment: Qt.AlignHCenter
            columns: 3
            rowSpacing: 4
            columnSpacing: 8

            Repeater {
                model: 9
                Key {
                    required property int index
                    text: String(index + 1)
                    onClicked: dialog.pad.enterDigit(index + 1)
                }
            }
            IconKey {
                objectName: "verifyKey"
                name: "Verify with system authentication"
                iconName: "fingerprint"
                visible: dialog.pad.unlockMode
                onClicked: dialog.lock.verify()
            }
            Item {
                visible: !dialog.pad.unlockMode
                Layout.preferredWidth: 72
                Layout.preferredHeight: 60
            }
            Key {
                text: "0"
                onClicked: dialog.pad.enterDigit(0)
            }
            IconKey {
                enabled: !dialog.pad.waiting
                opacity: enabled ? 1 : 0.38
                name: "Delete digit"
                iconName: "backspace"
                onClicked: dialog.pad.deleteDigit()
            }
        }
    }
}
