import QtQuick
import Corvane

// Opens the device-limit dialog the way the sign-in screen does.
Item {
    Component.onCompleted: {
        const component = Qt.createComponent("qrc:/qt/qml/Corvane/features/auth/widgets/device_limit_dialog.qml")
        const dialog = component.createObject(this, { email: "a@corvane.example", code: "123456" })
        dialog.open()
    }
}
