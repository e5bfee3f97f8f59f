import QtQuick
import QtQuick.Controls.Material
import Corvane

// The window's Material colours, which a controls' ApplicationWindow would
// declare itself. Main.qml makes this once the style may load, before any
// control exists.
QtObject {
    required property Window window

    Component.onCompleted: {
        window.Material.theme = Material.Dark
        window.Material.accent = Theme.accent
        window.Material.primary = Theme.accent
        window.Material.background = Theme.scaffold
        window.Material.foreground = Theme.textPrimary
    }
}
