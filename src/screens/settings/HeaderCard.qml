import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaway

// A picture with a caption under it, at the head of a settings screen. The block is a third of
// the window's height high and as wide as its place (at most the window's width), its content
// centred. The picture box is the window's width / 2.6 by its height / 5; the picture covers
// it (cropped) with corners rounded at 10. The caption is 3 units under it, bold, size 20.
Item {
    id: card

    // Relative to the application's data folder (applayout.h), e.g. "assets/images/openconnect.png".
    required property string imagePath
    required property string caption

    readonly property real windowWidth: Window.width > 0 ? Window.width : 400
    readonly property real windowHeight: Window.height > 0 ? Window.height : 700

    implicitWidth: windowWidth
    implicitHeight: windowHeight / 3
    width: parent ? Math.min(parent.width, windowWidth) : implicitWidth
    height: implicitHeight

    Accessible.role: Accessible.Graphic
    Accessible.name: caption

    Column {
        anchors.centerIn: parent
        spacing: 3

        RoundedImage {
            objectName: "headerImage"
            anchors.horizontalCenter: parent.horizontalCenter
            width: card.windowWidth / 2.6
            height: card.windowHeight / 5
            radius: 10
            source: Assets.url(card.imagePath)
        }

        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: card.caption
            font.bold: true
            font.pixelSize: 20
            Accessible.ignored: true
        }
    }
}
