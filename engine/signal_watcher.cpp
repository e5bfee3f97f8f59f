/*
 * The signal handler writes the signal's number as one byte into a socket pair; a notifier on the
 * other end reads it in the event loop and emits terminationRequested. The pair is global because
 * a handler is given no object to work on.
 */
#include "signal_watcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::engine {

namespace {

int g_fds[2] = {-1, -1};

void onSignal(int sig)
{
    // The handler may interrupt code about to read errno, which write() can change.
    const int saved = errno;
    const char byte = char(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_fds[0], &byte, 1);
    errno = saved;
}

} // namespace

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent) {}

SignalWatcher::~SignalWatcher()
{
    for (int sig : {SIGTERM, SIGINT, SIGUSR1})
        ::signal(sig, SIG_DFL);
}

bool SignalWatcher::install(QString *error)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_fds) != 0) {
        *error = QStringLiteral("cannot create the signal pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    _notifier = new QSocketNotifier(g_fds[1], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        // This end is non-blocking, so the loop stops once the pair is empty instead of stalling
        // the event loop.
        while (::read(g_fds[1], &byte, 1) == 1)
            emit terminationRequested(int(byte));
    });
    // Handlers go in last, when the pair they write to exists.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGUSR1})
        ::sigaction(sig, &sa, nullptr);
    return true;
}

} // namespace corvane::engine
