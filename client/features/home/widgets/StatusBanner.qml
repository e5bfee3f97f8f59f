import QtQuick
import Corvane

// A tinted box with an icon and a text (at most `maxLines` lines), and an
// optional text action on the right. Used for the crash log and the two
// connection errors the user can act on.
Item {
    id: banner

    property string icon
    property string text
    property color tone: Theme.bannerOrange
    property color tint: Theme.bannerOrangeTint
    property color border: Theme.bannerOrangeBorder
    property color textColor: Theme.textPrimary
    property int maxLines: 2
    // With an action the text button takes the focus and the taps; without
    // one, a tap anywhere on a `tappable` banner runs `clicked`.
    property string actionText
    property bool tappable: false
    // Shows a close mark: a tap hides the banner.
    property bool dismissible: false
    readonly property bool focused: activeFocus

    signal clicked()
    signal actionClicked()

    implicitHeight: Math.max(52, label.implicitHeight + 26)
    activeFocusOnTab: tappable && actionText === ""
    // A tappable banner is a button; any other is heard through its
    // announcer, with its action beside it.
    Accessible.role: Accessible.Button
    Accessible.ignored: !tappable
    Accessible.name: text
    Accessible.onPressAction: banner.clicked()

    Rectangle {
        anchors.fill: parent
        radius: Theme.radius
        color: banner.tint
        border.width: banner.focused ? 2 : 1
        border.color: banner.focused ? Theme.keyFocusRing : banner.border
    }

    Text {
        id: iconLabel
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        textFormat: Text.PlainText
        text: banner.icon
        font.family: Theme.iconFont
        font.pixelSize: 22
        color: banner.tone
    }

    Text {
        font.family: Theme.fontFamily
        id: label
        anchors.left: iconLabel.right
        anchors.leftMargin: 12
        anchors.right: action.visible ? action.left : closeMark.visible ? closeMark.left : parent.right
        anchors.rightMargin: action.visible || closeMark.visible ? 8 : 14
        anchors.verticalCenter: parent.verticalCenter
        textFormat: Text.PlainText
        text: banner.text
        color: banner.textColor
        font.pixelSize: 14
        font.weight: Font.Medium
        wrapMode: Text.Wrap
        maximumLineCount: banner.maxLines
        elide: Text.ElideRight
    }

    Announcer {
        text: banner.tappable ? "" : banner.text
    }

    MouseArea {
        anchors.fill: parent
        enabled: banner.tappable && banner.actionText === ""
        cursorShape: Qt.PointingHandCursor
        onClicked: banner.clicked()
    }

    Text {
        id: closeMark
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        visible: banner.dismissible && banner.actionText === ""
        text: "close"
        font.family: Theme.iconFont
        font.pixelSize: 18
        color: Theme.textMuted
    }

    // The action: a small pill in the banner's colour.
    AppButton {
        id: action
        objectName: "bannerAction"
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        visible: banner.actionText !== ""
        implicitHeight: 34
        horizontalPadding: 14
        radius: height / 2
        color: banner.tone
        fontSize: 13
        text: banner.actionText
        onClicked: banner.actionClicked()
    }

    Keys.onPressed: event => {
        if (event.isAutoRepeat || !banner.tappable)
            return
        if (event.key === Qt.Key_Select || event.key === Qt.Key_Enter || event.key === Qt.Key_Return
                || event.key === Qt.Key_Space) {
            event.accepted = true
            banner.clicked()
        }
    }
}
