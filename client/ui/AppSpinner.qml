import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A loading button's spinner, in a file of its own so that the controls'
// style loads when a button first waits, not with every screen that has one.
BusyIndicator {
    property color color: Theme.accent

    padding: 0
    running: visible
    Material.accent: color
}
