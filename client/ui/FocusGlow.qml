import QtQuick

// A soft glow around a rounded box, drawn as rings that fade outwards. Plain
// rectangles, so it shows on every graphics backend, software included.
Item {
    id: glow
    property color color: Theme.tvGlow
    property real radius: Theme.radius
    property real blur: 10
    property real spread: 1
    // Fades the whole glow in and out.
    property bool shown: false

    readonly property int rings: Math.max(1, Math.round(blur / 2))
    readonly property real step: blur / rings

    opacity: shown ? 1 : 0
    visible: opacity > 0
    Behavior on opacity {
        NumberAnimation {
            duration: Theme.tvControlMs
        }
    }

    Repeater {
        model: glow.rings
        Rectangle {
            readonly property real grow: glow.spread + index * glow.step
            x: -grow - glow.step
            y: -grow - glow.step
            width: glow.width + 2 * (grow + glow.step)
            height: glow.height + 2 * (grow + glow.step)
            radius: glow.radius + grow + glow.step
            color: "transparent"
            border.width: glow.step
            border.color: Qt.rgba(glow.color.r, glow.color.g, glow.color.b,
                                  glow.color.a * (1 - (index + 0.5) / glow.rings))
        }
    }
    // The spread band right at the edge, at full strength.
    Rectangle {
        visible: glow.spread > 0
        x: -glow.spread
        y: -glow.spread
        width: glow.width + 2 * glow.spread
        height: glow.height + 2 * glow.spread
        radius: glow.radius + glow.spread
        color: "transparent"
        border.width: glow.spread
        border.color: glow.color
    }
}
