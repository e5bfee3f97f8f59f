import QtQuick
import QtQuick.Controls
import Corvane

// A quiet text action ("Отмена", "Изменить"); grey at rest, white on a dark
// chip while focused. Disabled (enabled: false) when there is nothing to do.
FocusScope {
    id: root

    property string text
    readonly property bool focused: activeFocus

    signal clicked()

    implicitWidth: label.implicitWidth + 24
    implicitHeight: 36
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: root._press()

    function _press() {
        if (root.enabled)
            root.clicked()
    }

    Rectangle {
        anchors.fill: parent
        radius: Theme.radiusSmall
        color: root.focused ? Theme.focusFill : "transparent"
        Behavior on color {
            ColorAnimation {
                duration: Theme.tvControlMs
            }
        }
    }

    Label {
        id: label
        anchors.centerIn: parent
        textFormat: Text.PlainText
        text: root.text
        font.pixelSize: 13
        color: root.focused ? Theme.textPrimary : Theme.tvTextButtonIdle
        opacity: root.enabled ? 1 : 0.4
    }

    MouseArea {
        anchors.fill: parent
        enabled: root.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: root._press()
    }

    Keys.onPressed: event => {
        if (event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Select || event.key === Qt.Key_Enter || event.key === Qt.Key_Return
                || event.key === Qt.Key_Space) {
            root._press()
            event.accepted = true
        }
    }
}
