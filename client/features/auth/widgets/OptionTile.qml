import QtQuick
import QtQuick.Controls
import Corvane

// A tappable choice: an icon in a tinted square, a title and a subtitle,
// and a chevron. Enter, Space or a click runs it.
FocusScope {
    id: tile

    property string icon
    property string title
    property string subtitle
    signal tapped()

    implicitWidth: 320
    implicitHeight: Math.max(72, texts.implicitHeight + 28)
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.onPressAction: tile.tapped()

    Rectangle {
        anchors.fill: parent
        radius: Theme.radius
        color: mouse.pressed ? Theme.cardRaised : (mouse.containsMouse ? Qt.lighter(Theme.card, 1.15) : Theme.card)
        border.width: tile.activeFocus ? 2 : 1
        border.color: tile.activeFocus ? Theme.accent : Theme.hairline
    }

    Rectangle {
        id: badge
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 44
        height: 44
        radius: 12
        color: Theme.accentTint
        Text {
            anchors.centerIn: parent
            textFormat: Text.PlainText
            text: tile.icon
            font.family: Theme.iconFont
            font.pixelSize: 26
            color: Theme.accent
        }
    }

    Column {
        id: texts
        anchors.left: badge.right
        anchors.leftMargin: 14
        anchors.right: chevron.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        Text {
            font.family: Theme.fontFamily
            width: parent.width
            textFormat: Text.PlainText
            text: tile.title
            color: Theme.textPrimary
            font.pixelSize: 16
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
        Text {
            font.family: Theme.fontFamily
            width: parent.width
            textFormat: Text.PlainText
            text: tile.subtitle
            color: Theme.textMuted
            font.pixelSize: 13
            wrapMode: Text.WordWrap
        }
    }

    Text {
        id: chevron
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        text: "chevron_right"
        font.family: Theme.iconFont
        font.pixelSize: 24
        color: Theme.textMuted
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.tapped()
    }

    Keys.onPressed: event => {
        if (event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
                || event.key === Qt.Key_Select) {
            tile.tapped()
            event.accepted = true
        }
    }
}
