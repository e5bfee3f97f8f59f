import QtQuick
import QtQuick.Controls
import Corvane

// A stand-in tab screen for screenshots: a header and a list of rows that
// runs on under the floating tab bar, so its blur has something to show.
Item {
    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }
    ListView {
        anchors.fill: parent
        topMargin: 24
        bottomMargin: 90
        spacing: 10
        header: Item {
            width: ListView.view.width
            height: 64
            Label {
                x: 20
                text: "Локации"
                font.pixelSize: 26
                font.weight: Font.Bold
                color: Theme.textPrimary
            }
        }
        model: [["de", "Германия", "Франкфурт", 34], ["nl", "Нидерланды", "Амстердам", 41],
                ["fi", "Финляндия", "Хельсинки", 48], ["se", "Швеция", "Стокгольм", 52],
                ["pl", "Польша", "Варшава", 57], ["fr", "Франция", "Париж", 63],
                ["gb", "Великобритания", "Лондон", 71], ["us", "США", "Нью-Йорк", 118],
                ["jp", "Япония", "Токио", 203], ["tr", "Турция", "Стамбул", 88]]
        delegate: Rectangle {
            required property var modelData
            x: 16
            width: ListView.view.width - 32
            height: 64
            radius: Theme.radius
            color: Theme.card
            border.color: Theme.outline
            Image {
                id: flag
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 36
                height: 27
                sourceSize: Qt.size(72, 54)
                source: "qrc:/assets/flags/" + modelData[0] + ".svg"
            }
            Column {
                anchors.left: flag.right
                anchors.leftMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                Label {
                    text: modelData[1]
                    color: Theme.textPrimary
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                }
                Label {
                    text: modelData[2]
                    color: Theme.textMuted
                    font.pixelSize: 13
                }
            }
            Label {
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: modelData[3] + " мс"
                color: Theme.successBright
                font.pixelSize: 14
            }
        }
    }
}
