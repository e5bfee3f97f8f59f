import QtQuick

// What a screen reader reads out by itself: a notification named with
// `text`, over its parent and drawing nothing. Screen readers present a
// notification when it shows (AT-SPI object:state-changed:showing), not when
// its name changes, so a new text, the parent showing again or `announce`
// hide it and show it again at once; nothing changes on screen. Changes that
// come together are heard once.
Item {
    id: announcer

    property string text

    function announce() {
        Qt.callLater(_show)
    }
    function _show() {
        visible = false
        visible = text !== "" && parent !== null && parent.visible
    }

    anchors.fill: parent
    // Shown only by _show: were it shown when its parent shows, that change
    // and a new text would be heard twice.
    visible: false
    Accessible.role: Accessible.Notification
    Accessible.name: text

    onTextChanged: announce()
    Connections {
        target: announcer.parent
        function onVisibleChanged() {
            if (announcer.parent.visible)
                announcer.announce()
            else
                announcer.visible = false
        }
    }
    Component.onCompleted: announce()
}
