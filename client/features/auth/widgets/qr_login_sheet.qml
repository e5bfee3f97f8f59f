import QtQuick
import QtQuick.Controls
import Corvane

// QrLoginBottomSheet: the frame of QR sign-in in the narrow layout, a modal
// sheet that slides up from the bottom edge. Its owner creates it on demand;
// it destroys itself once closed, which also stops the content's timers.
AppSheet {
    id: sheet
    objectName: "qrLoginSheet"

    height: implicitHeight
    title: content.title
    summary: content.summary

    contentItem: QrLoginBottomSheetContent {
        id: content
        focus: true
        onCloseRequested: sheet.close()
    }
}
