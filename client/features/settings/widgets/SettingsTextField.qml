import QtQuick
import QtQuick.Controls
import Corvane

// A filled dark single-line input with a hint, a red frame while it has focus.
TextField {
    id: field

    implicitHeight: 48
    leftPadding: 14
    rightPadding: 14
    font.family: Theme.fontFamily
    font.pixelSize: 15
    color: Theme.textPrimary
    placeholderTextColor: Theme.textMuted
    selectionColor: Theme.accent
    selectedTextColor: Theme.textPrimary
    verticalAlignment: TextInput.AlignVCenter
    background: Rectangle {
        radius: Theme.radius
        color: Theme.fieldFill
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Theme.accent : Theme.outline
    }
    Accessible.name: placeholderText
}
