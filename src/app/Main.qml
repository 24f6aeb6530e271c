import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaway

// The root view. Window options (frameless, size, place, fixed size, showing) are applied by the
// desktop integration in C++; this file only renders the state it is given.
ApplicationWindow {
    id: root

    required property AppState appState
    required property Navigator navigator
    required property ConnectionStatus connectionStatus
    required property ThemeController theme
    required property AppLocalizations localization
    required property UserVerification userVerification
    // Whether the desktop shows a tray; null: behave as with one.
    property TrayAvailability trayAvailability: null
    // The settings' "Start at login"; null: no such row.
    property LoginStart loginStart: null

    // The theme drawn now. It follows theme.dark one frame late: the old look is snapshotted
    // first, then cross-faded away over the new one. Set once at start, not bound: a binding
    // would switch the look before the snapshot.
    property bool shownDark
    Component.onCompleted: shownDark = theme.dark

    visible: false
    color: "transparent"
    title: localization.title

    Material.theme: shownDark ? Material.Dark : Material.Light


    Connections {
        target: root.theme
        function onDarkChanged() { root.fadeToTheme() }
    }

    function fadeToTheme() {
        const grabbing = contentItem.parent.grabToImage(function (snapshot) {
            themeFade.source = snapshot.url
            root.shownDark = root.theme.dark
            themeFadeAnimation.restart()
        })
        // Nothing to snapshot (e.g. the window is minimised): switch without the fade.
        if (!grabbing)
            shownDark = theme.dark
    }

    // The home list's rows and actions, and the window's queue of last-error messages: they
    // belong to the window, so a closing message shows on whatever screen is on top.
    ProfileListModel {
        id: profileRows
        appState: root.appState
        connectionStatus: root.connectionStatus
    }
    HomeController {
        id: homeController
        appState: root.appState
        model: profileRows
    }

    // Set once the window has drawn its first frame: what that frame does not show (the home
    // screen's popups) is made then, from the event loop, not before it.
    property bool firstFrameShown: false
    Connections {
        target: root
        enabled: !root.firstFrameShown
        function onFrameSwapped() { afterFirstFrame.start() }
    }
    Timer {
        id: afterFirstFrame
        interval: 0
        onTriggered: root.firstFrameShown = true
    }

    // The route generator: which page a named route shows.
    Component { id: homePage; HomeScreen { } }
    // The detail and settings pages are compiled when first shown: the module of the detail
    // page's file dialog (three libraries and a plugin), the settings' rows and dialogs are not
    // needed to draw the home screen.
    property Component profileDetailPage: null
    function detailPageComponent() {
        if (!profileDetailPage)
            profileDetailPage = Qt.createComponent(Qt.resolvedUrl("../screens/ProfileDetailScreen.qml"))
        return profileDetailPage
    }
    property Component settingsPage: null
    function settingsPageComponent() {
        if (!settingsPage)
            settingsPage = Qt.createComponent(Qt.resolvedUrl("../screens/SettingsView.qml"))
        return settingsPage
    }

    // Pushes the page of `route`; the StackView owns (and later destroys) it.
    function pushPage(route, operation) {
        switch (Routes.screenForName(route.hasName ? route.name : undefined)) {
        case Routes.Settings:
            return stack.push(settingsPageComponent(), { appState: appState }, operation)
        case Routes.ProfileDetail:
            return stack.push(detailPageComponent(),
                              { appState: appState, connectionStatus: connectionStatus,
                                profileId: route.argument, routeKey: route.key },
                              operation)
        default:
            return stack.push(homePage, { appState: appState, controller: homeController,
                                          popupsWanted: Qt.binding(function () { return root.firstFrameShown }) },
                              operation)
        }
    }

    // Mirrors the navigator's page routes (dialog routes are drawn by their own popups): keeps
    // the pages both stacks share from the bottom, pops the rest, pushes the new ones.
    function syncPages() {
        const pages = []
        for (let i = 0; i < navigator.depth; ++i) {
            const route = navigator.routeMap(i)
            if (route.kind === Navigator.Page)
                pages.push(route)
        }
        let shared = 0
        while (shared < pageKeys.length && shared < pages.length && pageKeys[shared] === pages[shared].key)
            ++shared
        if (shared < stack.depth)
            shared === 0 ? stack.clear() : stack.pop(stack.get(shared - 1, StackView.DontLoad))
        const keys = pageKeys.slice(0, shared)
        for (let j = shared; j < pages.length; ++j) {
            pushPage(pages[j], stack.depth === 0 ? StackView.Immediate : StackView.PushTransition)
            keys.push(pages[j].key)
        }
        pageKeys = keys
    }

    // The navigator keys of the pages on the StackView, bottom first.
    property var pageKeys: []

    // Said once, at the top of the window, when the desktop shows no tray.
    Rectangle {
        id: noTrayLine
        objectName: "noTrayNotice"
        readonly property string text: root.trayAvailability ? root.trayAvailability.notice : ""
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: visible ? Math.max(noTrayLabel.implicitHeight + 12, noTrayDismiss.implicitHeight) : 0
        visible: text !== ""
        color: root.shownDark ? "#3A3320" : "#FFF4D6"
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text

        Label {
            id: noTrayLabel
            anchors.left: parent.left
            anchors.right: noTrayDismiss.left
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            text: noTrayLine.text
            wrapMode: Text.Wrap
            font.pixelSize: 13
            Accessible.ignored: true
        }
        TwToolButton {
            id: noTrayDismiss
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            name: "Dismiss"
            iconName: "close"
            onClicked: root.trayAvailability.dismissNotice()
        }
    }

    StackView {
        id: stack
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        // The bar of a change not saved stays: the pages end above it, so it hides none of them.
        anchors.bottomMargin: saveProblemBar.visible ? saveProblemBar.height : 0
        anchors.top: noTrayLine.bottom
        Component.onCompleted: root.syncPages()
    }

    Connections {
        target: root.navigator
        function onDepthChanged() { root.syncPages() }
    }

    // The last error of a profile, shown for a while at the bottom, above every page.
    MessageBar {
        id: windowMessageBar
        objectName: "windowMessageBar"
        text: homeController.message
    }

    // A change that could not be saved, said for as long as it is not (above the last error).
    MessageBar {
        id: saveProblemBar
        objectName: "saveProblemBar"
        anchors.bottom: windowMessageBar.visible ? windowMessageBar.top : parent.bottom
        text: root.appState.saveProblem
        // It stays while the change is unsaved: light on a dark page, so it does not pass for
        // part of the page.
        color: root.shownDark ? "#e0e0e0" : "#323232"
        textColor: root.shownDark ? "#212121" : "white"
    }

    // The previous theme's snapshot, above everything (popups included) while it fades out.
    Image {
        id: themeFade
        parent: Overlay.overlay
        anchors.fill: parent
        z: 1000000
        visible: opacity > 0
        opacity: 0

        NumberAnimation {
            id: themeFadeAnimation
            target: themeFade
            property: "opacity"
            from: 1
            to: 0
            duration: 200
            easing.type: Easing.Linear
        }
    }
}
