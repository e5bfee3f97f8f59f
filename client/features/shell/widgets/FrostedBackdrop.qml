import QtQuick
import Corvane

// The blurred page behind the tab bar's capsule (main_shell.qml), filling the
// capsule. Our own shaders, compiled when the client is built: Qt's graphical
// effects would load its shader compiler at run time (7 MB resident).
Item {
    id: frosted

    // The page behind the bar, the capsule's top left corner in its
    // coordinates, and whether nothing behind the bar moves.
    property Item backdrop
    property point origin
    property bool still: false

    readonly property real margin: Theme.navBlurRadius
    // The Gaussian's spread in texels of the quarter-size picture: as soft
    // as the tab bar has always looked, 6 px at full size.
    readonly property real sigma: Theme.navBlurRadius / 32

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
    // Blurred with a margin around the capsule so that its edges blur what
    // lies beyond them: across, then down, each at the quarter size and
    // redrawn only when the picture behind changes.
    ShaderEffect {
        id: across
        width: behind.textureSize.width
        height: behind.textureSize.height
        visible: false
        property var source: behind
        property size delta: Qt.size(1 / behind.textureSize.width, 0)
        property real sigma: frosted.sigma
        fragmentShader: "../shaders/frosted_blur.frag.qsb"
    }
    ShaderEffectSource {
        id: acrossBlurred
        sourceItem: across
        textureSize: behind.textureSize
        visible: false
    }
    ShaderEffect {
        id: down
        width: behind.textureSize.width
        height: behind.textureSize.height
        visible: false
        property var source: acrossBlurred
        property size delta: Qt.size(0, 1 / behind.textureSize.height)
        property real sigma: frosted.sigma
        fragmentShader: "../shaders/frosted_blur.frag.qsb"
    }
    ShaderEffectSource {
        id: blurred
        sourceItem: down
        textureSize: behind.textureSize
        visible: false
    }
    // Scaled up and cut to the capsule in one pass.
    ShaderEffect {
        anchors.fill: parent
        property var source: blurred
        readonly property real fullWidth: frosted.width + 2 * frosted.margin
        readonly property real fullHeight: frosted.height + 2 * frosted.margin
        property rect inner: Qt.rect(frosted.margin / fullWidth, frosted.margin / fullHeight,
                                     frosted.width / fullWidth, frosted.height / fullHeight)
        property size extent: Qt.size(frosted.width * Screen.devicePixelRatio, frosted.height * Screen.devicePixelRatio)
        fragmentShader: "../shaders/frosted_capsule.frag.qsb"
    }
}
