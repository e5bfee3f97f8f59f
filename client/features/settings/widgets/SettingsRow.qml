import QtQuick
import QtQuick.Layouts
import Corvane

// One tappable row of a settings card: an icon, a title with an optional
// subtitle, and a trailing text or icon. A focus stop with a white ring.
Item {
    id: root

    property string icon
    property color iconColor: Theme.textMuted
    property string title
    property color titleColor: Theme.textPrimary
    property string subtitle
    property string trailingText
    property string trailingIcon
    property bool interactive: true
    default property alias extra: extraHolder.data

    signal clicked()

    implicitHeight: Math.max(56, texts.implicitHeight + 20)
    activeFocusOnTab: interactive
    Accessible.role: interactive ? Accessible.Button : Accessible.StaticText
    Accessible.name: title + (subtitle !== "" ? ", " + subtitle : "") + (trailingText !== "" ? ", " + trailingText : "")
    Accessible.onPressAction: if (interactive) root.clicked()

    Rectangle {
        anchors.fill: parent
        anchors.margins: 2
        radius: Theme.radius - 2
        color: mouse.pressed ? Theme.rowPressed : mouse.containsMouse ? Theme.rowHover : "transparent"
        border.width: root.activeFocus ? 2 : 0
        border.color: Theme.keyFocusRing
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: root.interactive
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 14
        Text {
            visible: root.icon !== ""
            textFormat: Text.PlainText
            text: root.icon
            font.family: Theme.iconFont
            font.pixelSize: 22
            color: root.iconColor
        }
        Column {
            id: texts
            Layout.fillWidth: true
            spacing: 2
            Text {
                width: parent.width
                textFormat: Text.PlainText
                text: root.title
                font.family: Theme.fontFamily
                font.pixelSize: 15
                color: root.titleColor
                // A narrow window wraps the row's title; the row grows.
                wrapMode: Text.Wrap
            }
            Text {
                width: parent.width
                visible: root.subtitle !== ""
                textFormat: Text.PlainText
                text: root.subtitle
                font.family: Theme.fontFamily
                font.pixelSize: 13
                color: Theme.textSecondary
                elide: Text.ElideMiddle
            }
        }
        Item {
            id: extraHolder
            Layout.preferredWidth: childrenRect.width
            Layout.preferredHeight: childrenRect.height
            visible: children.length > 0
        }
        Text {
            visible: root.trailingText !== ""
            textFormat: Text.PlainText
            text: root.trailingText
            font.family: Theme.fontFamily
            font.pixelSize: 14
            color: Theme.textMuted
        }
        Text {
            visible: root.trailingIcon !== ""
            textFormat: Text.PlainText
            text: root.trailingIcon
            font.family: Theme.iconFont
            font.pixelSize: 20
            color: Theme.textMuted
        }
    }
    Keys.onPressed: event => {
        if (root.interactive && !event.isAutoRepeat && (event.key === Qt.Key_Select || event.key === Qt.Key_Enter
                                    || event.key === Qt.Key_Return || event.key === Qt.Key_Space)) {
            event.accepted = true
            root.clicked()
        }
    }
}
