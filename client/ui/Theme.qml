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
    // The background of the root's success notices (app links).
    readonly property color noticeSuccess: "#4CAF50"
    // Behind the root's questions (app links).
    readonly property color promptScrim: Qt.rgba(0, 0, 0, 0.54)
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
    // The kit's one focus ring: its width and its gap outside the control.
    readonly property int focusRingWidth: 2
    readonly property int focusRingGap: 4
    // A disabled control's fade: a button's face, a quiet control's content.
    readonly property real disabledOpacity: 0.5
    readonly property real disabledQuietOpacity: 0.4

    readonly property string fontFamily: "Inter"
    readonly property string iconFont: "Material Icons"
    readonly property string iconFontOutlined: "Material Icons Outlined"

    readonly property int radiusSmall: 8
    readonly property int radius: 14
    readonly property int radiusLarge: 20

    readonly property int pageFadeMs: 90
    // Share of the screen width the splash animation takes.
    readonly property real splashWidthFraction: 0.6
    readonly property real splashMaxHeightFraction: 0.8

    // Tab bar of the main shell: a blurred capsule floating over the page.
    readonly property color tabIdle: "#606060"
    readonly property color navCapsule: Qt.rgba(0x1C / 255, 0x1C / 255, 0x1E / 255, 0.72)
    readonly property color navCapsuleOutline: Qt.rgba(1, 1, 1, 0.10)
    readonly property color navPill: Qt.rgba(1, 1, 1, 0.08)
    readonly property color navPillOutline: Qt.rgba(1, 1, 1, 0.12)
    readonly property color navTvFocusFill: Qt.rgba(1, 1, 1, 0.12)
    readonly property int navCapsuleHeight: 54
    readonly property int navSideMargin: 18
    readonly property int navMaxWidth: 560
    readonly property int navBottomGap: 10
    readonly property int navBlurRadius: 48
    // Bar heights above the system's bottom inset (none on the desktop).
    readonly property int navBarHeight: 64
    readonly property int navBarHeightCompact: 49
    readonly property int tabSlideMs: 220

    // Remote-friendly controls.
    readonly property color tvFocusableFill: Qt.rgba(1, 1, 1, 0.06)
    readonly property color tvGlow: Qt.rgba(0xE5 / 255, 0x39 / 255, 0x35 / 255, 0.5)
    readonly property color tvButtonGlow: Qt.rgba(0xE5 / 255, 0x39 / 255, 0x35 / 255, 0.6)
    readonly property color tvTextButtonIdle: "#9E9E9E"
    readonly property color fieldFill: "#161618"
    readonly property int tvFocusableMs: 120
    readonly property int tvControlMs: 150
    readonly property int tvButtonHeight: 52

    // Locations: latency bounds (green, orange, red) and the bolt of the
    // automatic entry, painted gold to orange.
    readonly property color latencyGood: "#66BB6A"
    readonly property color latencyFair: "#FFA726"
    readonly property color latencyPoor: "#EF5350"
    readonly property color boltGold: "#FFD54F"
    readonly property color boltOrange: "#FF8F00"
    readonly property color rowHover: Qt.rgba(1, 1, 1, 0.04)
    readonly property color rowPressed: Qt.rgba(1, 1, 1, 0.08)
    readonly property color divider: Qt.rgba(1, 1, 1, 0.06)

    // Sign-in: tinted badges, error boxes, the bottom sheet and the QR card.
    readonly property color accentTint: Qt.rgba(0xE5 / 255, 0x39 / 255, 0x35 / 255, 0.12)
    readonly property color accentFaintBorder: Qt.rgba(0xE5 / 255, 0x39 / 255, 0x35 / 255, 0.35)
    readonly property color successTint: Qt.rgba(0x43 / 255, 0xA0 / 255, 0x47 / 255, 0.16)
    readonly property color hairline: Qt.rgba(1, 1, 1, 0.08)
    readonly property color sheetBackground: "#0E0E10"
    readonly property color sheetBorder: Qt.rgba(1, 1, 1, 0.10)
    readonly property color sheetHandle: Qt.rgba(1, 1, 1, 0.24)
    readonly property color scrim: Qt.rgba(0, 0, 0, 0.62)
    readonly property color dialogBackground: "#161618"
    readonly property color qrLight: "#FFFFFF"
    readonly property color keyFocusRing: Qt.rgba(1, 1, 1, 0.85)
    readonly property int sheetRadius: 24
    readonly property int sheetMaxWidth: 560
    readonly property int sheetFadeInMs: 180
    readonly property int sheetFadeOutMs: 140

    // Home: the status colours (red, orange, green, orange), the big button
    // and the banners.
    readonly property color statusDisconnected: "#E53935"
    readonly property color statusConnecting: "#FF9800"
    readonly property color statusConnected: "#4CAF50"
    readonly property color statusDisconnecting: "#FF9800"
    readonly property color discTop: "#232326"
    readonly property color discBottom: "#111113"
    readonly property color discTrack: Qt.rgba(1, 1, 1, 0.06)
    readonly property color bannerOrange: "#FF9800"
    readonly property color bannerOrangeTint: Qt.rgba(1, 0x98 / 255, 0, 0.12)
    readonly property color bannerOrangeBorder: Qt.rgba(1, 0x98 / 255, 0, 0.40)
    readonly property color bannerRedBorder: Qt.rgba(0xE5 / 255, 0x39 / 255, 0x35 / 255, 0.45)
    readonly property color videoMark: "#FF0000"
    readonly property color noticeBackground: "#2A2A2D"
    readonly property int statusColorMs: 600
    readonly property int glowPulseMs: 1800
    readonly property int quoteFadeMs: 600

    // Settings: the subscription badge, Telegram's blue, the notices, the
    // cards' hairline and the mark of a partly excluded group.
    readonly property color badgeActive: "#4CAF50"
    readonly property color telegramBlue: "#229ED9"
    readonly property color snackNormal: "#1E1E1E"
    readonly property color snackError: "#E53935"
    readonly property int noticeFadeInMs: 150
    readonly property int noticeFadeOutMs: 250
    readonly property color tooltipScrim: Qt.rgba(0, 0, 0, 0.54)
    readonly property color settingsCardBorder: Qt.rgba(1, 1, 1, 0.07)
    readonly property color killSwitchBorder: Qt.rgba(0xE5 / 255, 0x39 / 255, 0x35 / 255, 0.40)
    readonly property color questionMark: "#616161"
    readonly property color partialGroup: "#FFA726"
    readonly property color successText: "#66BB6A"
    readonly property int settingsExpandMs: 300
    readonly property int settingsSectionGap: 24

    // Support chat: support's bubbles, the placeholder of a photo, the time
    // on a red bubble, the composer's field.
    readonly property color supportBubble: "#1E1E22"
    readonly property color supportPhotoPlaceholder: Qt.rgba(0, 0, 0, 0.25)
    readonly property color supportUserTime: Qt.rgba(1, 1, 1, 0.70)
    readonly property int supportScrollMs: 220
    readonly property int supportColumnMaxWidth: 760
}
