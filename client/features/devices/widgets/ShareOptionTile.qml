import QtQuick
import Corvane

// "Показать QR код": a large QR icon, a title, a subtitle and a chevron. A
// remote selects it like any TvFocusable; a keyboard reaches it with Tab.
TvFocusable {
    id: root

    property string icon: "qr_code_2"
    property string title
    property string subtitle

    implicitWidth: 320
    implicitHeight: 84
    activeFocusOnTab: true
    Accessible.name: title

    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: Theme.card
        border.width: root.activeFocus && !Tv.isTv ? 2 : 1
        border.color: root.activeFocus && !Tv.isTv ? Theme.accent : Theme.outline
    }
    Rectangle {
        id: iconBox
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 52
        height: 52
        radius: 14
        color: Theme.accentTint
        Text {
            anchors.centerIn: parent
            textFormat: Text.PlainText
            text: root.icon
            font.family: Theme.iconFont
            font.pixelSize: 34
            color: Theme.accent
        }
    }
    Column {
        anchors.left: iconBox.right
        anchors.leftMargin: 14
        anchors.right: chevron.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        Text {
            width: parent.width
            textFormat: Text.PlainText
            text: root.title
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: Theme.textPrimary
            elide: Text.ElideRight
        }
        Text {
            width: parent.width
            textFormat: Text.PlainText
            text: root.subtitle
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: Theme.textMuted
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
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

    // TvFocusable answers Enter only on a television; a keyboard needs it too.
    // These run before its own handler and accept the key, so one tap each.
    Keys.onReturnPressed: event => {
        if (!event.isAutoRepeat)
            root.tapped()
    }
    Keys.onEnterPressed: event => {
        if (!event.isAutoRepeat)
            root.tapped()
    }
    Keys.onSpacePressed: event => {
        if (!event.isAutoRepeat)
            root.tapped()
    }
}
