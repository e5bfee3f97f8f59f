import QtQuick
import QtQuick.Layouts
import Corvane

// One group of the preset catalogue: the group switch (on when every service
// is), and when opened, each service with its domains and its own switch.
Column {
    id: tile

    property var group
    property var controller
    property bool expanded: false

    ExpandTileHeader {
        width: parent.width
        objectName: "group_" + tile.group.id
        icon: tile.group.icon
        title: tile.group.title
        subtitle: tile.group.subtitle
        marked: tile.group.partial
        markText: "частично"
        expanded: tile.expanded
        onToggled: tile.expanded = !tile.expanded
        TvFocusSwitch {
            objectName: "groupSwitch_" + tile.group.id
            value: tile.group.fully
            Accessible.name: tile.group.title
            onToggled: v => tile.controller.toggleGroup(tile.group.id, v)
        }
    }
    Repeater {
        model: tile.expanded ? tile.group.services.length : 0
        delegate: Column {
            id: serviceRow
            required property int index
            readonly property var modelData: tile.group.services[index]
            width: tile.width
            Rectangle {
                x: 60
                width: parent.width - 60
                height: 1
                color: Theme.divider
            }
            RowLayout {
                width: parent.width
                height: Math.max(52, serviceTexts.implicitHeight + 14)
                spacing: 8
                Column {
                    id: serviceTexts
                    Layout.fillWidth: true
                    Layout.leftMargin: 60
                    spacing: 1
                    Text {
                        width: parent.width
                        textFormat: Text.PlainText
                        text: serviceRow.modelData.title
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        color: Theme.textPrimary
                        elide: Text.ElideRight
                    }
                    Text {
                        width: parent.width
                        textFormat: Text.PlainText
                        text: serviceRow.modelData.domains
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                        color: Theme.textMuted
                        elide: Text.ElideRight
                    }
                }
                TvFocusSwitch {
                    Layout.rightMargin: 38
                    objectName: "serviceSwitch_" + serviceRow.modelData.id
                    value: serviceRow.modelData.enabled
                    Accessible.name: serviceRow.modelData.title
                    onToggled: v => tile.controller.toggleService(serviceRow.modelData.id, v)
                }
            }
        }
    }
}
