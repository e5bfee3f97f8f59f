#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace corvane {

// A QR code's module matrix, encoded at error-correction level L with the
// smallest version that holds the text (8-bit mode).
class QrCode {
public:
    QrCode() = default;

    // A null code when the text is empty or does not fit any version.
    static QrCode encode(const QString &text);

    bool isNull() const { return m_size == 0; }
    // Modules per side.
    int size() const { return m_size; }
    // True for a dark module; false outside the matrix.
    bool module(int x, int y) const;

    // Black square modules on white in a side×side image. Every module is the
    // same whole number of pixels, and at least `margin` pixels of white stay
    // around the code. A null image for a null code or a side too small for
    // one pixel per module.
    QImage toImage(int side, int margin) const;

private:
    int m_size = 0;
    QByteArray m_modules; // row by row, 1 for dark
};

// The QR code of a text as an image source for QML: `Image { source: qr.source }`.
class QrCodeImage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY sourceChanged)
    Q_PROPERTY(int side READ side WRITE setSide NOTIFY sourceChanged)
    Q_PROPERTY(int margin READ margin WRITE setMargin NOTIFY sourceChanged)
    Q_PROPERTY(QUrl source READ source NOTIFY sourceChanged)
public:
    using QObject::QObject;

    QString text() const { return m_text; }
    int side() const { return m_side; }
    int margin() const { return m_margin; }
    void setText(const QString &text);
    void setSide(int side);
    void setMargin(int margin);

    // A PNG data address of the code; empty while there is no text.
    QUrl source() const { return m_source; }

signals:
    void sourceChanged();

private:
    void render();

    QString m_text;
    int m_side = 200;
    int m_margin = 10;
    QUrl m_source;
};

} // namespace corvane
