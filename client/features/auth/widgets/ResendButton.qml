import QtQuick
import QtQuick.Controls
import Corvane

// The resend control: grey while counting, red once a new code may go.
FocusScope {
    id: resend
    property QtObject controller
    readonly property bool ready: controller ? controller.canResend : false
    readonly property string label: controller ? controller.resendLabel : ""
    implicitWidth: resendLabel.implicitWidth + 16
    implicitHeight: 36
    enabled: resend.ready && !(resend.controller && resend.controller.loading)
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: resend.label
    Accessible.onPressAction: resend.controller.resend()
    Rectangle {
        anchors.fill: parent
        radius: Theme.radiusSmall
        color: resend.activeFocus ? Theme.focusFill : "transparent"
    }
    Text {
        font.family: Theme.fontFamily
        id: resendLabel
        anchors.centerIn: parent
        textFormat: Text.PlainText
        text: resend.label
        font.pixelSize: 13
        font.weight: resend.ready ? Font.DemiBold : Font.Normal
        color: resend.ready ? Theme.accent : Theme.textMuted
    }
    MouseArea {
        anchors.fill: parent
        enabled: resend.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: resend.controller.resend()
    }
    Keys.onPressed: event => {
        if (event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            resend.controller.resend()
            event.accepted = true
        }
    }
}
