import QtQuick
import Corvane

// The floating notice of the settings screen: white text on dark grey, or on
// red for an error, above the tab bar. A new one replaces the one showing.
Rectangle {
    id: snack
    objectName: "settingsNotice"

    property int bottomReserve: 0

    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: bottomReserve + 8
    width: Math.min(label.implicitWidth + 40, parent.width - 32)
    height: Math.max(48, label.implicitHeight + 26)
    radius: Theme.radius
    border.width: 1
    border.color: Theme.sheetBorder
    opacity: 0
    visible: opacity > 0
    z: 20
    Accessible.role: Accessible.AlertMessage
    Accessible.name: label.text

    function show(text, isError, durationMs) {
        label.text = text
        snack.color = isError ? Theme.snackError : Theme.snackNormal
        fadeOut.stop()
        fadeIn.restart()
        timer.interval = durationMs
        timer.restart()
    }

    Timer {
        id: timer
        objectName: "settingsNoticeTimer"
        onTriggered: fadeOut.start()
    }
    NumberAnimation {
        id: fadeIn
        target: snack
        property: "opacity"
        to: 1
        duration: 150
    }
    NumberAnimation {
        id: fadeOut
        target: snack
        property: "opacity"
        to: 0
        duration: 250
    }
    Text {
        id: label
        anchors.centerIn: parent
        textFormat: Text.PlainText
        width: Math.min(implicitWidth, snack.width - 32)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        font.family: Theme.fontFamily
        font.pixelSize: 14
        color: Theme.textPrimary
    }
}
