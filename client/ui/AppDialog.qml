import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// The kit's dialog frame: centred over a scrim, a rounded dark card with a
// hairline border, content laid out in one column. With `heading` and `body`
// it draws the plain heading and body; anything else goes below them.
// `dismissable` lets Escape (Back) and a tap outside close it; otherwise only
// its own buttons do. `initialFocus` gets the keyboard focus when it opens.
// A screen reader meets a dialog named with `title` and described with
// `summary` (the heading and the body's first line unless a dialog that
// draws its own says otherwise); the page under it leaves the tree meanwhile.
Dialog {
    id: dialog

    property string heading
    property string body
    property string summary: body.split("\n")[0]
    property real maxWidth: 380
    property bool dismissable: true
    property color scrimColor: Theme.scrim
    property Item initialFocus
    property real contentSpacing: 0
    default property alias content: column.data

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : maxWidth, maxWidth)
    // The title is for screen readers only; the style's header would draw it.
    title: heading
    header: null
    footer: null
    modal: true
    focus: true
    closePolicy: dismissable ? Popup.CloseOnPressOutside | Popup.CloseOnEscape : Popup.NoAutoClose
    padding: 24

    Overlay.modal: Rectangle {
        color: dialog.scrimColor
    }
    background: Rectangle {
        radius: Theme.radiusLarge
        color: Theme.dialogBackground
        border.width: 1
        border.color: Theme.sheetBorder
    }

    onOpened: {
        if (initialFocus)
            initialFocus.forceActiveFocus(Qt.TabFocusReason)
    }

    // The frame around the content is what a screen reader meets.
    function _describe() {
        const frame = contentItem.parent
        if (!frame)
            return
        frame.Accessible.name = title
        frame.Accessible.description = summary
    }
    onTitleChanged: _describe()
    onSummaryChanged: _describe()
    Component.onCompleted: {
        _describe()
        ModalPopups.watch(dialog)
    }

    contentItem: FocusScope {
        implicitHeight: column.implicitHeight
        focus: true
        // A remote's Back closes it as Escape does.
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Back && dialog.dismissable) {
                dialog.close()
                event.accepted = true
            }
        }

        ColumnLayout {
            id: column
            width: parent.width
            spacing: dialog.contentSpacing

            Text {
                objectName: "dialogTitle"
                visible: dialog.heading !== ""
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: dialog.heading
                font.family: Theme.fontFamily
                color: Theme.textPrimary
                font.pixelSize: 20
                font.weight: Font.Bold
                wrapMode: Text.WordWrap
            }
            Text {
                objectName: "dialogText"
                visible: dialog.body !== ""
                Layout.fillWidth: true
                Layout.topMargin: dialog.heading !== "" ? 10 : 0
                textFormat: Text.PlainText
                text: dialog.body
                font.family: Theme.fontFamily
                color: Theme.textSecondary
                font.pixelSize: 14
                lineHeight: 1.15
                wrapMode: Text.WordWrap
            }
        }
    }
}
