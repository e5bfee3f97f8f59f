import QtQuick
import Corvane

// A section caption in small grey bold letters; with a tooltip text, a
// question mark follows that explains the section.
Row {
    id: root

    property string title
    property string tooltip
    property string helpName
    signal tooltipRequested(string text)

    spacing: 6
    leftPadding: 4
    height: 22

    Text {
        anchors.verticalCenter: parent.verticalCenter
        textFormat: Text.PlainText
        text: root.title
        font.family: Theme.fontFamily
        font.pixelSize: 13
        font.weight: Font.Bold
        color: Theme.textMuted
    }
    SettingsQuestionMark {
        objectName: root.helpName
        anchors.verticalCenter: parent.verticalCenter
        visible: root.tooltip !== ""
        accessibleName: root.title
        onClicked: root.tooltipRequested(root.tooltip)
    }
}
