import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A group of SettingsRows: an optional bold title, then a box with rounded corners holding the
// rows one under the other (no scrolling, no inner margin) with a divider between each two,
// then 20 units of space. The rows are the section's children:
//
//     SettingsSection {
//         title: "Server"
//         SettingsRow { iconName: "dns"; title: "Host"; value: host }
//     }
Column {
    id: section

    // "" draws no title: the section starts with its box.
    property string title: ""
    // The box's fill; transparent is a colour like any other. Unset: the theme's card colour.
    property color color: Material.theme === Material.Dark ? "#FF3A3A3A" : "#FFF2F2F2"

    default property alias rows: rowColumn.data

    bottomPadding: 20

    Accessible.role: Accessible.Grouping
    Accessible.name: title

    Label {
        objectName: "sectionTitle"
        visible: section.title !== ""
        text: section.title
        font.bold: true
        font.pixelSize: 25
        bottomPadding: 5
        Accessible.ignored: true
    }

    Rectangle {
        id: box
        objectName: "sectionBox"

        width: section.width
        height: rowColumn.height
        radius: 15
        color: section.color

        Column {
            id: rowColumn
            width: parent.width
            // Every row takes the box's width.
            onChildrenChanged: {
                for (let i = 0; i < children.length; ++i)
                    children[i].width = Qt.binding(function () { return rowColumn.width })
            }
        }

        // Dividers, each at the top of every row but the first.
        Repeater {
            model: Math.max(0, rowColumn.children.length - 1)
            Rectangle {
                required property int index
                x: 0
                y: rowColumn.children[index + 1] ? rowColumn.children[index + 1].y : 0
                width: box.width
                height: 1
                color: section.Material.dividerColor
            }
        }
    }
}
