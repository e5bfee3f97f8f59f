import QtQuick
import Corvane

// One message: support's at the left on dark grey, the user's at the right on
// red; the lower corner on the sender's side stays sharp. A photo first, then
// the text, then the time.
Item {
    id: root

    property bool isAdmin: true
    property string text
    property string time
    property string photoUrl
    property real maxBubbleWidth: 300

    readonly property color fill: isAdmin ? Theme.supportBubble : Theme.accent
    readonly property bool hasPhoto: photoUrl.length > 0
    readonly property real padding: 12
    readonly property real contentWidth: Math.min(maxBubbleWidth - 2 * padding,
                                                  Math.max(hasPhoto ? Math.min(320, maxBubbleWidth - 2 * padding) : 0,
                                                           textMetrics.advanceWidth + 1, timeLabel.implicitWidth))

    implicitHeight: bubble.height
    height: implicitHeight

    TextMetrics {
        id: textMetrics
        font: body.font
        // The longest line decides; wrapping takes over beyond the limit.
        text: root.text.split("\n").reduce((a, b) => a.length >= b.length ? a : b, "")
    }

    Rectangle {
        id: bubble
        objectName: root.isAdmin ? "adminBubble" : "userBubble"
        x: root.isAdmin ? 0 : root.width - width
        width: root.contentWidth + 2 * root.padding
        height: column.height + 2 * root.padding - 2
        radius: 16
        color: root.fill

        // The sharp corner: a small square with a small radius over the round one.
        Rectangle {
            width: 16
            height: 16
            radius: 4
            color: root.fill
            anchors.bottom: parent.bottom
            anchors.left: root.isAdmin ? parent.left : undefined
            anchors.right: root.isAdmin ? undefined : parent.right
        }

        Column {
            id: column
            x: root.padding
            y: root.padding - 2
            width: root.contentWidth
            spacing: 0

            Item {
                id: photoBox
                objectName: "supportPhoto"
                visible: root.hasPhoto
                width: parent.width
                height: !visible ? 0 : photo.status === Image.Ready
                                       ? Math.min(320, photo.implicitHeight * width / Math.max(1, photo.implicitWidth))
                                       : 120

                Image {
                    id: photo
                    anchors.fill: parent
                    source: root.hasPhoto ? root.photoUrl : ""
                    asynchronous: true
                    cache: true
                    fillMode: Image.PreserveAspectCrop
                    // Decoded at the size it is shown (at most 320 px square,
                    // cropped), not at the size it was sent.
                    sourceSize.width: Math.ceil(320 * Screen.devicePixelRatio)
                    sourceSize.height: Math.ceil(320 * Screen.devicePixelRatio)
                    visible: status === Image.Ready
                }
                Rectangle {
                    anchors.fill: parent
                    visible: photo.status !== Image.Ready
                    radius: 12
                    color: Theme.supportPhotoPlaceholder
                    Text {
                        objectName: photo.status === Image.Error ? "brokenPhoto" : "loadingPhoto"
                        anchors.centerIn: parent
                        textFormat: Text.PlainText
                        text: photo.status === Image.Error ? "broken_image" : "image"
                        font.family: Theme.iconFont
                        font.pixelSize: 36
                        color: Theme.textMuted
                    }
                }
                SupportPhotoCorners {
                    anchors.fill: parent
                    visible: photo.status === Image.Ready
                    color: root.fill
                    radius: 12
                }
            }
            Item {
                width: 1
                height: root.hasPhoto && root.text.length > 0 ? 6 : 0
            }
            Text {
                id: body
                visible: root.text.length > 0
                width: parent.width
                text: root.text
                // Whatever support writes shows as written, never as markup or links.
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.fontFamily
                font.pixelSize: 15
                lineHeight: 1.15
                color: Theme.textPrimary
            }
            Text {
                id: timeLabel
                width: parent.width
                topPadding: 4
                horizontalAlignment: root.isAdmin ? Text.AlignLeft : Text.AlignRight
                textFormat: Text.PlainText
                text: root.time
                font.family: Theme.fontFamily
                font.pixelSize: 11
                color: root.isAdmin ? Theme.textMuted : Theme.supportUserTime
            }
        }
    }
}
