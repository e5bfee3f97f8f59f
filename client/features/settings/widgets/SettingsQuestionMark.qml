import QtQuick
import Corvane

// A small grey disc with a question mark: something here has an explanation.
Item {
    id: root

    property string accessibleName
    signal clicked()

    width: 18
    height: 18
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: "Подробнее: " + accessibleName
    Accessible.onPressAction: root.clicked()

    FocusRing {
        shown: root.activeFocus
        targetRadius: width / 2
    }
    Rectangle {
        anchors.fill: parent
        radius: 9
        color: Theme.questionMark
        Text {
            anchors.centerIn: parent
            text: "?"
            font.family: Theme.fontFamily
            font.pixelSize: 12
            font.weight: Font.Bold
            color: Theme.textPrimary
        }
    }
    MouseArea {
        anchors.fill: parent
        anchors.margins: -6
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
    Keys.onPressed: event => {
        if (!event.isAutoRepeat && (event.key === Qt.Key_Select || event.key === Qt.Key_Enter
                                    || event.key === Qt.Key_Return || event.key === Qt.Key_Space)) {
            event.accepted = true
            root.clicked()
        }
    }
}
