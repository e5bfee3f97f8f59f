import QtQuick
import Corvane

// The one keyboard-focus look of the kit: a light ring just outside the
// control, following its corner radius. Put it first inside the control and
// bind `shown` to the control's focus.
Rectangle {
    id: ring

    property bool shown: false
    property real targetRadius: Theme.radius

    anchors.fill: parent
    anchors.margins: -Theme.focusRingGap
    radius: targetRadius + Theme.focusRingGap
    color: "transparent"
    border.width: Theme.focusRingWidth
    border.color: Theme.keyFocusRing
    visible: shown
}
