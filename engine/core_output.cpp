/*
 * Splits the core's two output streams into lines and keeps candidates for explaining a failure.
 * Each stream has its own buffer, so half a stdout line is not joined to stderr text; takeLine
 * then redacts, shortens and files each line. Call finish after the last append, or failureLine
 * misses an unterminated last line.
 */
#include "core_output.h"

#include "core_config.h"

#include <QRegularExpression>

namespace corvane::engine {

namespace {

constexpr qsizetype kMaxPending = 64 * 1024;
constexpr qsizetype kMaxLine = 400;

bool looksLikeError(const QString &line)
{
    static const QRegularExpression re(
        QStringLiteral(R"(\b(errors?|fail(s|ed|ure)?|fatal|invalid|cannot|unable|denied|refused|panic)\b|can't|\[Error\])"),
        QRegularExpression::CaseInsensitiveOption);
    return re.match(line).hasMatch();
}

} // namespace

void CoreOutput::append(const QByteArray &data, bool fromStderr)
{
    QByteArray &pending = _pending[fromStderr ? 1 : 0];
    pending += data;
    qsizetype start = 0;
    // With "ab\ncd" pending, "ab" is taken, start becomes 3 and "cd" stays buffered for the next
    // append.
    for (qsizetype nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n', start)) {
        takeLine(pending.mid(start, nl - start), fromStderr);
        start = nl + 1;
    }
    pending.remove(0, start);
    // A core that never ends its line must not grow this buffer without bound.
    if (pending.size() > kMaxPending) {
        takeLine(pending, fromStderr);
        pending.clear();
    }
}

void CoreOutput::finish()
{
    for (int i = 0; i < 2; ++i) {
        if (!_pending[i].isEmpty())
            takeLine(_pending[i], i == 1);
        _pending[i].clear();
    }
}

void CoreOutput::takeLine(const QByteArray &raw, bool fromStderr)
{
    QString line = redact(QString::fromUtf8(raw).trimmed(), _secrets);
    if (line.isEmpty())
        return;
    if (line.size() > kMaxLine)
        line = line.left(kMaxLine) + QStringLiteral("…");
    if (line.startsWith(u"panic:") || line.startsWith(u"fatal error:")) {
        // The first panic is kept. Stack frames after it can still fill the other fields, but
        // failureLine looks here first.
        if (_panicLine.isEmpty())
            _panicLine = line;
        return;
    }
    if (looksLikeError(line))
        _errorLine = line;
    if (fromStderr)
        _lastStderr = line;
}

QString CoreOutput::failureLine() const
{
    if (!_panicLine.isEmpty())
        return _panicLine;
    if (!_errorLine.isEmpty())
        return _errorLine;
    return _lastStderr;
}

} // namespace corvane::engine
