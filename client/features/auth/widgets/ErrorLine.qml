import QtQuick
import QtQuick.Controls
import Corvane

// The one message line of the sign-in form, in the accent colour.
Label {
    property QtObject controller
    visible: text !== ""
    text: controller ? controller.error : ""
    color: Theme.accent
    font.pixelSize: 13
    wrapMode: Text.WordWrap
}
