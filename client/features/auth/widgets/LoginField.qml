import QtQuick
import QtQuick.Controls
import Corvane

// The narrow layout's text input: a filled dark box with an icon and a
// label that moves up while the box has focus or text.
FocusScope {
    id: field

    property string label
    property string icon
    property alias text: input.text
    property alias input: input
    property alias maximumLength: input.maximumLength
    property alias inputMethodHints: input.inputMethodHints
    signal accepted()
    signal edited(string text)

    implicitWidth: 320
    implicitHeight: 60
    activeFocusOnTab: true
    Accessible.role: Accessible.EditableText
    Accessible.name: label

    readonly property bool raised: input.activeFocus || input.text.length > 0

    Rectangle {
        anchors.fill: parent
        radius: Theme.radius
        color: Theme.fieldFill
        opacity: field.enabled ? 1 : 0.55
        border.width: input.activeFocus ? 2 : 1
        border.color: input.activeFocus ? Theme.accent : Theme.hairline
        Behavior on border.color {
            ColorAnimation {
                duration: Theme.tvControlMs
            }
        }
    }
    Text {
        id: glyph
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        textFormat: Text.PlainText
        text: field.icon
        font.family: Theme.iconFontOutlined
        font.pixelSize: 22
        color: input.activeFocus ? Theme.accent : Theme.textMuted
        opacity: field.enabled ? 1 : 0.55
    }
    Text {
        font.family: Theme.fontFamily
        id: floating
        x: glyph.x + glyph.width + 12
        y: field.raised ? 9 : (field.height - height) / 2
        textFormat: Text.PlainText
        text: field.label
        font.pixelSize: field.raised ? 12 : 16
        color: input.activeFocus ? Theme.accent : Theme.textMuted
        opacity: field.enabled ? 1 : 0.55
        Behavior on y {
            NumberAnimation {
                duration: Theme.tvControlMs
            }
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: field.enabled
        cursorShape: Qt.IBeamCursor
        onClicked: input.forceActiveFocus(Qt.MouseFocusReason)
    }
    TextInput {
        id: input
        anchors.left: floating.left
        anchors.right: parent.right
        anchors.rightMargin: 16
        y: 27
        height: 24
        focus: true
        enabled: field.enabled
        clip: true
        selectByMouse: true
        color: field.enabled ? Theme.textPrimary : Theme.textSecondary
        selectionColor: Theme.accent
        selectedTextColor: Theme.textPrimary
        font.pixelSize: 16
        verticalAlignment: TextInput.AlignVCenter
        onAccepted: field.accepted()
        onTextEdited: field.edited(text)
        Accessible.role: Accessible.EditableText
        Accessible.name: field.label
    }
}
