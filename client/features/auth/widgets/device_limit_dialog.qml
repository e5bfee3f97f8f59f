import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

// DeviceLimitDialog: the account is full. Lists its devices with the e-mail
// and code of the refused sign-in and removes one. Modal; neither a tap
// outside nor Escape closes it: its owner does, after either action.
AppDialog {
    id: dialog
    objectName: "deviceLimitDialog"

    property string email
    property string code
    signal deviceRemoved()
    signal cancelled()

    maxWidth: 420
    dismissable: false
    title: titleText.text
    summary: bodyText.text

    DeviceLimitController {
        id: ctl
        email: dialog.email
        code: dialog.code
        onDeviceRemoved: dialog.deviceRemoved()
    }

    Rectangle {
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: 64
        Layout.preferredHeight: 64
        radius: 32
        color: Theme.accentTint
        Text {
            anchors.centerIn: parent
            text: "devices"
            font.family: Theme.iconFont
            font.pixelSize: 32
            color: Theme.accent
        }
    }
    Text {
        id: titleText
        font.family: Theme.fontFamily
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: "Достигнут лимит устройств"
        color: Theme.textPrimary
        font.pixelSize: 20
        font.weight: Font.Bold
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }
    Text {
        id: bodyText
        font.family: Theme.fontFamily
        Layout.fillWidth: true
        Layout.topMargin: 6
        text: "Удалите одно из устройств чтобы продолжить"
        color: Theme.textMuted
        font.pixelSize: 14
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }

    Item {
        visible: ctl.loading
        Layout.fillWidth: true
        Layout.topMargin: 16
        Layout.preferredHeight: 72
        BusyIndicator {
            anchors.centerIn: parent
            running: parent.visible
            Material.accent: Theme.accent
        }
    }

    Text {
        font.family: Theme.fontFamily
        visible: !ctl.loading && ctl.error !== ""
        Layout.fillWidth: true
        Layout.topMargin: 20
        textFormat: Text.PlainText
        text: ctl.error
        color: Theme.accent
        font.pixelSize: 14
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }

    ListView {
        id: list
        objectName: "deviceLimitList"
        visible: !ctl.loading && ctl.error === ""
        Layout.fillWidth: true
        Layout.topMargin: 16
        Layout.preferredHeight: Math.min(contentHeight, 260)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: ctl.rows
        ScrollBar.vertical: ScrollBar {
            policy: list.contentHeight > list.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        delegate: Item {
            id: row
            required property var modelData
            required property int index
            width: ListView.view.width
            height: 60

            Rectangle {
                visible: row.index > 0
                width: parent.width
                height: 1
                color: Theme.hairline
            }
            Text {
                font.family: Theme.fontFamily
                id: mark
                anchors.left: parent.left
                anchors.leftMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                textFormat: Text.PlainText
                text: row.modelData.mark
                font.pixelSize: 22
            }
            Column {
                anchors.left: mark.right
                anchors.leftMargin: 12
                anchors.right: action.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    font.family: Theme.fontFamily
                    width: parent.width
                    textFormat: Text.PlainText
                    text: row.modelData.name
                    color: Theme.textPrimary
                    font.pixelSize: 15
                    elide: Text.ElideRight
                }
                Text {
                    font.family: Theme.fontFamily
                    visible: text !== ""
                    textFormat: Text.PlainText
                    text: row.modelData.date
                    color: Theme.textMuted
                    font.pixelSize: 12
                }
            }
            Item {
                id: action
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 40
                AppButton {
                    objectName: "removeDeviceButton"
                    variant: "icon"
                    implicitWidth: 40
                    implicitHeight: 40
                    anchors.fill: parent
                    visible: !row.modelData.deleting
                    icon: "delete_outline"
                    contentColor: Theme.accent
                    accessibleName: "Удалить " + row.modelData.name
                    onClicked: ctl.deleteDevice(row.modelData.id)
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    padding: 0
                    visible: row.modelData.deleting
                    running: visible
                    Material.accent: Theme.accent
                }
            }
        }
    }

    AppButton {
        id: cancel
        variant: "text"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 12
        text: "Отмена"
        onClicked: dialog.cancelled()
    }
}
