import QtQuick
import QtQuick.Shapes
import Corvane

// The big round button of the home screen: a dark disc in a ring of the
// status colour, a soft glow around it and a rim glow inside. At rest it shows
// a power icon; while connecting or disconnecting a turning arc takes the
// icon's place and the glows pulse. Every part is a plain item or shape, so it
// looks the same on every graphics backend.
Item {
    id: root

    property color color: Theme.statusDisconnected
    property bool busy: false
    // The television size: smaller, as a remote user sits further away.
    property bool compact: false
    // A little smaller in short windows, so the screen fits without scrolling.
    property bool reduced: false
    // Larger on a tall desktop window.
    property bool large: false
    property string accessibleName

    readonly property real size: compact ? 150 : reduced ? 200 : large ? 280 : 240
    readonly property real discSize: compact ? 108 : reduced ? 144 : large ? 200 : 172
    readonly property real iconSize: compact ? 42 : reduced ? 54 : large ? 76 : 64
    readonly property bool focused: activeFocus
    // 0..1 and back while busy; the glows follow half of it plus one half.
    property real pulse: 0
    readonly property real glowStrength: busy ? 0.5 + pulse / 2 : 1

    signal clicked()

    implicitWidth: size
    implicitHeight: size
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.onPressAction: root.clicked()

    SequentialAnimation {
        id: pulseAnimation
        running: root.busy && root.visible
        loops: Animation.Infinite
        NumberAnimation {
            target: root
            property: "pulse"
            from: 0
            to: 1
            duration: Theme.glowPulseMs
            easing.type: Easing.InOutSine
        }
        NumberAnimation {
            target: root
            property: "pulse"
            from: 1
            to: 0
            duration: Theme.glowPulseMs
            easing.type: Easing.InOutSine
        }
        // Stopped: back to its start.
        onRunningChanged: {
            if (!running)
                root.pulse = 0
        }
    }

    function withAlpha(c, a) {
        return Qt.rgba(c.r, c.g, c.b, a)
    }

    Item {
        id: face
        anchors.centerIn: parent
        width: root.size
        height: root.size
        scale: mouse.pressed ? 0.96 : 1
        Behavior on scale {
            NumberAnimation {
                duration: 110
                easing.type: Easing.OutQuad
            }
        }

        // The glows, the disc and its ring, drawn once into a texture and
        // then only copied on each frame: the gradients are dear on a
        // software renderer and the home screen redraws while the location
        // dot breathes. The texture is drawn again only when the colour or
        // the pulse changes.
        Item {
            id: art
            objectName: "connectArt"
            anchors.fill: parent
            layer.enabled: true
            layer.smooth: true

            // Outer glow: strongest at the disc's edge, gone at the button's edge.
            Shape {
                id: outerGlow
                anchors.fill: parent
                opacity: root.glowStrength
                ShapePath {
                    strokeWidth: -1
                    strokeColor: "transparent"
                    fillGradient: RadialGradient {
                        centerX: root.size / 2
                        centerY: root.size / 2
                        centerRadius: root.size / 2
                        focalX: centerX
                        focalY: centerY
                        GradientStop {
                            position: 0
                            color: root.withAlpha(root.color, 0)
                        }
                        GradientStop {
                            position: root.discSize / root.size - 0.04
                            color: root.withAlpha(root.color, 0.42)
                        }
                        GradientStop {
                            position: root.discSize / root.size + 0.02
                            color: root.withAlpha(root.color, 0.30)
                        }
                        GradientStop {
                            position: 0.86
                            color: root.withAlpha(root.color, 0.09)
                        }
                        GradientStop {
                            position: 1
                            color: root.withAlpha(root.color, 0)
                        }
                    }
                    PathAngleArc {
                        centerX: root.size / 2
                        centerY: root.size / 2
                        radiusX: root.size / 2
                        radiusY: root.size / 2
                        startAngle: 0
                        sweepAngle: 360
                    }
                }
            }

            // A faint track around the disc.
            Rectangle {
                anchors.centerIn: parent
                width: root.discSize + (root.compact ? 16 : 24)
                height: width
                radius: width / 2
                color: "transparent"
                border.width: 1
                border.color: root.withAlpha(root.color, 0.28 * root.glowStrength)
            }


            // The disc.
            Rectangle {
                id: disc
                anchors.centerIn: parent
                width: root.discSize
                height: width
                radius: width / 2
                gradient: Gradient {
                    GradientStop {
                        position: 0
                        color: Theme.discTop
                    }
                    GradientStop {
                        position: 1
                        color: Theme.discBottom
                    }
                }
            }

            // Rim glow inside the disc.
            Shape {
                anchors.centerIn: parent
                width: root.discSize
                height: width
                opacity: root.glowStrength
                ShapePath {
                    strokeWidth: -1
                    strokeColor: "transparent"
                    fillGradient: RadialGradient {
                        centerX: root.discSize / 2
                        centerY: root.discSize / 2
                        centerRadius: root.discSize / 2
                        focalX: centerX
                        focalY: centerY
                        GradientStop {
                            position: 0.62
                            color: root.withAlpha(root.color, 0)
                        }
                        GradientStop {
                            position: 1
                            color: root.withAlpha(root.color, 0.26)
                        }
                    }
                    PathAngleArc {
                        centerX: root.discSize / 2
                        centerY: root.discSize / 2
                        radiusX: root.discSize / 2
                        radiusY: root.discSize / 2
                        startAngle: 0
                        sweepAngle: 360
                    }
                }
            }

            // The ring.
            Rectangle {
                anchors.centerIn: parent
                width: root.discSize
                height: width
                radius: width / 2
                color: "transparent"
                border.width: root.compact ? 2 : 3
                border.color: root.color
                antialiasing: true
            }
        }

        // Keyboard or remote focus: a white ring between the track and the disc.
        Rectangle {
            objectName: "connectFocusRing"
            anchors.centerIn: parent
            width: root.discSize + 10
            height: width
            radius: width / 2
            visible: root.focused
            color: "transparent"
            border.width: 2
            border.color: Theme.keyFocusRing
        }

        // Hover: a little lighter.
        Rectangle {
            anchors.centerIn: parent
            width: root.discSize
            height: width
            radius: width / 2
            color: Qt.rgba(1, 1, 1, 0.04)
            visible: mouse.containsMouse && !mouse.pressed
        }

        Text {
            objectName: "powerIcon"
            anchors.centerIn: parent
            visible: !root.busy
            text: "power_settings_new"
            font.family: Theme.iconFont
            font.pixelSize: root.iconSize
            color: root.focused ? Theme.textPrimary : root.color
        }

        // Progress: an arc turning in place of the icon.
        Item {
            id: progress
            objectName: "progressRing"
            anchors.centerIn: parent
            width: root.iconSize
            height: width
            visible: root.busy

            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: "transparent"
                border.width: root.compact ? 3 : 4
                border.color: root.withAlpha(root.color, 0.18)
            }
            Shape {
                anchors.fill: parent
                layer.enabled: true
                layer.samples: 4
                layer.smooth: true
                ShapePath {
                    strokeColor: root.focused ? Theme.textPrimary : root.color
                    strokeWidth: root.compact ? 3 : 4
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    PathAngleArc {
                        centerX: progress.width / 2
                        centerY: progress.height / 2
                        radiusX: progress.width / 2 - (root.compact ? 1.5 : 2)
                        radiusY: radiusX
                        startAngle: -90
                        sweepAngle: 110
                    }
                }
            }
            RotationAnimator on rotation {
                running: progress.visible
                from: 0
                to: 360
                duration: 1100
                loops: Animation.Infinite
            }
        }
    }

    // The disc and its ring take the taps, the glow around them does not.
    MouseArea {
        id: mouse
        anchors.centerIn: parent
        width: root.discSize + 16
        height: width
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }

    Keys.onPressed: event => {
        if (event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Select || event.key === Qt.Key_Enter || event.key === Qt.Key_Return
                || event.key === Qt.Key_Space) {
            event.accepted = true
            root.clicked()
        }
    }
}
