#pragma once

// A client for the sign-in controllers: the real backend client and session
// against a loopback backend (the development service, or a scripted peer
// for faults it cannot make), in-memory stores, a hand-set clock and a
// browser launcher that only records.

#include "client_fixture.h"
#include "coro_test.h"
#include "service_process.h"

#include "core/api/http.h"
#include "core/platform/browser_launcher.h"
#include "core/platform/clock.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

namespace corvane::testing {

class RecordingLauncher final : public BrowserLauncher {
public:
    QStringList opened;
    bool open(const QString &url) override
    {
        opened << url;
        return true;
    }
};

struct SignInClient : ClientFixture {
    ManualClock *clock = nullptr;
    RecordingLauncher *launcher = nullptr;
    // Every request the backend client sent: path and body.
    QList<HttpRequest> sent;

    explicit SignInClient(const QString &apiBase) : ClientFixture(apiBase, nullptr, QStringLiteral("Test Box"))
    {
        auto c = std::make_unique<ManualClock>(QDateTime(QDate(2026, 6, 1), QTime(12, 0)));
        clock = c.get();
        registry->setClock(std::move(c));
        auto l = std::make_unique<RecordingLauncher>();
        launcher = l.get();
        registry->setBrowserLauncher(std::move(l));
        QObject::connect(api()->http(), &HttpClient::sending, api()->http(),
                         [this](const HttpRequest &r) { sent.append(r); });
        auth();
    }

    int sentTo(const QString &path) const
    {
        int n = 0;
        for (const HttpRequest &r : sent)
            n += r.path == path;
        return n;
    }
    QList<HttpRequest> requestsTo(const QString &path) const
    {
        QList<HttpRequest> out;
        for (const HttpRequest &r : sent)
            if (r.path == path)
                out << r;
        return out;
    }
};

// Runs the event loop until `done` holds or `ms` pass.
template<typename F>
bool waitUntil(F done, int ms = 5000)
{
    return QTest::qWaitFor(done, ms);
}

} // namespace corvane::testing
