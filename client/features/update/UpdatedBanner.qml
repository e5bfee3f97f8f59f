import QtQuick
import QtQuick.Templates as T
import QtQuick.Layouts
import Corvane

// Says which version this run was just updated to; closes itself after 5 s.
BannerFrame {
    id: banner
    objectName: "updatedBanner"

    property string version
    property var closeAction: null
    // Tests shorten it.
    property int timeoutMs: 5000

    function _hide() {
        if (!banner.hiding)
            banner.hide(() => { if (banner.closeAction) banner.closeAction() })
    }

    // One shot: nothing ticks while it waits.
    Timer {
        interval: banner.timeoutMs
        running: true
        onTriggered: banner._hide()
    }

    RowLayout {
        anchors.fill: parent
        spacing: 10

        T.Label {
            text: "check_circle"
            font.family: Theme.iconFont
            font.pixelSize: 22
            color: "#33D17A"
        }
        T.Label {
            objectName: "updatedBannerText"
            Layout.fillWidth: true
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: Theme.textPrimary
            textFormat: Text.PlainText
            text: "Обновлено до " + banner.version
        }
        AppButton {
            objectName: "updatedClose"
            variant: "icon"
            icon: "close"
            implicitWidth: 32
            implicitHeight: 32
            iconSize: 18
            contentColor: Theme.textSecondary
            accessibleName: "Закрыть"
            focus: true
            onClicked: banner._hide()
        }
    }
}
