import QtQuick
import QtQuick.Shapes
import QtQuick.Window
import Corvane

// The home screen's location card: the flag of the shown server in a circle,
// a title, a line with a status dot, and a chevron to the locations screen.
Item {
    id: card

    // "bolt" (automatic mode), "video" (the video server) or "country".
    property string flagKind: "bolt"
    property string flagCode
    property bool flagAvailable: false
    property string title
    property string line
    property bool lineHighlighted: false
    property bool connected: false
    readonly property bool focused: activeFocus

    signal clicked()

    implicitHeight: 76
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: line
    Accessible.onPressAction: card.clicked()

    readonly property color surface: mouse.pressed ? Theme.cardRaised
                                                   : mouse.containsMouse ? Qt.lighter(Theme.card, 1.18) : Theme.card

    // Keyboard or remote focus: a red frame just outside the card.
    Rectangle {
        objectName: "cardFocusRing"
        anchors.fill: parent
        anchors.margins: -4
        radius: Theme.radiusLarge + 4
        visible: card.focused
        color: Theme.tvFocusableFill
        border.width: 2
        border.color: Theme.accent
    }

    Rectangle {
        id: background
        anchors.fill: parent
        radius: Theme.radiusLarge
        color: card.surface
        border.width: 1
        border.color: card.connected ? Theme.statusConnected : Theme.hairline
        Behavior on border.color {
            ColorAnimation {
                duration: Theme.statusColorMs
            }
        }
    }

    ServerFlag {
        id: flag
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        kind: card.flagKind
        code: card.flagCode
        available: card.flagAvailable
        maskColor: card.surface
    }

    Column {
        anchors.left: flag.right
        anchors.leftMargin: 14
        anchors.right: chevron.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4

        Text {
            font.family: Theme.fontFamily
            objectName: "cardTitle"
            width: parent.width
            textFormat: Text.PlainText
            text: card.title
            color: Theme.textPrimary
            font.pixelSize: 17
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
        Row {
            width: parent.width
            spacing: 7
            PulsingDot {
                anchors.verticalCenter: parent.verticalCenter
                color: card.connected ? Theme.statusConnected : Theme.statusDisconnected
                ground: card.surface
                pulsing: card.connected
            }
            Text {
                font.family: Theme.fontFamily
                objectName: "cardLine"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 17
                textFormat: Text.PlainText
                text: card.line
                color: card.lineHighlighted ? Theme.statusConnected : Theme.textMuted
                font.pixelSize: 13
                elide: Text.ElideRight
            }
        }
    }

    Text {
        id: chevron
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        text: "chevron_right"
        font.family: Theme.iconFont
        font.pixelSize: 26
        color: card.focused ? Theme.textPrimary : Theme.textMuted
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: card.clicked()
    }

    Keys.onPressed: event => {
        if (event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Select || event.key === Qt.Key_Enter || event.key === Qt.Key_Return
                || event.key === Qt.Key_Space) {
            event.accepted = true
            card.clicked()
        }
    }

    // _buildServerFlag: a bolt painted gold to orange for automatic mode, a
    // red square with a white play icon for the video server, or the
    // country's flag cut to a circle (its code while the picture is missing).
    component ServerFlag: Item {
        id: serverFlag
        property string kind
        property string code
        property bool available
        property color maskColor
        readonly property int diameter: 46

        width: diameter
        height: diameter

        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: Theme.cardRaised
        }

        Shape {
            anchors.centerIn: parent
            width: 26
            height: 26
            visible: serverFlag.kind === "bolt"
            layer.enabled: visible
            layer.samples: 4
            layer.smooth: true
            ShapePath {
                strokeWidth: -1
                strokeColor: "transparent"
                fillGradient: LinearGradient {
                    x1: 13
                    y1: 2
                    x2: 13
                    y2: 24
                    GradientStop {
                        position: 0
                        color: Theme.boltGold
                    }
                    GradientStop {
                        position: 1
                        color: Theme.boltOrange
                    }
                }
                PathSvg {
                    path: "M 8 2 L 8 14 L 11.5 14 L 11.5 24 L 19 11 L 14.5 11 L 19 2 Z"
                }
            }
        }

        Rectangle {
            anchors.centerIn: parent
            width: 26
            height: 26
            radius: 7
            visible: serverFlag.kind === "video"
            color: Theme.videoMark
            Text {
                anchors.centerIn: parent
                text: "play_arrow"
                font.family: Theme.iconFont
                font.pixelSize: 20
                color: Theme.textPrimary
            }
        }

        Text {
            anchors.centerIn: parent
            visible: serverFlag.kind === "country" && (!serverFlag.available || flagImage.status !== Image.Ready)
            textFormat: Text.PlainText
            text: serverFlag.code !== "" ? serverFlag.code.toUpperCase() : "public"
            font.family: serverFlag.code !== "" ? Theme.fontFamily : Theme.iconFont
            font.pixelSize: serverFlag.code !== "" ? 14 : 24
            font.weight: Font.DemiBold
            color: Theme.textSecondary
        }

        Image {
            id: flagImage
            anchors.fill: parent
            visible: serverFlag.kind === "country" && serverFlag.available
            source: visible ? "qrc:/assets/flags/" + serverFlag.code + ".svg" : ""
            sourceSize.width: 2 * serverFlag.diameter * 4 / 3
            sourceSize.height: 2 * serverFlag.diameter
            fillMode: Image.PreserveAspectCrop
            smooth: true
        }

        // The flag's corners, painted over in the card's colour: a circle
        // without a mask effect, so it holds on every graphics backend.
        Shape {
            anchors.fill: parent
            visible: flagImage.visible && flagImage.status === Image.Ready
            layer.enabled: visible
            layer.samples: 4
            layer.smooth: true
            ShapePath {
                strokeWidth: -1
                strokeColor: "transparent"
                fillColor: serverFlag.maskColor
                fillRule: ShapePath.OddEvenFill
                PathSvg {
                    path: "M -1 -1 L 47 -1 L 47 47 L -1 47 Z M 23 0 A 23 23 0 1 0 23 46 A 23 23 0 1 0 23 0 Z"
                }
            }
        }

        // A smooth edge over the mask's stair steps, then the outline.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -1
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: serverFlag.maskColor
            antialiasing: true
        }
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: "transparent"
            border.width: 1
            border.color: Theme.hairline
            antialiasing: true
        }
    }

    // The status dot: green and breathing while connected, red and still
    // otherwise. The halo steps five times a second from a timer, not sixty
    // from an animation, and while nothing lies over it, it is painted in a
    // tiny window of its own (see BreathingDot): a connected, idle client
    // stays cheap.
    component PulsingDot: Item {
        id: dot
        property color color
        // What lies beneath the dot.
        property color ground
        property bool pulsing: false
        // 0..1 around one breath.
        property real phase: 0

        width: 10
        height: 10

        BreathingDot {
            objectName: "breathingDot"
            anchors.centerIn: parent
            // The halo's widest and its antialiased edge.
            width: 20
            height: 20
            color: dot.color
            ground: dot.ground
            pulsing: dot.pulsing
            breath: 0.5 - 0.5 * Math.cos(2 * Math.PI * dot.phase)
        }
        Timer {
            objectName: "dotPulseTimer"
            interval: 200
            repeat: true
            // Not while nobody can see it.
            running: dot.pulsing && dot.visible && dot.Window.visibility !== Window.Minimized
                     && dot.Window.visibility !== Window.Hidden
            onTriggered: dot.phase = (dot.phase + 0.1) % 1
            onRunningChanged: dot.phase = 0
        }
    }
}
