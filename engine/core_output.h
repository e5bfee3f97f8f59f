#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace corvane::engine {

// Follows the core's stdout and stderr and remembers the line that best
// explains a failure. v2ray prints a banner and its log on stdout and a Go
// panic (message first, stack trace after) on stderr, so "the last line" alone
// would usually be a stack frame or the start-up banner.
class CoreOutput {
public:
    // Credentials of the running configuration: blanked in every line before
    // the line is cut to length, so no half of one survives the cut.
    void setSecrets(const QStringList &secrets) { _secrets = secrets; }

    void append(const QByteArray &data, bool fromStderr);
    void finish();  // flushes a last line without a newline

    // The best failure line, or an empty string when the core said nothing useful.
    QString failureLine() const;

private:
    void takeLine(const QByteArray &raw, bool fromStderr);

    QStringList _secrets;
    QByteArray _pending[2];
    QString _panicLine;     // "panic: …" / "fatal error: …" of a Go runtime
    QString _errorLine;     // last line that reads like an error
    QString _lastStderr;    // last non-empty stderr line
};

} // namespace corvane::engine
