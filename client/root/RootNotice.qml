import QtQuick
import Corvane

// The root's transient success message (Main.qml shows and hides it).
Rectangle {
    id: box
    objectName: "rootNotice"

    property alias text: label.text

    function announce() {
        announcer.announce()
    }

    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 96
    width: Math.min(parent.width - 32, label.implicitWidth + 32)
    height: label.implicitHeight + 24
    radius: 8
    color: Theme.noticeSuccess

    Text {
        id: label
        anchors.centerIn: parent
        textFormat: Text.PlainText
        width: Math.min(implicitWidth, box.parent.width - 64)
        wrapMode: Text.Wrap
        color: "white"
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    Announcer {
        id: announcer
        text: label.text
    }
}
