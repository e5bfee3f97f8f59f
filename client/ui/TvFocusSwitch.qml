import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Corvane

// An on/off switch that a remote can flip with Select. It only shows `value`;
// a tap or Select asks the owner to change it through `toggled`.
FocusScope {
    id: root

    property bool value: false
    property color activeColor: Theme.accent
    readonly property bool focused: activeFocus

    // The value the user asks for (the opposite of the one shown).
    signal toggled(bool value)

    implicitWidth: toggle.implicitWidth + 8
    implicitHeight: toggle.implicitHeight
    activeFocusOnTab: true
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: value
    Accessible.onToggleAction: root.toggled(!root.value)
    Accessible.onPressAction: root.toggled(!root.value)

    FocusGlow {
        anchors.fill: parent
        radius: Theme.radiusLarge
        color: Theme.tvGlow
        blur: 8
        spread: 2
        shown: root.focused
    }

    Switch {
        id: toggle
        anchors.centerIn: parent
        // Shows the owner's value; a click asks for a change instead of
        // flipping by itself.
        checkable: false
        checked: root.value
        enabled: root.enabled
        focusPolicy: Qt.NoFocus
        activeFocusOnTab: false
        // The focus and the actions are the wrapper's; a reader that still
        // lands on the switch itself hears the same name.
        Accessible.name: root.Accessible.name
        Material.accent: root.activeColor
        onClicked: root.toggled(!root.value)
    }

    // The keyboard's focus ring; a television shows the glow alone.
    FocusRing {
        shown: root.focused && !Tv.isTv
        targetRadius: height / 2
    }

    Keys.onPressed: event => {
        if (event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Select || event.key === Qt.Key_Enter || event.key === Qt.Key_Return
                || event.key === Qt.Key_Space) {
            root.toggled(!root.value)
            event.accepted = true
        }
    }
}
