import QtQuick
import QtQuick.Layouts
import Corvane

// The header of an expandable tile of the exclusions editor: an icon in a
// rounded square, a title and a subtitle, a trailing control and a chevron.
// Opens and closes at once (no animation).
Item {
    id: root

    property string icon
    property string title
    property string subtitle
    property bool expanded: false
    property bool marked: false
    property string markText
    default property alias trailing: trailingHolder.data

    signal toggled()

    implicitHeight: 62
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: title + ", " + subtitle + (marked ? ", " + markText : "")
    Accessible.onPressAction: root.toggled()

    Rectangle {
        anchors.fill: parent
        anchors.margins: 2
        radius: Theme.radiusSmall
        color: mouse.pressed ? Theme.rowPressed : mouse.containsMouse ? Theme.rowHover : "transparent"
        border.width: root.activeFocus ? 2 : 0
        border.color: Theme.keyFocusRing
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.toggled()
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 8
        spacing: 12
        Rectangle {
            Layout.preferredWidth: 36
            Layout.preferredHeight: 36
            radius: 10
            color: Theme.accentTint
            Text {
                anchors.centerIn: parent
                textFormat: Text.PlainText
                text: root.icon
                font.family: Theme.iconFont
                font.pixelSize: 20
                color: Theme.accent
            }
            // A group that is only partly excluded.
            Rectangle {
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: -3
                width: 10
                height: 10
                radius: 5
                visible: root.marked
                color: Theme.partialGroup
                border.width: 2
                border.color: Theme.card
            }
        }
        Column {
            Layout.fillWidth: true
            spacing: 2
            Text {
                width: parent.width
                textFormat: Text.PlainText
                text: root.title
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Theme.textPrimary
                elide: Text.ElideRight
            }
            Text {
                width: parent.width
                textFormat: Text.PlainText
                text: root.subtitle + (root.marked ? " · " + root.markText : "")
                font.family: Theme.fontFamily
                font.pixelSize: 12
                color: root.marked ? Theme.partialGroup : Theme.textMuted
                elide: Text.ElideRight
            }
        }
        Item {
            id: trailingHolder
            Layout.preferredWidth: childrenRect.width
            Layout.preferredHeight: childrenRect.height
        }
        Text {
            textFormat: Text.PlainText
            text: root.expanded ? "expand_less" : "expand_more"
            font.family: Theme.iconFont
            font.pixelSize: 22
            color: Theme.textMuted
        }
    }
    Keys.onPressed: event => {
        if (!event.isAutoRepeat && (event.key === Qt.Key_Select || event.key === Qt.Key_Enter
                                    || event.key === Qt.Key_Return)) {
            event.accepted = true
            root.toggled()
        }
    }
}
