import QtQuick
import QtQuick.Templates as T
import Corvane

// The kit's scroll bar: the controls' dark Material bar, built on the
// templates so that a screen needs no control (and the controls' style
// stays unloaded) for it. A thin handle shows while the view moves and
// fades out after it.
T.ScrollBar {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    padding: interactive ? 1 : 2
    visible: policy !== T.ScrollBar.AlwaysOff
    minimumSize: orientation === Qt.Horizontal ? height / width : width / height

    contentItem: Rectangle {
        implicitWidth: control.interactive ? 13 : 4
        implicitHeight: control.interactive ? 13 : 4
        color: Qt.rgba(1, 1, 1, control.pressed ? 0x80 / 255 : control.interactive && control.hovered ? 0x60 / 255 : 0x40 / 255)
        opacity: 0
    }
    background: Rectangle {
        implicitWidth: control.interactive ? 16 : 4
        implicitHeight: control.interactive ? 16 : 4
        color: "#0e000000"
        opacity: 0
        visible: control.interactive
    }

    states: State {
        name: "active"
        when: control.policy === T.ScrollBar.AlwaysOn || (control.active && control.size < 1.0)
    }
    transitions: [
        Transition {
            to: "active"
            NumberAnimation {
                targets: [control.contentItem, control.background]
                property: "opacity"
                to: 1
            }
        },
        Transition {
            from: "active"
            SequentialAnimation {
                PropertyAction {
                    targets: [control.contentItem, control.background]
                    property: "opacity"
                    value: 1
                }
                PauseAnimation {
                    duration: 2450
                }
                NumberAnimation {
                    targets: [control.contentItem, control.background]
                    property: "opacity"
                    to: 0
                }
            }
        }
    ]
}
