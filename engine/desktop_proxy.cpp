/*
 * Points the desktop's proxy settings at the core's loopback inbounds while a tunnel is up, and
 * puts the user's own values back afterwards. proxyEndpoints() finds the ports in the core's
 * configuration. stage() saves the user's values in the restore record and readies the GNOME ones,
 * apply() sends them and rewrites kioslaverc, and restore() plays the record back. The record has
 * to be on disk before a setting changes, as it is the way back after a crash. _generation lets a
 * background wait notice that a newer call has overtaken it.
 */
#include "desktop_proxy.h"

#include "gnome_settings.h"
#include "runtime_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcProxy, "corvane.engine.proxy")

namespace corvane::engine {

namespace {

// The order of the key list below matters: stage() picks keys by position, 0 and 1 for the mode
// and the ignored hosts, then host and port pairs at 2, 4 and 6 for socks, http and https.
const QString kBase = QString::fromLatin1(GnomeProxySettings::kBase);

// Every key the proxy mode changes, as "schema key".
const QList<QPair<QString, QString>> kGnomeKeys = {
    {kBase, QStringLiteral("mode")},
    {kBase, QStringLiteral("ignore-hosts")},
    {kBase + QStringLiteral(".socks"), QStringLiteral("host")},
    {kBase + QStringLiteral(".socks"), QStringLiteral("port")},
    {kBase + QStringLiteral(".http"), QStringLiteral("host")},
    {kBase + QStringLiteral(".http"), QStringLiteral("port")},
    {kBase + QStringLiteral(".https"), QStringLiteral("host")},
    {kBase + QStringLiteral(".https"), QStringLiteral("port")},
};

QString keyName(const QPair<QString, QString> &k) { return k.first + u' ' + k.second; }

// The port may be a JSON number or a string, and 0 means no usable port: 1080 and "1080" both give
// 1080, while 70000 and a range such as "1000-2000" give 0.
int portOf(const QJsonValue &v)
{
    const int p = v.isString() ? v.toString().toInt() : v.toInt();
    return p >= 1 && p <= 65535 ? p : 0;
}

QString quoted(const QString &text) { return u'\'' + text + u'\''; }

const QString kKdeGroup = QStringLiteral("[Proxy Settings]");

// kioslaverc with the proxy group's keys replaced; other groups and keys
// stay exactly as they were.
QByteArray kdeWithProxy(const QByteArray &original, const ProxyEndpoints &e)
{
    const QStringList ours = {QStringLiteral("ProxyType"), QStringLiteral("socksProxy"), QStringLiteral("httpProxy"),
                              QStringLiteral("httpsProxy"), QStringLiteral("NoProxyFor")};
    QStringList values;
    values << QStringLiteral("ProxyType=1");
    if (e.socks)
        values << QStringLiteral("socksProxy=socks://%1 %2").arg(e.host).arg(e.socks);
    if (e.http) {
        values << QStringLiteral("httpProxy=http://%1 %2").arg(e.host).arg(e.http);
        values << QStringLiteral("httpsProxy=http://%1 %2").arg(e.host).arg(e.http);
    }
    values << QStringLiteral("NoProxyFor=localhost,127.0.0.1,::1");

    QStringList out;
    bool inGroup = false, placed = false;
    // Lines are copied one by one. The new values go in right behind the group's header, and older
    // lines for the same keys are dropped while inGroup holds: "ProxyType=0" goes there, but stays
    // in another group.
    for (const QString &line : QString::fromUtf8(original).split(u'\n')) {
        const QString t = line.trimmed();
        if (t.startsWith(u'[')) {
            if (inGroup && !placed) {
                out << values;
                placed = true;
            }
            inGroup = t == kKdeGroup;
        } else if (inGroup && ours.contains(t.section(u'=', 0, 0).trimmed())) {
            continue;
        }
        out << line;
        if (inGroup && t == kKdeGroup) {
            out << values;
            placed = true;
        }
    }
    // The file's last newline leaves an empty piece after split(). Without this loop each rewrite
    // would add another blank line at the end.
    while (!out.isEmpty() && out.constLast().isEmpty())
        out.removeLast();
    if (!placed)
        out << QString() << kKdeGroup << values;
    return (out.join(u'\n') + u'\n').toUtf8();
}

} // namespace

ProxyEndpoints proxyEndpoints(const QByteArray &config)
{
    ProxyEndpoints e;
    const QJsonArray inbounds = QJsonDocument::fromJson(config).object().value(QStringLiteral("inbounds")).toArray();
    for (const QJsonValue &v : inbounds) {
        const QJsonObject in = v.toObject();
        const QString listen = in.value(QStringLiteral("listen")).toString(QStringLiteral("127.0.0.1"));
        if (listen != u"127.0.0.1" && listen != u"localhost")
            continue;  // only loopback inbounds are ours to hand to applications
        const QString protocol = in.value(QStringLiteral("protocol")).toString();
        const int port = portOf(in.value(QStringLiteral("port")));
        // The first inbound with a usable port wins for its protocol. A port of 0 leaves the field
        // at zero, so a later inbound can still fill it.
        if (protocol == u"socks" && !e.socks)
            e.socks = quint16(port);
        else if (protocol == u"http" && !e.http)
            e.http = quint16(port);
    }
    return e;
}

DesktopProxy::DesktopProxy(QString recordPath, QString kdeConfigPath, CommandRunner runner)
    : _record(std::move(recordPath)), _kdeConfig(std::move(kdeConfigPath)), _run(std::move(runner))
{
    _storeWait.setMaxThreadCount(1);
}

DesktopProxy::~DesktopProxy()
{
    // The engine's exit: what restore() sent is stored before the process
    // goes, and only then is the record given up.
    waitUntilStored();
}

void DesktopProxy::waitUntilStored()
{
    _storeWait.waitForDone();
    if (_gnome)
        GnomeProxySettings::sync();
    if (_removeRecordWhenStored)
        QFile::remove(_record);
    _removeRecordWhenStored = false;
}

bool DesktopProxy::gnomeAvailable()
{
    if (!_gnomeOpened) {
        _gnomeOpened = true;
        _gnome = GnomeProxySettings::open();
    }
    return _gnome && _gnome->writable();
}

QJsonObject DesktopProxy::readGnome() const
{
    // _gnome must be open here, so stage() asks gnomeAvailable() first. A key that can't be read
    // is left out of the record, and stageGnome() then skips it on the way back.
    QJsonObject values;
    for (const auto &k : kGnomeKeys) {
        if (const auto value = _gnome->get(k.first, k.second))
            values.insert(keyName(k), *value);
    }
    return values;
}

bool DesktopProxy::stageGnome(const QJsonObject &values)
{
    // Serves the engine's own values and a record's alike. Keys missing from values are left
    // alone, and one refused value doesn't stop the others; true means that at least one key waits
    // to be applied.
    bool staged = false;
    for (const auto &k : kGnomeKeys) {
        const QJsonValue v = values.value(keyName(k));
        if (!v.isString())
            continue;
        // Values are GVariant text as "gsettings get" printed it; a record
        // is outside input, so each is checked against its key.
        if (_gnome->stage(k.first, k.second, v.toString()))
            staged = true;
        else
            qCWarning(lcProxy).noquote() << "cannot set" << keyName(k);
    }
    return staged;
}

void DesktopProxy::dropStaged()
{
    if (_staged && _staged->gnome)
        _gnome->revert();
    _staged.reset();
}

void DesktopProxy::whenStored(std::function<void(bool)> then)
{
    // Taken at the time of the call, so apply() and restore() must raise _generation before they
    // come here. If this wait holds 5 and a restore() makes it 6 meanwhile, then() gets false.
    const quint64 generation = _generation;
    _storeWait.start([this, generation, then = std::move(then)] {
        // sync() blocks, so it runs on the pool's thread. The outcome is queued to _context, so
        // the comparison and then() run on the event loop and need no lock; Qt drops calls still
        // queued when _context is destroyed.
        GnomeProxySettings::sync();
        QMetaObject::invokeMethod(&_context, [this, generation, then] { then(generation == _generation); },
                                  Qt::QueuedConnection);
    });
}

void DesktopProxy::kdeReload() const
{
    _run(QStringLiteral("dbus-send"),
         {QStringLiteral("--session"), QStringLiteral("--type=signal"), QStringLiteral("/KIO/Scheduler"),
          QStringLiteral("org.kde.KIO.Scheduler.reparseSlaveConfiguration"), QStringLiteral("string:")},
         {}, nullptr);
}

void DesktopProxy::prepare(const ProxyEndpoints &e)
{
    // A failure needs no handling here: _staged stays empty, and apply() tries stage() again.
    if (!e.empty())
        stage(e);
}

bool DesktopProxy::stage(const ProxyEndpoints &e)
{
    dropStaged();  // reads below must see the desktop's values, not ours
    // A restore still being stored leaves the record alone from now on: it
    // holds the user's values, and this tunnel needs it.
    _removeRecordWhenStored = false;
    const bool gnome = gnomeAvailable();
    const bool kde = qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QStringLiteral("KDE"), Qt::CaseInsensitive)
                     || QFileInfo::exists(_kdeConfig);

    // A record left from an earlier tunnel holds the user's own values:
    // those are the ones to come back, not this engine's.
    if (!QFileInfo::exists(_record)) {
        // A KDE file that isn't there is recorded as existed = false, which tells restore() to
        // delete the file rather than write an empty one.
        QJsonObject record;
        if (gnome)
            record.insert(QStringLiteral("gnome"), readGnome());
        if (kde) {
            QFile f(_kdeConfig);
            const bool existed = f.open(QIODevice::ReadOnly);
            record.insert(QStringLiteral("kde"),
                          QJsonObject{{QStringLiteral("existed"), existed},
                                      {QStringLiteral("content"), existed ? QString::fromUtf8(f.readAll()) : QString()}});
        }
        QString error;
        if (!QDir().mkpath(QFileInfo(_record).absolutePath())
            || !writePrivateFile(_record, QJsonDocument(record).toJson(QJsonDocument::Compact), &error)) {
            // Without a way back, the settings are not touched at all.
            qCWarning(lcProxy).noquote() << "cannot keep the proxy restore record:" << error;
            return false;
        }
    }

    Staged staged{e.socks, e.http, false, kde};
    if (gnome) {
        QJsonObject values;
        values.insert(keyName(kGnomeKeys[0]), quoted(QStringLiteral("manual")));
        values.insert(keyName(kGnomeKeys[1]), QStringLiteral("['localhost', '127.0.0.0/8', '::1']"));
        if (e.socks) {
            values.insert(keyName(kGnomeKeys[2]), quoted(e.host));
            values.insert(keyName(kGnomeKeys[3]), QString::number(e.socks));
        }
        if (e.http) {
            for (int i : {4, 6}) {
                values.insert(keyName(kGnomeKeys[i]), quoted(e.host));
                values.insert(keyName(kGnomeKeys[i + 1]), QString::number(e.http));
            }
        }
        staged.gnome = stageGnome(values);
    }
    _staged = staged;
    return true;
}

void DesktopProxy::apply(const ProxyEndpoints &e, std::function<void()> done)
{
    if (!done)
        done = [] {};
    ++_generation;
    if (e.empty()) {
        dropStaged();
        done();
        return;
    }
    // What prepare() staged is used when both ports match; otherwise stage() drops it and starts
    // again. If that fails, no setting is touched.
    if (!(_staged && _staged->socks == e.socks && _staged->http == e.http) && !stage(e)) {
        done();
        return;
    }
    // Copied and cleared before anything is sent: applied values can't be reverted any more, so a
    // later dropStaged() must not find them.
    const Staged staged = *_staged;
    _staged.reset();

    if (staged.gnome)
        _gnome->apply();
    if (staged.kde) {
        // The file is read now and not taken from stage(), so changes made while the core was
        // starting are kept. It has to be read whole before the second open truncates it.
        QFile in(_kdeConfig);
        const QByteArray original = in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
        in.close();
        QFile out(_kdeConfig);
        QDir().mkpath(QFileInfo(_kdeConfig).absolutePath());
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(kdeWithProxy(original, e));
        kdeReload();
    }
    qCInfo(lcProxy) << "desktop proxy set to socks" << e.socks << "http" << e.http;
    if (!staged.gnome) {
        done();
        return;
    }
    whenStored([done = std::move(done)](bool current) {
        if (current)
            done();
    });
}

void DesktopProxy::restore(std::function<void()> done)
{
    if (!done)
        done = [] {};
    // Staged tunnel values must go first, or apply() on GSettings would send them along with the
    // user's.
    dropStaged();
    QFile f(_record);
    if (!f.open(QIODevice::ReadOnly)) {
        done();
        return;
    }
    const QJsonObject record = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    ++_generation;
    bool sent = false;
    if (record.contains(QStringLiteral("gnome"))) {
        if (gnomeAvailable()) {
            sent = stageGnome(record.value(QStringLiteral("gnome")).toObject());
            if (sent)
                _gnome->apply();
        } else
            qCWarning(lcProxy) << "cannot restore the GNOME proxy settings: GSettings cannot be written";
    }
    if (record.contains(QStringLiteral("kde"))) {
        const QJsonObject kde = record.value(QStringLiteral("kde")).toObject();
        // The former file comes back whole. If there was none, the one apply() created is removed.
        if (kde.value(QStringLiteral("existed")).toBool()) {
            QFile out(_kdeConfig);
            if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                out.write(kde.value(QStringLiteral("content")).toString().toUtf8());
        } else {
            QFile::remove(_kdeConfig);
        }
        kdeReload();
    }
    qCInfo(lcProxy) << "desktop proxy settings restored";
    if (!sent) {
        QFile::remove(_record);
        done();
        return;
    }
    // An engine that dies before the values are stored still finds them.
    _removeRecordWhenStored = true;
    whenStored([this, done = std::move(done)](bool current) {
        // Both checks are needed: a later apply() raises _generation, but prepare() doesn't, and
        // just clears _removeRecordWhenStored when a new tunnel takes the record over. done runs
        // either way, unlike in apply().
        if (current && _removeRecordWhenStored) {
            QFile::remove(_record);
            _removeRecordWhenStored = false;
        }
        done();
    });
}

} // namespace corvane::engine
