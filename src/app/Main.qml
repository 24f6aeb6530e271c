import QtQuick
import QtQuick.Controls.Material

ApplicationWindow {
    width: 375
    height: 667
    visible: true
    title: ""
}
