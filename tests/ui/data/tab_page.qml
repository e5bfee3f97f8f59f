import QtQuick
import QtQuick.Controls
import Corvane

// A tab screen stand-in: the location's name and one focusable control.
Item {
    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }
    Label {
        objectName: "pageTitle"
        anchors.centerIn: parent
        text: Router.location
        color: Theme.textMuted
    }
    AppButton {
        objectName: "pageButton"
        glow: true
        anchors.horizontalCenter: parent.horizontalCenter
        y: parent.height / 3
        width: parent.width - 48
        text: "Действие"
    }
}
