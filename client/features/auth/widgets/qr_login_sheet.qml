import QtQuick
import QtQuick.Controls
import Corvane

// QrLoginBottomSheet: the frame of QR sign-in in the narrow layout, a modal
// sheet that slides up from the bottom edge. Its owner creates it on demand;
// it destroys itself once closed, which also stops the content's timers.
Popup {
    id: sheet
    objectName: "qrLoginSheet"

    parent: Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: parent.height - implicitHeight
    width: Math.min(parent.width, 560)
    height: implicitHeight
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

    contentItem: QrLoginBottomSheetContent {
        id: content
        focus: true
        onCloseRequested: sheet.close()
    }

    // A fade: the sheet stays on the bottom edge while its content changes height.
    enter: Transition {
        NumberAnimation {
            property: "opacity"
            from: 0
            to: 1
            duration: 180
        }
    }
    exit: Transition {
        NumberAnimation {
            property: "opacity"
            to: 0
            duration: 140
        }
    }

    onClosed: destroy()
}
