import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

// "Выбрать приложения": the installed applications with a search; a tap adds
// one to the own list and checks it. Stays open for more; "Готово" closes.
// Made on demand and destroyed once closed.
AppSheet {
    id: sheet
    objectName: "appPickerSheet"

    // The settings controller (list, filter and the adding itself).
    property var controller
    property real heightFraction: 0.85
    property var addedInSession: []
    property var allApps: []
    property bool loading: true
    // Without an engine that can keep applications out of the tunnel the
    // sheet says so instead of offering a choice that would do nothing.
    readonly property bool unavailable: !!controller && !controller.appExclusionsAvailable

    height: Math.round(parent.height * heightFraction)
    padding: 16
    topPadding: 10
    title: titleText.text
    summary: unavailable ? unavailableText.text : ""

    onAboutToShow: addedInSession = controller ? controller.listedPackages() : []
    // Comes at the end of the fade-in, so the sheet and its ring have been
    // drawn before the applications are read. Without a fade it would come
    // inside open(), and the rows would exist before the sheet had a size.
    onOpened: {
        if (unavailable) {
            doneButton.forceActiveFocus(Qt.TabFocusReason)
            loading = false
            return
        }
        search.forceActiveFocus(Qt.TabFocusReason)
        // After the first frame, so the progress ring shows while reading.
        Qt.callLater(_load)
    }

    function _load() {
        if (!controller)
            return
        allApps = controller.installedApps()
        loading = false
    }
    function _pick(app) {
        if (addedInSession.indexOf(app.packageName) >= 0)
            return
        addedInSession = addedInSession.concat([app.packageName])
        controller.addApp(app.name, app.packageName)
    }

    contentItem: ColumnLayout {
        spacing: 12

        // Grab bar: drag between half and nearly the whole height.
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 20
            Rectangle {
                anchors.centerIn: parent
                width: 40
                height: 4
                radius: 2
                color: Theme.sheetHandle
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.SizeVerCursor
                property real startY
                property real startFraction
                onPressed: mouse => {
                    startY = mapToItem(null, mouse.x, mouse.y).y
                    startFraction = sheet.heightFraction
                }
                onPositionChanged: mouse => {
                    const dy = mapToItem(null, mouse.x, mouse.y).y - startY
                    sheet.heightFraction = Math.max(0.5, Math.min(0.95, startFraction - dy / sheet.parent.height))
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Text {
                id: titleText
                Layout.fillWidth: true
                text: "Выбрать приложения"
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.weight: Font.Bold
                color: Theme.textPrimary
                elide: Text.ElideRight
            }
            AppButton {
                id: doneButton
                objectName: "backButton"
                compact: true
                text: "Готово"
                implicitHeight: 40
                onClicked: sheet.close()
            }
        }
        SettingsTextField {
            id: search
            objectName: "appSearchField"
            Layout.fillWidth: true
            visible: !sheet.unavailable
            placeholderText: "Поиск..."
            leftPadding: 42
            Text {
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: "search"
                font.family: Theme.iconFont
                font.pixelSize: 20
                color: Theme.textMuted
            }
            Keys.onDownPressed: list.forceActiveFocus(Qt.TabFocusReason)
        }
        Text {
            id: unavailableText
            objectName: "appExclusionsUnavailable"
            Layout.fillWidth: true
            Layout.topMargin: 24
            visible: sheet.unavailable
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "Исключение приложений пока недоступно на этом компьютере"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            color: Theme.textSecondary
        }
        Text {
            objectName: "appExclusionsMissing"
            Layout.fillWidth: true
            visible: sheet.unavailable && text.length > 0
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            text: sheet.controller ? sheet.controller.appExclusionsMissing : ""
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: Theme.textMuted
        }
        Item {
            Layout.fillHeight: true
            visible: sheet.unavailable
        }
        // The list keeps its place while the applications are read, so its
        // rows are laid out where they show from the moment they exist.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !sheet.unavailable
            ListView {
                id: list
                objectName: "appList"
                anchors.fill: parent
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                keyNavigationEnabled: true
                activeFocusOnTab: true
                highlightMoveDuration: 0
                model: sheet.controller && !sheet.loading && !sheet.unavailable ? sheet.controller.filterApps(sheet.allApps, search.text) : []
                ScrollBar.vertical: ScrollBar {}
                delegate: Item {
                    id: row
                    required property var modelData
                    required property int index
                    readonly property bool added: sheet.addedInSession.indexOf(modelData.packageName) >= 0
                    width: list.width
                    height: 60
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.name
                    Rectangle {
                        anchors.fill: parent
                        anchors.margins: 2
                        radius: Theme.radiusSmall
                        color: rowMouse.containsMouse && !row.added ? Theme.rowHover : "transparent"
                        border.width: list.activeFocus && list.currentIndex === row.index ? 2 : 0
                        border.color: Theme.keyFocusRing
                    }
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 10
                        spacing: 12
                        Rectangle {
                            Layout.preferredWidth: 36
                            Layout.preferredHeight: 36
                            radius: 8
                            color: appIcon.status === Image.Ready ? "transparent" : Theme.focusFill
                            // The entry's own picture, read off the UI thread;
                            // the glyph until it is there or when there is none.
                            Image {
                                id: appIcon
                                objectName: "appIcon"
                                anchors.centerIn: parent
                                width: 32
                                height: 32
                                sourceSize.width: 64
                                sourceSize.height: 64
                                source: row.modelData.icon || ""
                                asynchronous: true
                                smooth: true
                                mipmap: true
                                fillMode: Image.PreserveAspectFit
                                visible: status === Image.Ready
                            }
                            Text {
                                anchors.centerIn: parent
                                visible: appIcon.status !== Image.Ready
                                text: "apps"
                                font.family: Theme.iconFont
                                font.pixelSize: 20
                                color: Theme.textMuted
                            }
                        }
                        Column {
                            Layout.fillWidth: true
                            Text {
                                width: parent.width
                                textFormat: Text.PlainText
                                text: row.modelData.name
                                font.family: Theme.fontFamily
                                font.pixelSize: 15
                                color: Theme.textPrimary
                                elide: Text.ElideRight
                            }
                            Text {
                                width: parent.width
                                textFormat: Text.PlainText
                                text: row.modelData.packageName
                                font.family: Theme.fontFamily
                                font.pixelSize: 12
                                color: Theme.textMuted
                                elide: Text.ElideMiddle
                            }
                        }
                        Text {
                            textFormat: Text.PlainText
                            text: row.added ? "check_circle" : "add_circle_outline"
                            font.family: Theme.iconFont
                            font.pixelSize: 22
                            color: row.added ? Theme.badgeActive : Theme.accent
                        }
                    }
                    MouseArea {
                        id: rowMouse
                        anchors.fill: parent
                        hoverEnabled: true
                        enabled: !row.added
                        cursorShape: Qt.PointingHandCursor
                        onClicked: sheet._pick(row.modelData)
                    }
                }
                Keys.onPressed: event => {
                    if (!event.isAutoRepeat && currentIndex >= 0 && (event.key === Qt.Key_Select || event.key === Qt.Key_Enter
                                        || event.key === Qt.Key_Return || event.key === Qt.Key_Space)) {
                        event.accepted = true
                        sheet._pick(model[currentIndex])
                    }
                }
            }
            BusyIndicator {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.top: parent.top
                anchors.topMargin: 24
                visible: sheet.loading
                running: visible
                Material.accent: Theme.accent
            }
            Text {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.topMargin: 24
                visible: !sheet.loading && list.count === 0
                horizontalAlignment: Text.AlignHCenter
                text: "Приложения не найдены"
                font.family: Theme.fontFamily
                font.pixelSize: 14
                color: Theme.textMuted
            }
        }
    }
}
