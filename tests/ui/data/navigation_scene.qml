import QtQuick

// Focus stops for the arrow-key navigator: a 3 × 3 grid, a stop just off to
// the right of its top row, a hidden and a disabled stop, a wide bar, and a
// scrolling list that has to move to show its last rows.
Item {
    component Stop: Rectangle {
        width: 80
        height: 40
        activeFocusOnTab: true
        color: activeFocus ? "red" : "gray"
    }

    Repeater {
        model: 9
        Stop {
            objectName: "g" + index
            x: 40 + (index % 3) * 120
            y: 40 + Math.floor(index / 3) * 80
        }
    }
    Stop {
        objectName: "side"
        x: 380
        y: 90
    }
    Stop {
        objectName: "hidden"
        x: 40
        y: 260
        visible: false
    }
    Stop {
        objectName: "disabled"
        x: 160
        y: 260
        enabled: false
    }
    Stop {
        objectName: "wide"
        x: 40
        y: 300
        width: 560
    }
    Flickable {
        objectName: "list"
        x: 40
        y: 380
        width: 200
        height: 100
        clip: true
        contentHeight: rows.height
        Column {
            id: rows
            Repeater {
                model: 6
                Stop {
                    objectName: "row" + index
                    width: 200
                }
            }
        }
    }
}
