import QtQuick
import Corvane

// A short notice floating over the bottom of the window, above the tab bar.
// The locations screen makes it in the window itself, so that it stays while
// the next screen comes in; it goes by itself after a few seconds.
Rectangle {
    id: notice
    objectName: "floatingNotice"

    property string text

    z: 1000
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: Theme.navBarHeight + 20
    width: Math.min(icon.implicitWidth + 10 + label.implicitWidth + 40, (parent ? parent.width : 400) - 32)
    height: Math.max(48, label.height + 26)
    radius: Theme.radius
    color: Theme.accent

    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    NumberAnimation on opacity {
        from: 0
        to: 1
        duration: Theme.tvControlMs
    }

    Text {
        id: icon
        anchors.left: parent.left
        anchors.leftMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        text: "lock"
        font.family: Theme.iconFont
        font.pixelSize: 20
        color: Theme.textPrimary
    }

    Text {
        id: label
        anchors.left: icon.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.rightMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        textFormat: Text.PlainText
        text: notice.text
        color: Theme.textPrimary
        font.pixelSize: 14
        font.weight: Font.Medium
        wrapMode: Text.Wrap
    }
}
