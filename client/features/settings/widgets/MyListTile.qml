import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

// "Мои исключения": the own sites and applications with their switch, each
// entry removable, and the two ways to add one.
Column {
    id: tile

    property var controller
    property bool expanded: false

    signal addSiteRequested()
    signal addAppRequested()

    ExpandTileHeader {
        width: parent.width
        objectName: "myListTile"
        icon: "list"
        title: "Мои исключения"
        subtitle: tile.controller.myListSubtitle
        expanded: tile.expanded
        onToggled: tile.expanded = !tile.expanded
        Switch {
            objectName: "myListSwitch"
            checked: tile.controller.myListEnabled
            Material.accent: Theme.accent
            Accessible.name: "Мои исключения"
            onToggled: tile.controller.setMyListEnabled(checked)
            FocusRing {
                anchors.margins: 6
                shown: parent.activeFocus && !Tv.isTv
                targetRadius: height / 2
            }
        }
    }
    Repeater {
        model: tile.expanded ? tile.controller.myEntries : []
        delegate: Column {
            id: entry
            required property var modelData
            required property int index
            width: tile.width
            Rectangle {
                x: 60
                width: parent.width - 60
                height: 1
                color: Theme.divider
            }
            RowLayout {
                width: parent.width
                height: 52
                spacing: 12
                Text {
                    Layout.leftMargin: 20
                    Layout.preferredWidth: 28
                    textFormat: Text.PlainText
                    text: entry.modelData.isApp ? "apps" : "language"
                    font.family: Theme.iconFont
                    font.pixelSize: 20
                    color: Theme.textMuted
                }
                Column {
                    Layout.fillWidth: true
                    spacing: 1
                    Text {
                        width: parent.width
                        textFormat: Text.PlainText
                        text: entry.modelData.name
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        color: Theme.textPrimary
                        elide: Text.ElideRight
                    }
                    Text {
                        width: parent.width
                        textFormat: Text.PlainText
                        text: entry.modelData.detail
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                        color: Theme.textMuted
                        elide: Text.ElideMiddle
                    }
                }
                AppButton {
                    objectName: "removeEntry" + entry.index
                    variant: "icon"
                    Layout.rightMargin: 10
                    Layout.preferredWidth: 36
                    Layout.preferredHeight: 36
                    icon: "close"
                    iconSize: 18
                    contentColor: Theme.textMuted
                    accessibleName: "Удалить " + entry.modelData.name
                    onClicked: tile.controller.removeEntry(entry.index)
                }
            }
        }
    }
    Rectangle {
        width: parent.width
        height: 1
        color: Theme.divider
        visible: tile.expanded
    }
    Row {
        width: parent.width
        height: 52
        visible: tile.expanded
        SettingsRow {
            objectName: "addSiteButton"
            width: (parent.width - 1) / 2
            height: parent.height
            icon: "language"
            title: "Сайт"
            onClicked: tile.addSiteRequested()
        }
        Rectangle {
            width: 1
            height: parent.height - 16
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.divider
        }
        SettingsRow {
            objectName: "addAppButton"
            width: (parent.width - 1) / 2
            height: parent.height
            icon: "apps"
            title: "Приложение"
            onClicked: tile.addAppRequested()
        }
    }
}
