/*
 * Turns text into a QR matrix with libqrencode, paints it as an image and offers that to QML as a
 * PNG data URL. A change of text, side or margin in QrCodeImage runs the whole chain again at
 * once. Failures travel as null values: a null code gives a null image, which gives an empty
 * source.
 */
#include "qr_code.h"

#include <QBuffer>
#include <QPainter>

#include <qrencode.h>

#include <memory>

namespace corvane {

QrCode QrCode::encode(const QString &text)
{
    QrCode code;
    if (text.isEmpty())
        return code;
    const QByteArray bytes = text.toUtf8();
    // Version 0: the smallest that fits.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()), 0, QR_ECLEVEL_L),
        &QRcode_free);
    if (!qr || qr->width <= 0)
        return code;
    code.m_size = qr->width;
    code.m_modules.resize(qsizetype(qr->width) * qr->width);
    // libqrencode keeps the colour in the lowest bit of each byte and uses the other bits for its
    // own marks, hence the mask.
    for (int i = 0; i < qr->width * qr->width; ++i)
        code.m_modules[i] = char(qr->data[i] & 1);
    return code;
}

bool QrCode::module(int x, int y) const
{
    if (x < 0 || y < 0 || x >= m_size || y >= m_size)
        return false;
    return m_modules.at(qsizetype(y) * m_size + x) != 0;
}

QImage QrCode::toImage(int side, int margin) const
{
    if (isNull() || side <= 0)
        return {};
    const int usable = side - 2 * qMax(0, margin);
    // Whole pixels only: side 200 and margin 10 leave 180, so a code of 25 modules gets 7 pixels
    // each.
    const int unit = usable / m_size;
    if (unit < 1)
        return {};
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    // The remainder widens the white border: 25 modules of 7 pixels take 175 of 200, so the code
    // starts at pixel 12.
    const int offset = (side - unit * m_size) / 2;
    QPainter p(&image);
    for (int y = 0; y < m_size; ++y)
        for (int x = 0; x < m_size; ++x)
            if (module(x, y))
                p.fillRect(offset + x * unit, offset + y * unit, unit, unit, Qt::black);
    return image;
}

void QrCodeImage::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    render();
}

void QrCodeImage::setSide(int side)
{
    if (side == m_side)
        return;
    m_side = side;
    render();
}

void QrCodeImage::setMargin(int margin)
{
    if (margin == m_margin)
        return;
    m_margin = margin;
    render();
}

void QrCodeImage::render()
{
    const QImage image = QrCode::encode(m_text).toImage(m_side, m_margin);
    // Stays empty when nothing could be drawn, which clears the previous picture.
    QUrl next;
    if (!image.isNull()) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        next = QUrl(QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64()));
    }
    if (next == m_source)
        return;
    m_source = next;
    emit sourceChanged();
}

} // namespace corvane
