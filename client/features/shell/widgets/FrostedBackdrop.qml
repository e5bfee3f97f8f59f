import QtQuick
import Qt5Compat.GraphicalEffects
import Corvane

// The blurred page behind the tab bar's capsule (main_shell.qml), filling the
// capsule. A file of its own so that the effects' module loads only where the
// blur is drawn.
Item {
    id: frosted

    // The page behind the bar, the capsule's top left corner in its
    // coordinates, and whether nothing behind the bar moves.
    property Item backdrop
    property point origin
    property bool still: false

    readonly property real margin: Theme.navBlurRadius

    ShaderEffectSource {
        id: behind
        sourceItem: frosted.backdrop
        sourceRect: Qt.rect(frosted.origin.x - frosted.margin, frosted.origin.y - frosted.margin,
                            frosted.width + 2 * frosted.margin, frosted.height + 2 * frosted.margin)
        // A quarter of the size: it is blurred anyway, and each
        // redraw of the page behind re-renders it.
        textureSize: Qt.size(Math.ceil(sourceRect.width / 4), Math.ceil(sourceRect.height / 4))
        visible: false
        // Follows every redraw of the page unless the page says
        // nothing behind the bar moves; then one last picture.
        live: !frosted.still
        onLiveChanged: if (!live) scheduleUpdate()
        onSourceRectChanged: if (!live) scheduleUpdate()
    }
    // Blurred with a margin around the capsule so that its edges
    // blur what lies beyond them, then cut to the capsule. The
    // blur runs at a quarter of the size and is scaled up: the
    // same look for a sixteenth of the work on every redraw of
    // the page behind.
    Item {
        id: blurred
        anchors.fill: parent
        visible: false
        FastBlur {
            x: -frosted.margin
            y: -frosted.margin
            width: (frosted.width + 2 * frosted.margin) / 4
            height: (frosted.height + 2 * frosted.margin) / 4
            scale: 4
            transformOrigin: Item.TopLeft
            source: behind
            radius: Theme.navBlurRadius / 4
        }
    }
    Rectangle {
        id: capsuleShape
        anchors.fill: parent
        radius: height / 2
        visible: false
    }
    OpacityMask {
        anchors.fill: parent
        source: blurred
        maskSource: capsuleShape
    }
}
