import QtQuick
import QtQuick.Controls
import Corvane

// The kit's bottom sheet: a modal panel on the bottom edge, centred and at
// most 560 wide, its top corners rounded, over a scrim. Escape (Back) and a
// tap outside close it. Its owner makes it on demand; it destroys itself once
// closed, which also ends whatever its content was counting. A screen reader
// meets a dialog named with `title` and described with `summary`; the page
// under it leaves the tree meanwhile.
Popup {
    id: sheet

    property string title
    property string summary
    // A short fade in and out; the sheet stays on the edge meanwhile.
    property bool fades: true

    parent: Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: parent.height - height
    width: Math.min(parent.width, Theme.sheetMaxWidth)
    height: Math.min(implicitHeight, parent.height)
    padding: 24
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    Overlay.modal: Rectangle {
        color: Theme.scrim
    }

    background: Item {
        clip: true
        // Rounded top corners only: the box runs past the bottom edge.
        Rectangle {
            width: parent.width
            height: parent.height + Theme.sheetRadius
            radius: Theme.sheetRadius
            color: Theme.sheetBackground
            border.width: 1
            border.color: Theme.sheetBorder
        }
    }

    readonly property Transition _fadeIn: Transition {
        NumberAnimation {
            property: "opacity"
            from: 0
            to: 1
            duration: Theme.sheetFadeInMs
        }
    }
    readonly property Transition _fadeOut: Transition {
        NumberAnimation {
            property: "opacity"
            to: 0
            duration: Theme.sheetFadeOutMs
        }
    }
    enter: fades ? _fadeIn : null
    exit: fades ? _fadeOut : null

    onClosed: destroy()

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
        ModalPopups.watch(sheet)
    }
}
