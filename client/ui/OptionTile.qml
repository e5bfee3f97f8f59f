import QtQuick
import QtQuick.Controls
import Corvane

// The kit's option tile: an icon in a tinted square, a title and a subtitle,
// and a chevron. Enter, Space or a click runs it. A focus stop of another
// kind (a TvFocusable) may wear it as its face: `interactive: false` leaves
// focus, clicks and keys to that owner, and `highlighted` follows its focus.
FocusScope {
    id: tile

    property string icon
    property string title
    property string subtitle
    property bool interactive: true
    property bool highlighted: activeFocus
    property color borderColor: Theme.hairline
    property int iconBoxSize: 44
    property int iconBoxRadius: 12
    property int iconSize: 26
    // 0: as many lines as the subtitle needs.
    property int subtitleLines: 0
    signal tapped()

    implicitWidth: 320
    implicitHeight: Math.max(72, texts.implicitHeight + 28)
    activeFocusOnTab: interactive
    Accessible.ignored: !interactive
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.onPressAction: tile.tapped()

    Rectangle {
        anchors.fill: parent
        radius: Theme.radius
        color: mouse.pressed ? Theme.cardRaised : (mouse.containsMouse ? Qt.lighter(Theme.card, 1.15) : Theme.card)
        border.width: tile.highlighted ? 2 : 1
        border.color: tile.highlighted ? Theme.accent : tile.borderColor
    }

    Rectangle {
        id: badge
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        width: tile.iconBoxSize
        height: tile.iconBoxSize
        radius: tile.iconBoxRadius
        color: Theme.accentTint
        Text {
            anchors.centerIn: parent
            textFormat: Text.PlainText
            text: tile.icon
            font.family: Theme.iconFont
            font.pixelSize: tile.iconSize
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
            maximumLineCount: tile.subtitleLines > 0 ? tile.subtitleLines : 2147483647
            elide: tile.subtitleLines > 0 ? Text.ElideRight : Text.ElideNone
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
        enabled: tile.interactive
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.tapped()
    }

    Keys.onPressed: event => {
        if (!tile.interactive || event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
                || event.key === Qt.Key_Select) {
            tile.tapped()
            event.accepted = true
        }
    }
}
