import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaway

// The settings screen: the home screen's drawer, and the page of the route "/settings". It
// keeps no state: the rows show the AppState and call its operations; the privacy lock's
// behaviour lives in PrivacyLock.
Page {
    id: view

    property var appState
    // The desktop's user verification (start(), cancel(), verified()); none: unavailable.
    // The window (Main.qml) declares these; the linter knows it only as an ApplicationWindow.
    property QtObject verifier: ApplicationWindow.window && ApplicationWindow.window.userVerification // qmllint disable type
                                ? ApplicationWindow.window.userVerification : null
    // Whether the desktop shows a tray (available, exitApplication()); none: as with a tray.
    property TrayAvailability tray: ApplicationWindow.window && ApplicationWindow.window.trayAvailability // qmllint disable type
                            ? ApplicationWindow.window.trayAvailability : null

    // "Start at login" (on, available, description, setOn()); none: the row is not shown. The
    // application's LoginStart, or an object with the same members (the QML tests give one).
    property var loginStart: ApplicationWindow.window && ApplicationWindow.window.loginStart // qmllint disable type
                                  ? ApplicationWindow.window.loginStart : null

    title: "Settings"

    header: ToolBar {
        Label {
            anchors.fill: parent
            leftPadding: 16
            text: view.title
            font.pixelSize: 20
            font.bold: true
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }

    PrivacyLock {
        id: privacyLock
        appState: view.appState ? view.appState : null
        verifier: view.verifier
        shown: view.visible
    }

    Flickable {
        id: body
        anchors.fill: parent
        anchors.margins: 10
        contentHeight: content.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { }

        Column {
            id: content
            width: body.width

            HeaderCard {
                imagePath: "assets/images/openconnect.png"
                caption: "brannox"
            }

            SettingsSection {
                width: content.width
                color: "#00000000"

                SettingsRow {
                    objectName: "privacyRow"
                    iconName: "fingerprint"
                    badgeColor: "#FFF44336"
                    badgeRadius: 8
                    title: "Privacy"
                    value: "Lock Tessaway to improve your privacy"
                    tapAction: () => privacyLock.lockNow()
                }
                SettingsRow {
                    objectName: "darkModeRow"
                    iconName: "dark_mode"
                    badgeColor: "#FFF44336"
                    badgeRadius: 8
                    title: "Dark Mode"
                    value: view.appState ? view.appState.themeMode : ""
                    switchOn: view.appState ? view.appState.themeMode === "dark" : false
                    switchAction: (wanted) => view.appState.setThemeModeName(wanted ? "dark" : "light")
                    tapAction: () => followSystem.open()
                }
                // Off and disabled, saying why, while the desktop shows no tray.
                SettingsRow {
                    objectName: "loginStartRow"
                    visible: view.loginStart !== null
                    enabled: view.loginStart !== null && view.loginStart.available
                    iconName: "login"
                    badgeColor: "#FF4CAF50"
                    badgeRadius: 8
                    title: "Start at login"
                    value: view.loginStart ? view.loginStart.description : ""
                    switchOn: view.loginStart ? view.loginStart.on : false
                    switchAction: (wanted) => view.loginStart.setOn(wanted)
                    tapAction: () => view.loginStart.setOn(!view.loginStart.on)
                }
            }

            SettingsSection {
                width: content.width

                SettingsRow {
                    objectName: "aboutRow"
                    iconName: "info_outline"
                    badgeColor: "#FF9C27B0"
                    badgeRadius: 8
                    title: "About"
                    value: "Learn more about 'Tessaway'"
                    tapAction: () => about.open()
                }
            }

            // Without a tray, the tray menu's "Exit" is here.
            SettingsSection {
                width: content.width
                visible: view.tray !== null && !view.tray.available

                SettingsRow {
                    objectName: "exitRow"
                    iconName: "power_settings_new"
                    badgeColor: "#FF607D8B"
                    badgeRadius: 8
                    title: "Exit"
                    value: "End any connection and quit Tessaway"
                    tapAction: () => view.tray.exitApplication()
                }
            }
        }
    }

    LockDialog {
        objectName: "lockDialog"
        lock: privacyLock
    }

    FollowSystemDialog {
        id: followSystem
        objectName: "followSystemDialog"
        onAccepted: view.appState.setThemeModeName("system")
    }

    AboutDialog {
        id: about
        objectName: "aboutDialog"
    }
}
