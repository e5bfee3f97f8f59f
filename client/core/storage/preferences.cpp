#include "preferences.h"

#include "../platform/failure.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

namespace corvane {

// Lists are stored as JSON text so that the INI format keeps every element
// exactly (commas, quotes and empty lists included).
namespace {
const QString kListPrefix = QStringLiteral("list:");
}

std::optional<QString> PreferencesStore::getString(const QString &key)
{
    const auto v = get(key);
    if (!v || v->typeId() != QMetaType::QString)
        return std::nullopt;
    const QString s = v->toString();
    if (s.startsWith(QLatin1String("text:")))
        return s.mid(5);
    if (s.startsWith(kListPrefix) || s.startsWith(QLatin1String("bool:")) || s.startsWith(QLatin1String("int:")))
        return std::nullopt;
    return s;
}

std::optional<bool> PreferencesStore::getBool(const QString &key)
{
    const auto v = get(key);
    if (!v)
        return std::nullopt;
    if (v->typeId() == QMetaType::Bool)
        return v->toBool();
    const QString s = v->toString();
    if (s == QLatin1String("bool:true"))
        return true;
    if (s == QLatin1String("bool:false"))
        return false;
    return std::nullopt;
}

std::optional<int> PreferencesStore::getInt(const QString &key)
{
    const auto v = get(key);
    if (!v)
        return std::nullopt;
    if (v->typeId() == QMetaType::Int || v->typeId() == QMetaType::LongLong)
        return v->toInt();
    const QString s = v->toString();
    if (s.startsWith(QLatin1String("int:"))) {
        bool ok = false;
        const int i = s.mid(4).toInt(&ok);
        if (ok)
            return i;
    }
    return std::nullopt;
}

std::optional<QStringList> PreferencesStore::getStringList(const QString &key)
{
    const auto v = get(key);
    if (!v)
        return std::nullopt;
    if (v->typeId() == QMetaType::QStringList)
        return v->toStringList();
    const QString s = v->toString();
    if (!s.startsWith(kListPrefix))
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(s.mid(kListPrefix.size()).toUtf8());
    if (!doc.isArray())
        return std::nullopt;
    QStringList out;
    for (const QJsonValue &item : doc.array()) {
        if (!item.isString())
            return std::nullopt;
        out << item.toString();
    }
    return out;
}

void PreferencesStore::setStringList(const QString &key, const QStringList &value)
{
    put(key, value);
}

// QSettings' INI format loses types, so values are tagged with theirs.
namespace {
QVariant encode(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("bool:true") : QStringLiteral("bool:false");
    case QMetaType::Int:
    case QMetaType::LongLong:
        return QStringLiteral("int:%1").arg(value.toLongLong());
    case QMetaType::QStringList:
        return kListPrefix + QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(value.toStringList()))
                                                   .toJson(QJsonDocument::Compact));
    default:
        return QStringLiteral("text:") + value.toString();
    }
}
} // namespace

SettingsPreferences::SettingsPreferences(const QString &path)
{
    QString file = path;
    if (file.isEmpty()) {
        QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
        if (base.isEmpty())
            base = QDir::homePath() + QStringLiteral("/.config");
        file = base + QStringLiteral("/corvane/preferences.ini");
    }
    QDir().mkpath(QFileInfo(file).absolutePath());
    m_file = file;
    reopen();
}

void SettingsPreferences::reopen()
{
    m_settings = std::make_unique<QSettings>(m_file, QSettings::IniFormat);
}

// QSettings keeps its first error for good; a fresh object reads the file
// again, so one failed write or read does not break every later one.
void SettingsPreferences::check(const char *what)
{
    if (m_settings->status() == QSettings::NoError)
        return;
    reopen();
    throw PlainFailure(QStringLiteral("preferences %1 failed (%2)").arg(QLatin1String(what), m_file));
}

void SettingsPreferences::readable()
{
    if (m_settings->status() != QSettings::NoError)
        reopen();
    // An unwritable folder marks even a fresh object with an access error;
    // only a file that cannot be understood stops a read.
    if (m_settings->status() == QSettings::FormatError)
        throw PlainFailure(QStringLiteral("preferences read failed (%1)").arg(m_file));
}

std::optional<QVariant> SettingsPreferences::get(const QString &key)
{
    readable();
    if (!m_settings->contains(key))
        return std::nullopt;
    return m_settings->value(key);
}

void SettingsPreferences::put(const QString &key, const QVariant &value)
{
    write(key, encode(value));
}

void SettingsPreferences::remove(const QString &key)
{
    write(key, std::nullopt);
}

void SettingsPreferences::write(const QString &key, const std::optional<QVariant> &value)
{
    // The error is sticky: an object marked by an earlier fault would report
    // this write as failed even when it lands.
    if (m_settings->status() != QSettings::NoError)
        reopen();
    const bool had = m_settings->contains(key);
    const QVariant old = m_settings->value(key);
    if (value)
        m_settings->setValue(key, *value);
    else
        m_settings->remove(key);
    m_settings->sync();
    if (m_settings->status() == QSettings::NoError)
        return;
    // Qt keeps the unwritten change in its per-file cache, where the next
    // object would read it and a later sync would write it: undo it there.
    if (had)
        m_settings->setValue(key, old);
    else
        m_settings->remove(key);
    check("write");
}

bool SettingsPreferences::contains(const QString &key)
{
    readable();
    return m_settings->contains(key);
}

std::optional<QVariant> MemoryPreferences::get(const QString &key)
{
    if (failing)
        throw PlainFailure(QStringLiteral("injected preferences failure"));
    if (!values.contains(key))
        return std::nullopt;
    return encode(values.value(key));
}

void MemoryPreferences::put(const QString &key, const QVariant &value)
{
    if (failing)
        throw PlainFailure(QStringLiteral("injected preferences failure"));
    values.insert(key, value);
}

void MemoryPreferences::remove(const QString &key)
{
    if (failing)
        throw PlainFailure(QStringLiteral("injected preferences failure"));
    values.remove(key);
}

bool MemoryPreferences::contains(const QString &key)
{
    if (failing)
        throw PlainFailure(QStringLiteral("injected preferences failure"));
    return values.contains(key);
}

} // namespace corvane
