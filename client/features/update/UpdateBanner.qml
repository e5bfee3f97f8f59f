import QtQuick
import QtQuick.Templates as T
import QtQuick.Layouts
import Corvane

// Offers a newer build: download with progress, then install.
BannerFrame {
    id: banner
    objectName: "updateBanner"

    property var info: ({})
    // Runs after the hide animation when the cross is used.
    property var closeAction: null

    readonly property bool downloading: ctl.phase === "downloading"
    // The keyboard was on "Отмена" when the download ended: the action takes it.
    property bool actionTakesFocus: false

    UpdateBannerController {
        id: ctl
        offer: banner.info
    }

    function _hideThen(action) {
        banner.hide(action)
    }

    RowLayout {
        anchors.fill: parent
        spacing: 10

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 6

            T.Label {
                objectName: "updateBannerText"
                Layout.fillWidth: true
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: ctl.error !== "" ? Theme.accentBright : Theme.textPrimary
                textFormat: Text.PlainText
                text: ctl.error !== "" ? ctl.error
                     : ctl.phase === "downloading" ? "Скачивание…"
                     : ctl.phase === "ready" ? "Готово к установке"
                     : "Доступно обновление " + (banner.info.latest || "")
            }

            // Thin bar; indeterminate until the first fraction arrives, and
            // only then does anything move.
            Item {
                objectName: "updateProgress"
                visible: banner.downloading
                Layout.fillWidth: true
                implicitHeight: 3
                clip: true

                Rectangle {
                    anchors.fill: parent
                    radius: 1.5
                    color: Qt.rgba(1, 1, 1, 0.12)
                }
                Rectangle {
                    visible: ctl.progress > 0
                    height: parent.height
                    radius: 1.5
                    width: parent.width * Math.min(1, ctl.progress)
                    color: Theme.accent
                }
                Rectangle {
                    id: sweep
                    visible: ctl.progress <= 0
                    height: parent.height
                    radius: 1.5
                    width: parent.width * 0.3
                    color: Theme.accent
                    NumberAnimation on x {
                        running: banner.downloading && ctl.progress <= 0 && banner.visible
                        from: -sweep.width
                        to: sweep.parent.width
                        duration: 1100
                        loops: Animation.Infinite
                    }
                }
            }
        }

        T.Label {
            objectName: "updatePercent"
            visible: banner.downloading
            textFormat: Text.PlainText
            text: Math.round(ctl.progress * 100) + "%"
            font.pixelSize: 13
            color: Theme.textSecondary
            Layout.rightMargin: 6
        }

        AppButton {
            id: cancelButton
            objectName: "updateCancel"
            implicitHeight: 34
            radius: height / 2
            horizontalPadding: 14
            fontSize: 13
            visible: banner.downloading
            text: "Отмена"
            onActiveFocusChanged: {
                if (activeFocus)
                    banner.actionTakesFocus = true
                else if (visible)
                    banner.actionTakesFocus = false
            }
            onClicked: ctl.cancelDownload()
        }

        AppButton {
            id: actionButton
            objectName: "updateAction"
            implicitHeight: 34
            radius: height / 2
            horizontalPadding: 14
            fontSize: 13
            visible: !banner.downloading
            focus: true
            text: ctl.phase === "ready" ? "Установить" : ctl.error === "" ? "Скачать" : "Повторить"
            onVisibleChanged: {
                if (visible && banner.actionTakesFocus) {
                    banner.actionTakesFocus = false
                    forceActiveFocus(Qt.OtherFocusReason)
                }
            }
            onClicked: {
                const hadFocus = actionButton.activeFocus
                ctl.primaryAction()
                if (banner.downloading && hadFocus)
                    cancelButton.forceActiveFocus(Qt.OtherFocusReason)
            }
        }

        AppButton {
            objectName: "updateClose"
            variant: "icon"
            icon: "close"
            implicitWidth: 32
            implicitHeight: 32
            iconSize: 18
            contentColor: Theme.textSecondary
            accessibleName: "Закрыть"
            visible: !banner.downloading && !banner.info.mandatory
            onClicked: banner._hideThen(banner.closeAction)
        }
    }
}
