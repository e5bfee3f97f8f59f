import QtQuick
import QtQuick.Controls
import Corvane

// The banners' small controls: a red pill with a label, or a round cross.
// Keyboard: Tab reaches them, Enter/Space/Select press them.
FocusScope {
    id: root

    property string text
    property bool cross: false

    signal clicked()

    implicitWidth: cross ? 32 : label.implicitWidth + 28
    implicitHeight: cross ? 32 : 34
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: cross ? "Закрыть" : text
    Accessible.onPressAction: root.clicked()

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.cross ? (root.activeFocus ? Theme.focusFill : "transparent")
                          : (root.activeFocus ? Theme.accentBright : Theme.accent)
        border.width: root.activeFocus ? 2 : 0
        border.color: Theme.raisedFocusOutline
    }

    Label {
        id: label
        anchors.centerIn: parent
        textFormat: Text.PlainText
        text: root.cross ? "close" : root.text
        font.family: root.cross ? Theme.iconFont : Theme.fontFamily
        font.pixelSize: root.cross ? 18 : 13
        font.weight: root.cross ? Font.Normal : Font.DemiBold
        color: root.cross ? Theme.textSecondary : Theme.textPrimary
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }

    Keys.onPressed: event => {
        if (event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Select || event.key === Qt.Key_Enter || event.key === Qt.Key_Return
                || event.key === Qt.Key_Space) {
            root.clicked()
            event.accepted = true
        }
    }
}
