import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Tessaway

// One profile's settings: server, account and transport rows, edited in place; its logo, or
// while it is marked connected, its live traffic. Every confirmed edit is written at once; the
// back button, Escape or Alt+Left leaves (the list is written then too).
Page {
    id: screen

    property var appState
    // The route's argument: the id of the profile to show (undefined when the route has none).
    property var profileId
    property var routeKey
    // The window's connection state (null when shown on its own: the AppState alone tells).
    property ConnectionStatus connectionStatus: null

    readonly property alias detail: detail
    readonly property alias editDialog: editDialog
    readonly property alias certificateDialog: certificateDialog
    readonly property alias certificateRowDialog: certificateRowDialog
    readonly property alias tokenRowDialog: tokenRowDialog
    readonly property alias protocolMenu: protocolMenu
    readonly property alias chart: chartLoader
    readonly property alias body: body
    // The profile's values by member name (a map: the rows read the flags from it).
    readonly property var values: detail.values

    ProfileDetailState {
        id: detail
        appState: screen.appState
        profileId: screen.profileId
        // A 64-bit integer, which Qt 6.4's linter has no type for.
        routeKey: screen.routeKey === undefined ? 0 : screen.routeKey // qmllint disable type
        connectionStatus: screen.connectionStatus
        onMessage: function (text) { messageBar.show(text) }
    }

    function edit(key, title) {
        editDialog.edit(key, title, detail.editText(key), detail.hint(key), key === "password" || key === "token")
    }
    // The protocol menu opens beside the row, below it where it fits and above it otherwise,
    // so that no entry lies under the click (or the second click of a double click).
    function openProtocolMenu(row) {
        const bottom = row.mapToItem(null, 0, row.height).y
        const fitsBelow = bottom + protocolMenu.implicitHeight + protocolMenu.bottomMargin <= Window.height
        protocolMenu.popup(row, (row.width - protocolMenu.width) / 2, fitsBelow ? row.height : -protocolMenu.implicitHeight)
    }
    function goBack() { screen.appState.routeObserver.navigator.pop() }
    function valueOf(key) {
        const v = detail.values[key]
        return v === undefined || v === null ? "" : v
    }

    header: ToolBar {
        // Room for the connection's line under the name (a failure's reason may take lines).
        implicitHeight: Math.max(48, titleColumn.implicitHeight + 16)
        DragArea {
            anchors.fill: parent
            RowLayout {
                anchors.fill: parent
                spacing: 0
                TwToolButton {
                    name: "Back"
                    iconName: "arrow_back"
                    onClicked: screen.goBack()
                }
                ColumnLayout {
                    id: titleColumn
                    Layout.fillWidth: true
                    spacing: 0
                    Label {
                        Layout.fillWidth: true
                        leftPadding: 16
                        text: detail.found ? detail.name : "Profile not found"
                        font.pixelSize: 20
                        font.weight: Font.Medium
                        elide: Label.ElideRight
                        verticalAlignment: Qt.AlignVCenter
                        Accessible.role: Accessible.Heading
                    }
                    // The connection's line, as on the profile's row; a closing message is
                    // shown whole, however many lines it takes.
                    Label {
                        objectName: "statusLine"
                        Layout.fillWidth: true
                        leftPadding: 16
                        visible: text !== ""
                        text: detail.statusLine
                        font.pixelSize: 13
                        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                        opacity: 0.8
                        Accessible.role: Accessible.StaticText
                        Accessible.name: "Connection"
                        Accessible.description: text
                    }
                }
                TwToolButton {
                    objectName: "copyStatusButton"
                    visible: detail.statusLine !== ""
                    name: "Copy message"
                    iconName: "content_copy"
                    onClicked: Clipboard.copy(detail.statusLine)
                }
                TwButton {
                    objectName: "disconnectButton"
                    visible: detail.canDisconnect
                    text: "Disconnect"
                    flat: true
                    onClicked: detail.disconnect()
                }
            }
        }
    }

    // Escape or Alt+Left goes back, as the back button does (open dialogs take their own keys
    // first: they hold the focus).
    focus: true
    Keys.onEscapePressed: screen.goBack()
    Keys.onPressed: function (event) {
        if (event.key === Qt.Key_Left && event.modifiers === Qt.AltModifier) {
            event.accepted = true
            screen.goBack()
        } else if (event.key === Qt.Key_Back) {
            event.accepted = true
            screen.goBack()
        }
    }

    // The row that takes the keyboard focus is scrolled into view.
    Connections {
        target: screen.Window
        function onActiveFocusItemChanged() { body.reveal(screen.Window.activeFocusItem) }
    }

    Label {
        anchors.centerIn: parent
        visible: !detail.found
        text: "Profile not found"
    }

    Flickable {
        id: body
        anchors.fill: parent
        anchors.margins: 10
        visible: detail.found
        contentHeight: content.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { }

        // Scrolls the least that shows all of `item` when it lies in the body.
        function reveal(item) {
            let inside = item
            while (inside && inside !== content)
                inside = inside.parent
            if (!inside)
                return
            const top = item.mapToItem(content, 0, 0).y
            const bottom = Math.min(top + item.height, contentHeight)
            if (top < contentY)
                contentY = Math.max(0, top)
            else if (bottom > contentY + height)
                contentY = Math.min(bottom - height, Math.max(0, contentHeight - height))
        }

        Column {
            id: content
            width: body.width
            spacing: 0

            Loader {
                width: parent.width
                active: detail.found && !detail.connected
                visible: active
                sourceComponent: HeaderCard {
                    imagePath: detail.logoPath
                    caption: detail.typeName
                }
            }
            // The chart is loaded only when a connected profile first needs it.
            Loader {
                id: chartLoader
                width: parent.width
                active: detail.found && detail.connected
                visible: active
                function load() { if (active) setSource("TrafficChartBlock.qml", { detail: detail }) }
                onActiveChanged: load()
                Component.onCompleted: load()
            }

            SettingsSection {
                width: parent.width
                title: "Server"
                SettingsRow {
                    iconName: "badge"; title: "Name"; value: screen.valueOf("name")
                    tapAction: function () { screen.edit("name", "Name") }
                }
                SettingsRow {
                    iconName: "dns"; title: "Gateway"; value: screen.valueOf("gateway")
                    tapAction: function () { screen.edit("gateway", "Gateway") }
                }
                SettingsRow {
                    id: protocolRow
                    iconName: "lan"; title: "Protocol"; value: screen.valueOf("protocol")
                    tapAction: function () { screen.openProtocolMenu(protocolRow) }
                }
                SettingsRow {
                    iconName: "verified_user"; title: "Server Cert"; value: screen.valueOf("serverCert")
                    tapAction: function () { screen.edit("serverCert", "Server Cert") }
                }
                SettingsRow {
                    iconName: "workspace_premium"; title: "CA Cert"; value: screen.valueOf("caCert")
                    tapAction: function () { screen.edit("caCert", "CA Cert") }
                }
            }

            SettingsSection {
                width: parent.width
                title: "Account"
                SettingsRow {
                    iconName: "person"; title: "Username"; value: screen.valueOf("username")
                    tapAction: function () { screen.edit("username", "Username") }
                }
                SettingsRow {
                    iconName: "password"; title: "Password"; value: screen.valueOf("password")
                    describeValue: false
                    tapAction: function () { screen.edit("password", "Password") }
                }
                SettingsRow {
                    iconName: "card_membership"; title: "User Cert"; value: screen.valueOf("userCert")
                    valueMaximumLineCount: 1
                    tapAction: function () { certificateRowDialog.open() }
                }
                SettingsRow {
                    iconName: "group"; title: "Group"; value: screen.valueOf("group")
                    tapAction: function () { screen.edit("group", "Group") }
                }
                SettingsRow {
                    iconName: "pin"; title: "OTP"
                    switchOn: screen.values.otp === true
                    switchAction: function (on) { detail.setFlag("otp", on) }
                }
                SettingsRow {
                    iconName: "key"; title: "Token"; value: screen.valueOf("token")
                    tapAction: function () {
                        if (screen.valueOf("token") === "") screen.edit("token", "Token")
                        else tokenRowDialog.open()
                    }
                }
            }

            SettingsSection {
                width: parent.width
                title: "MISC"
                SettingsRow {
                    iconName: "speed"; title: "DTLS"
                    switchOn: screen.values.dtls !== false
                    switchAction: function (on) { detail.setFlag("dtls", on) }
                }
                SettingsRow {
                    iconName: "gpp_maybe"; title: "Insecure Skip Verify"
                    switchOn: screen.values.insecureSkipVerify === true
                    switchAction: function (on) { detail.setFlag("insecureSkipVerify", on) }
                }
                SettingsRow {
                    iconName: "settings_ethernet"; title: "Cisco Compat"
                    switchOn: screen.values.ciscoCompat !== false
                    switchAction: function (on) { detail.setFlag("ciscoCompat", on) }
                }
            }
        }
    }

    EditValueDialog {
        id: editDialog
        parent: Overlay.overlay
        problem: detail.valueProblem(key, text)
        onFinished: function (key, text) { detail.finishEdit(key, text) }
    }

    // The desktop's own file dialog (portal or native where there is one).
    FileDialog {
        id: certificateDialog
        title: "User Cert"
        fileMode: FileDialog.OpenFile
        nameFilters: ["PKCS #12 (*.p12 *.pfx)"]
        onAccepted: detail.importCertificate(selectedFile)
        // Cancel keeps the certificate already imported: removing it is the row dialog's own
        // button.
    }

    // The User Cert row's choices: pick a file, or remove the imported certificate.
    Dialog {
        id: certificateRowDialog
        parent: Overlay.overlay
        modal: true
        Overlay.modal: Rectangle { color: "#80000000" }
        anchors.centerIn: Overlay.overlay
        width: Math.min(parent ? parent.width - 32 : 340, 340)
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        title: "User Cert"
        focus: true
        onOpened: chooseButton.forceActiveFocus()

        Label {
            width: parent.width
            text: screen.valueOf("userCert") !== "" ? screen.valueOf("userCert") : "No certificate"
            wrapMode: Text.Wrap
        }

        // Stacked at the end: the three side by side do not fit the dialog's width.
        footer: ColumnLayout {
            spacing: 0
            TwButton {
                id: chooseButton
                Layout.alignment: Qt.AlignRight
                Layout.rightMargin: 8
                text: "CHOOSE FILE"
                flat: true
                onClicked: { certificateRowDialog.close(); certificateDialog.open() }
            }
            TwButton {
                objectName: "removeCertificate"
                Layout.alignment: Qt.AlignRight
                Layout.rightMargin: 8
                text: "REMOVE CERTIFICATE"
                flat: true
                enabled: screen.valueOf("userCert") !== ""
                onClicked: { detail.removeCertificate(); certificateRowDialog.close() }
            }
            TwButton {
                Layout.alignment: Qt.AlignRight
                Layout.rightMargin: 8
                text: "CANCEL"
                flat: true
                onClicked: certificateRowDialog.close()
            }
        }
    }

    // The protocols this machine speaks; the profile's own is checked.
    Menu {
        id: protocolMenu
        // Wide enough for the library's longest names ("Palo Alto Networks GlobalProtect").
        width: Math.min(screen.width - 32, 340)
        // One choice: the chosen entry stays checked when picked again.
        ButtonGroup { id: protocolChoice; exclusive: true }
        Repeater {
            model: detail.protocols
            TwMenuItem {
                required property var modelData
                text: modelData.prettyName
                ButtonGroup.group: protocolChoice
                checkable: true
                checked: modelData.chosen
                onTriggered: detail.setProtocol(modelData.name)
            }
        }
    }

    // The Token row's choices once a secret is stored: replace it, or remove it.
    Dialog {
        id: tokenRowDialog
        parent: Overlay.overlay
        modal: true
        Overlay.modal: Rectangle { color: "#80000000" }
        anchors.centerIn: Overlay.overlay
        width: Math.min(parent ? parent.width - 32 : 340, 340)
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        title: "Token"
        focus: true
        onOpened: replaceTokenButton.forceActiveFocus()

        Label {
            width: parent.width
            text: "A token secret is saved. Codes are computed from it at each login."
            wrapMode: Text.Wrap
        }

        footer: ColumnLayout {
            spacing: 0
            TwButton {
                id: replaceTokenButton
                Layout.alignment: Qt.AlignRight
                Layout.rightMargin: 8
                text: "NEW SECRET"
                flat: true
                onClicked: { tokenRowDialog.close(); screen.edit("token", "Token") }
            }
            TwButton {
                objectName: "removeToken"
                Layout.alignment: Qt.AlignRight
                Layout.rightMargin: 8
                text: "REMOVE TOKEN"
                flat: true
                onClicked: { detail.removeToken(); tokenRowDialog.close() }
            }
            TwButton {
                Layout.alignment: Qt.AlignRight
                Layout.rightMargin: 8
                text: "CANCEL"
                flat: true
                onClicked: tokenRowDialog.close()
            }
        }
    }

    // A short message at the bottom (a certificate file that was refused).
    MessageBar {
        id: messageBar
        function show(message) {
            text = message
            hideTimer.restart()
        }
        Timer { id: hideTimer; interval: 4000; onTriggered: messageBar.text = "" }
    }
}
