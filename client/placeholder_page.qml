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
        text: Router.routeName
        color: Theme.textMuted
        font.pixelSize: 16
    }
}
