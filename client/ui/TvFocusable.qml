import QtQuick
import Corvane

// A tap target around any view. On a television it is also a focus stop:
// arrow keys land on it, it shows a red frame while focused, and Select or
// Enter runs its action. Elsewhere it takes no focus and reacts to taps only.
Item {
    id: root

    default property alias content: body.data
    property real radius: Theme.radius
    readonly property bool focused: Tv.isTv && activeFocus

    signal tapped()

    implicitWidth: body.childrenRect.width
    implicitHeight: body.childrenRect.height
    activeFocusOnTab: Tv.isTv
    Accessible.role: Accessible.Button
    Accessible.onPressAction: root.tapped()

    Rectangle {
        id: fillDecoration
        anchors.fill: parent
        radius: root.radius
        color: root.focused ? Theme.tvFocusableFill : "transparent"
        Behavior on color {
            ColorAnimation {
                duration: Theme.tvFocusableMs
            }
        }
    }

    Item {
        id: body
        anchors.fill: parent
    }

    Rectangle {
        objectName: "tvFocusHighlight"
        anchors.fill: parent
        radius: root.radius
        color: "transparent"
        border.width: 2
        border.color: root.focused ? Theme.accent : "transparent"
        visible: border.color.a > 0
        Behavior on border.color {
            ColorAnimation {
                duration: Theme.tvFocusableMs
            }
        }
    }

    // Taps anywhere in the bounds count, transparent parts included.
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.tapped()
    }

    // Key-down only: a held key does not repeat the action. Game-pad buttons
    // reach the window as Select or Enter through the platform's key mapping.
    Keys.onPressed: event => {
        if (!Tv.isTv || event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Select || event.key === Qt.Key_Enter || event.key === Qt.Key_Return) {
            root.tapped()
            event.accepted = true
        }
    }
}
