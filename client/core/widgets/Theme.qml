pragma Singleton
import QtQuick

// Every colour, size and duration of the interface. Screens never hard-code one.
QtObject {
    // Accent red and the dark surfaces.
    readonly property color accent: "#E53935"
    readonly property color accentBright: "#FF5252"
    readonly property color surface: "#121212"
    readonly property color page: "#080808"
    readonly property color scaffold: "#121212"
    readonly property color splashBackground: "#060607"
    readonly property color card: "#1A1A1A"
    readonly property color cardRaised: "#1E1E1E"
    readonly property color outline: "#2A2A2A"
    readonly property color focusFill: "#2A2A2A"
    readonly property color focus: "#55E53935"
    readonly property color success: "#43A047"
    readonly property color successBright: "#66BB6A"
    readonly property color warning: "#FFB300"
    readonly property color textPrimary: "#FFFFFF"
    readonly property color textSecondary: "#B3FFFFFF"
    readonly property color textMuted: "#757575"
    readonly property color navBackground: "#1E1E1E"
    readonly property color navSelected: "#E53935"
    readonly property color navUnselected: "#757575"

    // Focus looks of the controls (keyboard or remote focus only).
    readonly property color focusOverlay: Qt.rgba(1, 1, 1, 0.24)
    readonly property color raisedFocusOutline: Qt.rgba(1, 1, 1, 0.70)
    readonly property int raisedFocusOutlineWidth: 2
    readonly property int raisedFocusElevation: 8
    readonly property color iconFocusOutline: Qt.rgba(1, 1, 1, 0.54)
    readonly property int iconFocusOutlineWidth: 1

    readonly property string fontFamily: "Inter"
    readonly property string iconFont: "Material Icons"
    readonly property string iconFontOutlined: "Material Icons Outlined"

    readonly property int radiusSmall: 8
    readonly property int radius: 14
    readonly property int radiusLarge: 20

    readonly property int pageFadeMs: 90
}
