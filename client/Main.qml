import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ApplicationWindow {
    id: window
    title: "Corvane"
    width: 460
    height: 760
    minimumWidth: 360
    minimumHeight: 520
    visible: true
    color: Theme.scaffold
    font.family: Theme.fontFamily

    Material.theme: Material.Dark
    Material.accent: Theme.accent
    Material.primary: Theme.accent
    Material.background: Theme.scaffold
    Material.foreground: Theme.textPrimary

    // The router's pages fill this area.
    Item {
        id: routeArea
        objectName: "routeArea"
        anchors.fill: parent
    }
}
