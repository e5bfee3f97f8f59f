import QtQuick
import QtQuick.Controls
import Corvane

// A text field that a remote can use: arrow keys land on its frame, Select or
// Enter starts typing. The text input itself is never an arrow-key stop.
FocusScope {
    id: root

    property alias text: input.text
    property alias placeholderText: input.placeholderText
    property alias inputMethodHints: input.inputMethodHints
    property alias maximumLength: input.maximumLength
    property alias echoMode: input.echoMode
    property alias validator: input.validator
    property alias horizontalAlignment: input.horizontalAlignment
    property alias font: input.font
    // The text input, for owners that need more of it.
    readonly property alias input: input
    property bool autofocus: false
    readonly property bool focused: activeFocus
    readonly property bool editing: input.activeFocus

    // The submit key of the keyboard while typing.
    signal submitted()

    implicitWidth: 320
    implicitHeight: 56
    focus: autofocus
    activeFocusOnTab: true
    Accessible.role: Accessible.EditableText
    Accessible.name: input.placeholderText

    function _activate() {
        input.forceActiveFocus(Qt.OtherFocusReason)
    }

    // A focus scope remembers its focused child: without this, the next
    // arrow move onto the field would land inside the text (Left and Right
    // moving the caret, Enter submitting). A window that merely lost the
    // system focus keeps it, so typing goes on after switching back.
    onActiveFocusChanged: {
        if (!activeFocus && input.focus && Window.active)
            input.focus = false
    }

    FocusGlow {
        anchors.fill: frame
        radius: frame.radius
        color: Theme.tvGlow
        blur: 10
        spread: 1
        shown: root.focused && root.enabled
    }

    Rectangle {
        id: frame
        anchors.fill: parent
        radius: Theme.radius
        color: Theme.fieldFill
        opacity: root.enabled ? 1 : 0.5
        border.width: root.enabled && root.focused ? 2 : 0
        border.color: Theme.accent
        Behavior on border.width {
            NumberAnimation {
                duration: Theme.tvControlMs
            }
        }
    }

    // Taps on the padding around the text start typing too.
    MouseArea {
        anchors.fill: parent
        enabled: root.enabled
        cursorShape: Qt.IBeamCursor
        onClicked: root._activate()
    }

    TextField {
        id: input
        anchors.fill: parent
        leftPadding: 16
        rightPadding: 16
        topPadding: 0
        bottomPadding: 0
        verticalAlignment: TextInput.AlignVCenter
        activeFocusOnTab: false
        enabled: root.enabled
        Accessible.name: placeholderText
        color: Theme.textPrimary
        placeholderTextColor: Theme.textMuted
        selectionColor: Theme.accent
        selectedTextColor: Theme.textPrimary
        font.pixelSize: 16
        background: null
        onAccepted: root.submitted()
    }

    Keys.onPressed: event => {
        if (event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Select || event.key === Qt.Key_Enter || event.key === Qt.Key_Return) {
            root._activate()
            event.accepted = true
        }
    }
}
