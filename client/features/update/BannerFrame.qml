import QtQuick
import Corvane

// The floating card both update banners share: slides up from 60 % of its
// height below its place and fades in over 340 ms; hide() plays it backwards
// and then calls `then`.
FocusScope {
    id: frame

    default property alias content: inner.data
    property real shown: 0
    readonly property bool hiding: _hiding
    property bool _hiding: false
    property var _then: null

    implicitHeight: 56
    opacity: shown
    transform: Translate { y: (1 - frame.shown) * 0.6 * frame.height }

    function hide(then) {
        if (_hiding)
            return
        _hiding = true
        _then = then
        anim.from = shown
        anim.to = 0
        anim.easing.type = Easing.InCubic
        anim.restart()
    }

    NumberAnimation {
        id: anim
        target: frame
        property: "shown"
        from: 0
        to: 1
        duration: 340
        easing.type: Easing.OutCubic
        onFinished: {
            if (frame._hiding && frame._then) {
                const then = frame._then
                frame._then = null
                then()
            }
        }
    }
    Component.onCompleted: anim.start()

    Rectangle {
        anchors.fill: parent
        radius: Theme.radius
        color: "#1C1C1E"
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.10)
    }

    Item {
        id: inner
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 8
    }
}
