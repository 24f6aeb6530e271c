import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Tessaway

// One profile's settings: server, account and transport rows, edited in place; its logo, or
// while it is marked connected, its live traffic. The back button leaves (the list is written
// then).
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
    readonly property alias chart: chartLoader
    readonly property alias body: body

    ProfileDetailState {
        id: detail
        appState: screen.appState
        profileId: screen.profileId
        routeKey: screen.routeKey === undefined ? 0 : screen.routeKey
        connectionStatus: screen.connectionStatus
        onMessage: function (text) { messageBar.show(text) }
    }

    function edit(key, title) {
        editDialog.edit(key, title, detail.editText(key), detail.hint(key), key === "password")
    }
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
                    onClicked: screen.appState.routeObserver.navigator.pop()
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
                    // The connection's line, as on the profile's row.
                    Label {
                        objectName: "statusLine"
                        Layout.fillWidth: true
                        leftPadding: 16
                        visible: text !== ""
                        text: detail.statusLine
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        elide: Label.ElideRight
                        opacity: 0.8
                        Accessible.role: Accessible.StaticText
                        Accessible.name: "Connection"
                        Accessible.description: text
                    }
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
                    tapAction: function () { certificateDialog.open() }
                }
                SettingsRow {
                    iconName: "group"; title: "Group"; value: screen.valueOf("group")
                    tapAction: function () { screen.edit("group", "Group") }
                }
                SettingsRow {
                    iconName: "pin"; title: "OTP"
                    switchOn: detail.values.otp === true
                    switchAction: function (on) { detail.setFlag("otp", on) }
                }
            }

            SettingsSection {
                width: parent.width
                title: "MISC"
                SettingsRow {
                    iconName: "speed"; title: "DTLS"
                    switchOn: detail.values.dtls !== false
                    switchAction: function (on) { detail.setFlag("dtls", on) }
                }
                SettingsRow {
                    iconName: "gpp_maybe"; title: "Insecure Skip Verify"
                    switchOn: detail.values.insecureSkipVerify === true
                    switchAction: function (on) { detail.setFlag("insecureSkipVerify", on) }
                }
                SettingsRow {
                    iconName: "settings_ethernet"; title: "Cisco Compat"
                    switchOn: detail.values.ciscoCompat !== false
                    switchAction: function (on) { detail.setFlag("ciscoCompat", on) }
                }
            }
        }
    }

    EditValueDialog {
        id: editDialog
        parent: Overlay.overlay
        onFinished: function (key, text) { detail.finishEdit(key, text) }
    }

    // The desktop's own file dialog (portal or native where there is one).
    FileDialog {
        id: certificateDialog
        title: "User Cert"
        fileMode: FileDialog.OpenFile
        nameFilters: ["PKCS #12 (*.p12)", "PKCS #12 (*.pfx)"]
        onAccepted: detail.importCertificate(selectedFile)
        onRejected: detail.importCertificate("")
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
