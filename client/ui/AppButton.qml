import QtQuick
import Corvane

// The kit's one button. Variants:
// - "filled": a face in `color` (the accent by default), brighter while focused;
// - "outlined": a hairline border on `color` (transparent by default);
// - "text": a quiet label, grey at rest (or `contentColor`), a chip while focused;
// - "icon": one round icon.
// `danger` paints the label or icon of the quiet variants in the accent. An
// optional icon sits before (or with `iconAfter` after) the label, an optional
// subtitle under it; while `loading` a spinner replaces the content and presses
// are ignored. Every variant shows the same focus ring; `glow` adds the
// television glow to a filled one.
FocusScope {
    id: root

    property string variant: "filled"
    property string text
    property string subtitle
    property string icon
    property bool iconAfter: false
    property bool danger: false
    property bool loading: false
    property bool glow: false
    // The smaller size of dialogs and settings: 48 high (60 with a subtitle),
    // a 15-pixel label, at least 120 wide.
    property bool compact: false
    property string accessibleName: text

    readonly property bool filled: variant === "filled"
    readonly property bool outlined: variant === "outlined"
    readonly property bool quiet: variant === "text"
    readonly property bool round: variant === "icon"
    readonly property bool interactive: enabled && !loading
    readonly property bool focused: activeFocus

    property color color: filled ? Theme.accent : "transparent"
    property color focusColor: Qt.colorEqual(color, Theme.accent) ? Theme.accentBright : color
    // A hairline border; outlined buttons have one, a round one may.
    property bool bordered: outlined
    property color borderColor: Theme.outline
    property color contentColor: danger ? Theme.accent : quiet ? Theme.tvTextButtonIdle : Theme.textPrimary
    property real radius: round ? height / 2 : quiet ? Theme.radiusSmall : Theme.radius
    property int fontSize: quiet ? 13 : filled && !compact ? 16 : 15
    property int fontWeight: quiet ? Font.Normal : Font.DemiBold
    property int iconSize: round ? 24 : 20
    property int spinnerSize: 24
    property int horizontalPadding: quiet ? 12 : compact ? 18 : 20
    property int spacing: compact ? 10 : 8
    property int minimumWidth: compact ? 120 : 0
    // How much a disabled button fades (its face, or a quiet one's content).
    property real disabledOpacity: filled || outlined ? Theme.disabledOpacity : Theme.disabledQuietOpacity

    readonly property real _contentWidth: (icon !== "" ? glyph.implicitWidth + spacing : 0)
                                          + Math.max(label.implicitWidth, subtitle !== "" ? sub.implicitWidth : 0)

    signal clicked()

    implicitWidth: round ? 44 : Math.max(minimumWidth, _contentWidth + 2 * horizontalPadding)
    implicitHeight: round ? 44 : quiet ? 36 : subtitle !== "" ? 60 : compact ? 48 : Theme.tvButtonHeight
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.onPressAction: root._press()

    function _press() {
        if (root.interactive)
            root.clicked()
    }

    // Made only for the buttons that may glow: a glow is a dozen items.
    Loader {
        anchors.fill: face
        active: root.glow
        sourceComponent: FocusGlow {
            radius: face.radius
            color: Theme.tvButtonGlow
            blur: 12
            spread: 2
            shown: root.filled && root.focused
        }
    }

    FocusRing {
        shown: root.focused
        targetRadius: root.radius
    }

    Rectangle {
        id: face
        anchors.fill: parent
        radius: root.radius
        // A face without a colour of its own shows a chip when hovered or focused.
        color: root.filled ? (root.focused ? root.focusColor : root.color)
                           : root.color.a === 0 && (root.focused || (mouse.containsMouse && root.interactive))
                             ? Theme.focusFill : root.color
        border.width: root.bordered ? 1 : 0
        border.color: root.borderColor
        opacity: root.enabled ? 1 : root.disabledOpacity
        Behavior on color {
            ColorAnimation {
                duration: Theme.tvControlMs
            }
        }

        // Hovered a little lighter, pressed a little darker.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            visible: root.color.a > 0
            color: mouse.pressed ? "black" : Theme.textPrimary
            opacity: !root.interactive ? 0 : mouse.pressed ? 0.15 : mouse.containsMouse ? 0.05 : 0
        }
    }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: root.spacing
        visible: !root.loading
        opacity: root.enabled || root.filled ? 1 : root.disabledOpacity
        layoutDirection: root.iconAfter ? Qt.RightToLeft : Qt.LeftToRight
        Text {
            id: glyph
            anchors.verticalCenter: parent.verticalCenter
            visible: root.icon !== ""
            textFormat: Text.PlainText
            text: root.icon
            font.family: Theme.iconFont
            font.pixelSize: root.iconSize
            color: root.quiet && root.focused ? Theme.textPrimary : root.contentColor
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.text !== ""
            Text {
                id: label
                anchors.horizontalCenter: parent.horizontalCenter
                // Long labels end in an ellipsis inside the button.
                width: Math.min(implicitWidth, root.width - 16 - (glyph.visible ? glyph.implicitWidth + content.spacing : 0))
                textFormat: Text.PlainText
                text: root.text
                font.family: Theme.fontFamily
                font.pixelSize: root.fontSize
                font.weight: root.fontWeight
                color: root.quiet && root.focused ? Theme.textPrimary : root.contentColor
                elide: Text.ElideRight
            }
            Text {
                id: sub
                anchors.horizontalCenter: parent.horizontalCenter
                visible: root.subtitle !== ""
                textFormat: Text.PlainText
                text: root.subtitle
                font.family: Theme.fontFamily
                font.pixelSize: 12
                color: Theme.textSecondary
            }
        }
    }

    Loader {
        objectName: "spinner"
        anchors.centerIn: parent
        width: root.spinnerSize
        height: root.spinnerSize
        visible: root.loading
        active: root.loading
        source: "AppSpinner.qml"
        onLoaded: item.color = Qt.binding(() => root.color.a > 0 ? Theme.textPrimary : Theme.accent)
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        enabled: root.enabled
        cursorShape: root.interactive ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root._press()
    }

    // Key-down only, so holding a key does not press again.
    Keys.onPressed: event => {
        if (event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Select || event.key === Qt.Key_Enter || event.key === Qt.Key_Return
                || event.key === Qt.Key_Space) {
            root._press()
            event.accepted = true
        }
    }
}
