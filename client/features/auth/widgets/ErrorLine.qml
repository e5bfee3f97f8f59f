import QtQuick
import Corvane

// The one message line of the sign-in form, in the accent colour.
Item {
    id: line
    property QtObject controller

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    visible: label.text !== ""

    Text {
        id: label
        width: line.width
        textFormat: Text.PlainText
        text: line.controller ? line.controller.error : ""
        color: Theme.accent
        font.family: Theme.fontFamily
        font.pixelSize: 13
        wrapMode: Text.WordWrap
    }

    Announcer {
        text: label.text
    }
}
