// The client side of the engine channel, against a small in-test engine (for
// exact faults) and against the real corvane-engine when it is built.

#include "coro_test.h"
#include "core/platform/failure.h"
#include "core/platform/tunnel_channel.h"
#include "service_process.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace corvane;
using corvane::testing::await;

namespace {

// Answers by a table; "hangs" never answers; "quit" drops the connection.
class FakeEngine : public QObject {
    Q_OBJECT
public:
    // Each accepted socket is wired to onLine, so one fake can serve several connections at once
    // over the same reply table and the same methods log.
    explicit FakeEngine(const QString &path)
    {
        server.listen(path);
        connect(&server, &QLocalServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting clients, so the queue is
            // drained until nextPendingConnection returns null.
            while (QLocalSocket *s = server.nextPendingConnection()) {
                // The server is the parent of these sockets and deletes them with itself. Dropped
                // sockets are not taken off the list, which is why push checks the state first.
                clients << s;
                connect(s, &QLocalSocket::readyRead, this, [this, s] { onLine(s); });
            }
        });
    }

    // Sends an unasked-for line to the connected clients. It carries no id, so it is an event and
    // not the answer to a call.
    void push(const QByteArray &line)
    {
        for (QLocalSocket *s : std::as_const(clients))
            if (s->state() == QLocalSocket::ConnectedState) {
                s->write(line + '\n');
                s->flush();
            }
    }

    QLocalServer server;
    QList<QLocalSocket *> clients;
    // Every request is logged before it is answered, hello included, in order of arrival. Tests
    // use it to prove what did or did not reach this engine.
    QStringList methods;
    // Read afresh for each handshake, so a test that wants another greeting must change it before
    // the channel connects.
    QJsonObject hello{{"protocol", 1}, {"engine", "fake"}};

private:
    void onLine(QLocalSocket *s)
    {
        // One readyRead can bring several requests or only part of one. Whole lines are handled
        // here, and an unfinished line stays buffered until the next signal.
        while (s->canReadLine()) {
            const QJsonObject req = QJsonDocument::fromJson(s->readLine()).object();
            const QString method = req.value("method").toString();
            methods << method;
            // The id goes back unchanged, so that a reply can be paired with its request when
            // several are under way.
            const QJsonValue id = req.value("id");
            QJsonObject reply{{"id", id}};
            if (method == "hello") {
                reply["result"] = hello;
            } else if (method == "status") {
                reply["result"] = "connected";
            } else if (method == "ping") {
                // Port 1 stands for an unreachable host and yields null; other ports, or a missing
                // one, yield 42.
                reply["result"] = req.value("args").toObject().value("port").toInt() == 1 ? QJsonValue() : QJsonValue(42);
            } else if (method == "start") {
                reply["error"] = QJsonObject{{"code", "BAD_CONFIG"}, {"message", "config is not JSON"}};
            } else if (method == "hangs") {
                // Skips the write at the end of the loop: the request is logged but gets no reply,
                // while later lines on the same socket are still served.
                continue;
            } else if (method == "quit") {
                // The request gets no reply and the rest of the buffer is abandoned, so the caller
                // is left with a pending call on a closed connection.
                s->disconnectFromServer();
                return;
            } else if (method == "garbage") {
                // Two bad lines go out ahead of the proper reply: one that does not parse, and one
                // that is valid JSON but has an id of the wrong kind and no result.
                s->write("this is not json\n{\"id\":\"x\"}\n");
                reply["result"] = true;
            } else {
                reply["error"] = QJsonObject{{"code", "UNKNOWN_METHOD"}, {"message", method}};
            }
            // Compact JSON contains no line breaks, so one reply is exactly one line, as the
            // framing requires.
            s->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
            s->flush();
        }
    }
};

// Turns a failure into a comparable string. Only PlatformFailure is caught; another exception type
// passes through to the test, and a normal return gives a text that matches no real code.
QString codeOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const PlatformFailure &p) {
        return p.code();
    }
    return QStringLiteral("<no failure>");
}

} // namespace

class TunnelChannelTest : public QObject {
    Q_OBJECT
private slots:
    void callsAndFailures()
    {
        QTemporaryDir dir;
        // QTemporaryDir creates its folder with access for the owner alone. The channel needs
        // that: untrustedSocket shows it refusing a folder open to others.
        const QString path = dir.filePath("engine.sock");
        FakeEngine engine(path);
        EngineChannel channel(path, QString());
        channel.setAutoStart(false);

        QCOMPARE(await(channel.invoke("status")).toString(), QStringLiteral("connected"));
        QCOMPARE(await(channel.invoke("ping", QJsonObject{{"host", "h"}, {"port", 443}, {"timeout", 3000}})).toInt(), 42);
        QVERIFY(await(channel.invoke("ping", QJsonObject{{"host", "h"}, {"port", 1}, {"timeout", 3000}})).isNull());
        // The test never asks for hello, so its place at the head of the log shows that the
        // channel greets the engine before it sends the first call.
        QCOMPARE(engine.methods.first(), QStringLiteral("hello"));

        try {
            await(channel.invoke("start", QJsonObject{{"config", "x"}}));
            QFAIL("start should fail");
        } catch (const PlatformFailure &f) {
            QCOMPARE(f.code(), QStringLiteral("BAD_CONFIG"));
            QCOMPARE(f.text(), QStringLiteral("PlatformException: BAD_CONFIG — config is not JSON"));
        }
        // Malformed lines from the engine are skipped; the call still completes.
        QCOMPARE(await(channel.invoke("garbage")).toBool(), true);
    }

    void concurrentCallsAndEvents()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("engine.sock");
        FakeEngine engine(path);
        EngineChannel channel(path, QString());
        channel.setAutoStart(false);
        QList<QPair<QString, QJsonValue>> events;
        channel.setMethodCallHandler([&](const QString &m, const QJsonValue &a) { events.append({m, a}); });

        // Several calls before the connection exists share one connection attempt.
        auto a = channel.invoke("status");
        auto b = channel.invoke("ping", QJsonObject{{"host", "h"}, {"port", 2}});
        auto c = channel.invoke("status");
        // The ping was issued second but is awaited first. 42 must still reach it and "connected"
        // the two status calls, so results follow the call and not the order of waiting.
        QCOMPARE(await(std::move(b)).toInt(), 42);
        QCOMPARE(await(std::move(a)).toString(), QStringLiteral("connected"));
        QCOMPARE(await(std::move(c)).toString(), QStringLiteral("connected"));
        // One hello means one connection, although three calls were made before any was awaited.
        QCOMPARE(engine.methods.count(QStringLiteral("hello")), 1);

        engine.push(R"({"method":"vpn_error","args":"core exited"})");
        engine.push(R"({"method":"vpn_connected","args":null})");
        // push only writes to the socket; the handler runs once the event loop has delivered the
        // lines, hence the polling. The checks below also fix the order of the events.
        QTRY_COMPARE(events.size(), 2);
        QCOMPARE(events.at(0).first, QStringLiteral("vpn_error"));
        QCOMPARE(events.at(0).second.toString(), QStringLiteral("core exited"));
        QCOMPARE(events.at(1).first, QStringLiteral("vpn_connected"));
        QVERIFY(events.at(1).second.isNull());
    }

    void lostEngine()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("engine.sock");
        {
            // Nothing listens on the path yet. The scope destroys this channel before the fake
            // engine takes the same path below, so that engine hears only from the last channel.
            EngineChannel channel(path, QString());
            channel.setAutoStart(false);
            QCOMPARE(codeOf([&] { await(channel.invoke("status")); }), QStringLiteral("ENGINE_UNAVAILABLE"));
        }
        {
            // The one start attempt finds no program and gives up at once.
            EngineChannel channel(path, dir.filePath("no-such-engine"));
            QCOMPARE(codeOf([&] { await(channel.invoke("status")); }), QStringLiteral("ENGINE_UNAVAILABLE"));
        }
        FakeEngine engine(path);
        EngineChannel channel(path, QString());
        channel.setAutoStart(false);
        // "hangs" is never answered, so this limit alone ends that call. It stays in force for the
        // calls after it, which must finish within 200 ms.
        channel.setCallTimeout(std::chrono::milliseconds(200));
        QCOMPARE(codeOf([&] { await(channel.invoke("hangs")); }), QStringLiteral("TIMEOUT"));
        // The dropped connection has to fail the pending call with its own code, not leave it to
        // run into the timeout.
        QCOMPARE(codeOf([&] { await(channel.invoke("quit")); }), QStringLiteral("ENGINE_DISCONNECTED"));
        // The next call reconnects.
        QCOMPARE(await(channel.invoke("status")).toString(), QStringLiteral("connected"));
    }

    // The engine going away is heard at once, not at the next call; an
    // engine that comes back on the same socket is found without a call.
    void engineLossAndReturn()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("engine.sock");
        // Held by pointer so that it can be destroyed in mid-test, which closes the listener and
        // its sockets together and frees the path for a successor.
        auto engine = std::make_unique<FakeEngine>(path);
        EngineChannel channel(path, QString());
        channel.setAutoStart(false);
        QSignalSpy lost(&channel, &TunnelChannel::engineLost);
        QSignalSpy attached(&channel, &TunnelChannel::engineAttached);
        QCOMPARE(await(channel.invoke("status")).toString(), QStringLiteral("connected"));
        // A connection made on behalf of a call is not announced; engineAttached is expected only
        // when the channel finds the engine again by itself.
        QCOMPARE(attached.count(), 0);

        engine.reset();
        QVERIFY(lost.wait(1000));
        QCOMPARE(lost.count(), 1);
        engine = std::make_unique<FakeEngine>(path);
        QVERIFY(attached.wait(3000));
        QVERIFY(channel.isConnected());
        // The new fake starts with an empty log, so a lone hello proves that the channel
        // reconnected unasked and did not repeat the earlier status call.
        QCOMPARE(engine->methods, QStringList{"hello"});
    }

    // A socket whose folder others could have planted it in gets nothing
    // written to it, and the call fails as if no engine ran.
    void untrustedSocket_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("folder open to others") << "open";
        QTest::newRow("folder is a link") << "link";
        QTest::newRow("no runtime folder") << "none";
    }
    void untrustedSocket()
    {
        QFETCH(QString, fault);
        QTemporaryDir dir;
        const QString real = dir.filePath("real");
        QVERIFY(QDir().mkpath(real));
        // mkpath leaves the mode to the umask. Starting from owner-only access means each row
        // differs from an acceptable folder in one respect.
        QFile::setPermissions(real, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        FakeEngine engine(real + "/engine.sock");
        // The engine must really be listening, or the call would fail for want of an engine and
        // the test would prove nothing.
        QVERIFY(engine.server.isListening());
        QString path = real + "/engine.sock";
        if (fault == "open") {
            // Others gain reading and entering but not writing, and that is already enough for the
            // channel to refuse the folder.
            QFile::setPermissions(real, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                            | QFile::ExeOther);
        } else if (fault == "link") {
            // The link leads to the owner-only folder with the live socket, so the link itself is
            // the only thing to object to.
            QVERIFY(QFile::link(real, dir.filePath("link")));
            path = dir.filePath("link/engine.sock");
        } else {
            path.clear();
        }
        // Starting is left on, but the program does not exist, so the channel cannot get out of
        // the refusal by launching an engine of its own.
        EngineChannel channel(path, dir.filePath("no-such-engine"));
        try {
            await(channel.invoke("start", QJsonObject{{"config", "{}"}}));
            QFAIL("the call should fail");
        } catch (const PlatformFailure &f) {
            QCOMPARE(f.code(), QStringLiteral("ENGINE_UNAVAILABLE"));
            QVERIFY2(!f.message().isEmpty(), qPrintable(f.message()));
        }
        // Lets the event loop accept a connection that may be waiting; without this the empty
        // lists could merely mean that the fake had not looked yet.
        QTest::qWait(50);
        QVERIFY(engine.clients.isEmpty());
        QVERIFY(engine.methods.isEmpty());
    }

    // Starting the engine is tried again, after a pause that grows, and only
    // when a call needs it; the core command setting goes with it.
    void engineStartRetried()
    {
        QTemporaryDir dir;
        const QString log = dir.filePath("starts.log");
        const QString program = dir.filePath("fake-engine");
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script adds its arguments as one line to the log and exits without opening a socket.
        // Each start is thus one line, and each call still ends in ENGINE_UNAVAILABLE.
        script.write("#!/bin/sh\necho \"$@\" >> '" + QFile::encodeName(log) + "'\n");
        // The text must be on disk and the file no longer open for writing, since Linux refuses to
        // execute a file that is.
        script.close();
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // A log that does not exist yet counts as no starts, and skipping empty parts drops the
        // piece after the final newline.
        auto starts = [&] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                               : QStringList();
        };

        EngineChannel channel(dir.filePath("engine.sock"), program);
        channel.setStartWait(std::chrono::milliseconds(100));
        channel.setStartRetryPause(std::chrono::milliseconds(400), std::chrono::milliseconds(5000));
        channel.setCoreCommand("mycore -c {config}");
        QCOMPARE(codeOf([&] { await(channel.invoke("status")); }), QStringLiteral("ENGINE_UNAVAILABLE"));
        QTRY_COMPARE(starts().size(), 1);
        // echo joins the arguments with spaces, so this shows the option and its text at the end
        // of the command line, but not how they were split into arguments.
        QVERIFY2(starts().first().endsWith("--core-command mycore -c {config}"), qPrintable(starts().first()));
        QCOMPARE(codeOf([&] { await(channel.invoke("status")); }), QStringLiteral("ENGINE_UNAVAILABLE"));
        QTest::qWait(100);
        QCOMPARE(starts().size(), 1);  // within the pause
        // With the 100 ms above, at least 500 ms have gone by since the first start. That is past
        // the 400 ms pause, so the next call may start the program again.
        QTest::qWait(400);
        QCOMPARE(codeOf([&] { await(channel.invoke("status")); }), QStringLiteral("ENGINE_UNAVAILABLE"));
        QTRY_COMPARE(starts().size(), 2);
        // 500 ms would be enough under the first pause of 400 ms but falls short of 800 ms, so a
        // third start here would mean that the pause had not grown.
        QTest::qWait(500);  // the pause has doubled to 800 ms
        QCOMPARE(codeOf([&] { await(channel.invoke("status")); }), QStringLiteral("ENGINE_UNAVAILABLE"));
        QTest::qWait(100);
        QCOMPARE(starts().size(), 2);
    }

    // A system engine that lets this user look but not drive the tunnel is
    // left for the user's own engine; one that lets it drive is used.
    void systemEngineThatRefusesControl_data()
    {
        QTest::addColumn<QJsonValue>("canControl");
        QTest::addColumn<bool>("usesSystem");
        QTest::newRow("refused") << QJsonValue(false) << false;
        QTest::newRow("allowed") << QJsonValue(true) << true;
        // Undefined stands for a greeting without the key, which must count as permission and not
        // as a refusal.
        QTest::newRow("older engine") << QJsonValue(QJsonValue::Undefined) << true;
    }
    void systemEngineThatRefusesControl()
    {
        QFETCH(QJsonValue, canControl);
        QFETCH(bool, usesSystem);
        QTemporaryDir dir;
        FakeEngine system(dir.filePath("system.sock")), user(dir.filePath("user.sock"));
        // Only this greeting lists capabilities, so killSwitch in engineCaps tells which engine's
        // hello the channel has kept.
        system.hello = QJsonObject{{"protocol", 1}, {"mode", "system"},
                                   {"capabilities", QJsonObject{{"fullTunnel", true}, {"killSwitch", true}}}};
        if (!canControl.isUndefined())
            system.hello.insert("canControl", canControl);
        EngineChannel channel(dir.filePath("user.sock"), QString());
        channel.setAutoStart(false);
        channel.setSystemSocket(dir.filePath("system.sock"));
        // Both fakes give the same answer, so the value cannot show who served the call; the two
        // logs checked next can.
        QCOMPARE(await(channel.invoke("status")).toString(), QStringLiteral("connected"));
        QCOMPARE(system.methods.contains("status"), usesSystem);
        QCOMPARE(user.methods.contains("status"), !usesSystem);
        QCOMPARE(channel.engineCaps().killSwitch, usesSystem);
        // And it stays with that choice for later calls.
        await(channel.invoke("status"));
        // Two calls must give 2 or 0. A count of 1 would mean that the channel changed engines
        // between them.
        QCOMPARE(system.methods.count("status"), usesSystem ? 2 : 0);
    }

    void realEngine()
    {
        if (!QFileInfo(corvane::testing::binDir() + "/corvane-engine").isExecutable())
            QSKIP("corvane-engine is not built");
        QTemporaryDir dir;
        corvane::testing::Engine engine;
        QVERIFY(engine.start(dir.filePath("engine.sock"), {"--tv"}));
        EngineChannel channel(engine.socket(), QString());
        channel.setAutoStart(false);
        QCOMPARE(await(channel.invoke("isTv")).toBool(), true);
        QCOMPARE(await(channel.invoke("status")).toString(), QStringLiteral("disconnected"));
        QVERIFY(await(channel.invoke("clearWidgetData")).isNull());
        // The text is cut-off JSON, and the real engine rejects it with the same code that the
        // fake gives for start.
        QCOMPARE(codeOf([&] { await(channel.invoke("start", QJsonObject{{"config", "{nope"}})); }),
                 QStringLiteral("BAD_CONFIG"));
        QCOMPARE(codeOf([&] { await(channel.invoke("noSuchMethod")); }), QStringLiteral("UNKNOWN_METHOD"));

        // Nothing listens on the port of a server we just closed.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const int port = closed.serverPort();
        // Listening without a port number let the system pick a free one; closing the server keeps
        // the number but leaves nobody behind it.
        closed.close();
        QVERIFY(await(channel.invoke("ping", QJsonObject{{"host", "127.0.0.1"}, {"port", port}, {"timeout", 3000}})).isNull());
        QTcpServer open;
        QVERIFY(open.listen(QHostAddress::LocalHost));
        const QJsonValue ms = await(channel.invoke("ping", QJsonObject{{"host", "127.0.0.1"}, {"port", open.serverPort()}, {"timeout", 3000}}));
        // Checked before the value because toInt gives 0 for null, so an unreachable result would
        // pass the comparison below.
        QVERIFY(ms.isDouble());
        QVERIFY(ms.toInt() >= 0);
    }

    void startsEngineWhenMissing()
    {
        const QString program = corvane::testing::binDir() + "/corvane-engine";
        if (!QFileInfo(program).isExecutable())
            QSKIP("corvane-engine is not built");
        QTemporaryDir dir;
        const QString path = dir.filePath("engine.sock");
        EngineChannel channel(path, program);
        channel.setStartWait(std::chrono::milliseconds(5000));
        // No engine was started by the test, so an answer can only come from the one the channel
        // launched at this path.
        QCOMPARE(await(channel.invoke("status")).toString(), QStringLiteral("disconnected"));
        // The detached engine outlives the channel: find it by its exact command
        // line (our private socket path) and stop it by PID.
        const QDir proc(QStringLiteral("/proc"));
        for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile cmdline(proc.filePath(pid + "/cmdline"));
            // Names such as "self" convert to 0 and are skipped. This matters beyond tidiness, as
            // kill with PID 0 would signal the test's own process group.
            if (!pid.toInt() || !cmdline.open(QIODevice::ReadOnly))
                continue;
            // The kernel separates the arguments with NUL bytes. The socket path is expected
            // third, after the program and one option, so at least three parts are needed before
            // indexing.
            const QList<QByteArray> argv = cmdline.readAll().split('\0');
            if (argv.size() >= 3 && argv.at(0).endsWith("corvane-engine") && argv.at(2) == path.toUtf8())
                ::kill(pid.toInt(), SIGTERM);
        }
    }
};

// Runs on QCoreApplication, which supplies the event loop for sockets and timers without needing a
// display.
QTEST_GUILESS_MAIN(TunnelChannelTest)
#include "test_tunnel_channel.moc"
