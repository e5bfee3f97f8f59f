import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Corvane

// A filled button of the sign-in screens: red for the main action, dark for
// a neutral one. An optional icon sits before or after the label; while
// loading a spinner replaces the content and presses are ignored.
FocusScope {
    id: root

    property string text
    property string icon
    property bool iconAfter: false
    property bool primary: true
    property bool loading: false
    readonly property bool interactive: enabled && !loading

    signal clicked()

    implicitWidth: content.implicitWidth + 40
    implicitHeight: 52
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: root._press()

    function _press() {
        if (root.interactive)
            root.clicked()
    }

    Rectangle {
        id: face
        anchors.fill: parent
        radius: Theme.radius
        color: root.primary ? (root.activeFocus ? Theme.accentBright : Theme.accent) : Theme.cardRaised
        opacity: root.enabled ? 1 : 0.5
        border.width: root.activeFocus ? 2 : (root.primary ? 0 : 1)
        border.color: root.activeFocus ? Theme.keyFocusRing : Theme.hairline

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.textPrimary
            opacity: !root.interactive ? 0 : mouse.pressed ? 0.12 : mouse.containsMouse ? 0.05 : 0
        }
    }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 8
        visible: !root.loading
        layoutDirection: root.iconAfter ? Qt.RightToLeft : Qt.LeftToRight
        Text {
            visible: root.icon !== ""
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.PlainText
            text: root.icon
            font.family: Theme.iconFont
            font.pixelSize: 20
            color: Theme.textPrimary
        }
        Text {
            font.family: Theme.fontFamily
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.PlainText
            text: root.text
            color: Theme.textPrimary
            font.pixelSize: 16
            font.weight: Font.DemiBold
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        width: 26
        height: 26
        padding: 0
        visible: root.loading
        running: root.loading
        Material.accent: Theme.textPrimary
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        enabled: root.enabled
        cursorShape: root.interactive ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root._press()
    }

    Keys.onPressed: event => {
        if (event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
                || event.key === Qt.Key_Select) {
            root._press()
            event.accepted = true
        }
    }
}
