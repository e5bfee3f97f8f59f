import QtQuick
import Corvane

// The kit's notice (snack): a short message floating over the bottom of a
// page, white on dark grey or on red for an error, with an optional icon.
// `show` brings a text for a while, fading in and out; a new one replaces
// the one showing. A notice made for one message calls `appear` instead and
// is removed by its owner.
Rectangle {
    id: notice

    property string text
    property string icon
    property int fontWeight: Font.Normal

    implicitWidth: (icon !== "" ? glyph.implicitWidth + content.spacing : 0) + label.implicitWidth + 40
    implicitHeight: Math.max(48, label.implicitHeight + 26)
    width: Math.min(implicitWidth, (parent ? parent.width : 400) - 32)
    height: implicitHeight
    radius: Theme.radius
    color: Theme.snackNormal
    border.width: 1
    border.color: Theme.sheetBorder
    opacity: 0
    visible: opacity > 0

    function show(text, isError, durationMs) {
        notice.text = text
        notice.color = isError ? Theme.snackError : Theme.snackNormal
        appear()
        timer.interval = durationMs
        timer.restart()
    }
    function appear() {
        fadeOut.stop()
        fadeIn.restart()
        // The same text again is a new message too.
        announcer.announce()
    }

    Announcer {
        id: announcer
        text: notice.text
    }

    Timer {
        id: timer
        objectName: "noticeTimer"
        onTriggered: fadeOut.start()
    }
    NumberAnimation {
        id: fadeIn
        target: notice
        property: "opacity"
        to: 1
        duration: Theme.noticeFadeInMs
    }
    NumberAnimation {
        id: fadeOut
        target: notice
        property: "opacity"
        to: 0
        duration: Theme.noticeFadeOutMs
    }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 10
        Text {
            id: glyph
            anchors.verticalCenter: parent.verticalCenter
            visible: notice.icon !== ""
            textFormat: Text.PlainText
            text: notice.icon
            font.family: Theme.iconFont
            font.pixelSize: 20
            color: Theme.textPrimary
        }
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            // A plain notice keeps 16 on each side of a wrapped text, one
            // with an icon 20 around the icon and the text.
            width: Math.min(implicitWidth, notice.width - (glyph.visible ? 40 + glyph.implicitWidth + content.spacing : 32))
            textFormat: Text.PlainText
            text: notice.text
            horizontalAlignment: notice.icon !== "" ? Text.AlignLeft : Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.weight: notice.fontWeight
            color: Theme.textPrimary
        }
    }
}
