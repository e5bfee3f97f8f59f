import QtQuick
import Corvane

// The remote-friendly controls in a column, counting what they do.
Item {
    property int buttonPresses: 0
    property int loadingPresses: 0
    property int textPresses: 0
    property int tileTaps: 0
    property var switchRequests: []
    property string submitted

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }
    Column {
        x: 40
        y: 40
        width: 360
        spacing: 16

        TvField {
            objectName: "field"
            width: parent.width
            placeholderText: "E-mail"
            onSubmitted: parent.parent.submitted = text
        }
        AppButton {
            objectName: "button"
            glow: true
            width: parent.width
            text: "Войти"
            onClicked: buttonPresses++
        }
        AppButton {
            objectName: "loadingButton"
            glow: true
            width: parent.width
            text: "Подождите"
            loading: true
            onClicked: loadingPresses++
        }
        Row {
            spacing: 24
            AppButton {
                objectName: "textButton"
                variant: "text"
                text: "Отмена"
                onClicked: textPresses++
            }
            TvFocusSwitch {
                objectName: "switch"
                value: true
                onToggled: value => switchRequests = switchRequests.concat([value])
            }
        }
        TvFocusable {
            objectName: "tile"
            width: parent.width
            height: 64
            onTapped: tileTaps++
            Rectangle {
                anchors.fill: parent
                anchors.margins: 4
                radius: 10
                color: Theme.card
            }
        }
    }
}
