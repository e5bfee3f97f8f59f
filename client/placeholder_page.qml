import QtQuick
import QtQuick.Controls
import Corvane

// Shown for a location whose screen is not part of this build yet.
Item {
    id: page
    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }
    Label {
        anchors.centerIn: parent
        textFormat: Text.PlainText
        text: Router.routeName
        color: Theme.textMuted
        font.pixelSize: 16
    }
}
