import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Corvane

// The main action of a screen: a full-width red button that glows while
// focused. While loading it shows a spinner and ignores presses.
FocusScope {
    id: root

    property string text
    property bool loading: false
    readonly property bool focused: activeFocus
    readonly property bool interactive: enabled && !loading

    signal clicked()

    implicitWidth: 320
    implicitHeight: Theme.tvButtonHeight
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: root._press()

    function _press() {
        if (root.interactive)
            root.clicked()
    }

    FocusGlow {
        anchors.fill: face
        radius: face.radius
        color: Theme.tvButtonGlow
        blur: 12
        spread: 2
        shown: root.focused
    }

    Rectangle {
        id: face
        anchors.fill: parent
        radius: Theme.radius
        color: root.focused ? Theme.accentBright : Theme.accent
        opacity: root.enabled ? 1 : 0.5
        border.width: root.focused ? 2 : 0
        border.color: Theme.textPrimary
        Behavior on color {
            ColorAnimation {
                duration: Theme.tvControlMs
            }
        }

        // Pressed with the mouse: a little darker.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "black"
            opacity: mouse.pressed && root.interactive ? 0.15 : 0
        }
    }

    Label {
        anchors.centerIn: parent
        width: parent.width - 32
        visible: !root.loading
        textFormat: Text.PlainText
        text: root.text
        color: Theme.textPrimary
        font.pixelSize: 16
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
    }

    BusyIndicator {
        objectName: "spinner"
        anchors.centerIn: parent
        width: 24
        height: 24
        padding: 0
        visible: root.loading
        running: root.loading
        Material.accent: Theme.textPrimary
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: root.enabled
        cursorShape: root.interactive ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root._press()
    }

    // Key-down only, so holding a key does not press again.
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
