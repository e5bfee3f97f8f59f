import QtQuick

// Rounds a photo's corners by painting the bubble's colour outside a rounded
// rectangle. Painted once per size; works on every graphics backend.
Canvas {
    id: corners
    property color color
    property real radius: 12

    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const w = width, h = height, r = Math.min(radius, w / 2, h / 2)
        ctx.fillStyle = color
        ctx.fillRule = Qt.OddEvenFill
        ctx.beginPath()
        ctx.rect(0, 0, w, h)
        ctx.roundedRect(0, 0, w, h, r, r)
        ctx.fill()
    }
}
