#pragma once

// Shared by the fuzz targets: one Qt application for the whole run, and no
// log output (every malformed input would print a warning otherwise).

#include <QCoreApplication>
#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace corvane::fuzz {

inline void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

inline void ensureApp()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        qInstallMessageHandler(quiet);
        new QCoreApplication(argc, argv);
    }
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

} // namespace corvane::fuzz
