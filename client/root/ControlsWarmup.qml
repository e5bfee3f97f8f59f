import QtQuick
import QtQuick.Controls

// Never made. Compiling it on the QML loader's thread loads the controls'
// style and the controls the screens use, so that the first screen with a
// control opens without that pause (Main.qml's warmControls).
Item {
    BusyIndicator {}
    Label {}
    TextField {}
    Switch {}
    Popup {}
    Dialog {}
}
