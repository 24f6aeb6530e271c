import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A text field with a name for screen readers (its label). Enter or Return emits accepted().
TextField {
    required property string name

    selectByMouse: true
    Accessible.name: name
    Accessible.description: placeholderText
}
