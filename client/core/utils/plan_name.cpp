#include "plan_name.h"

#include <QStringView>

namespace corvane {

namespace {

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Where a run of white space ends when read backwards from `end`: every
// Unicode white space counts (a no-break space from a billing page too), the
// same set that trimmed() removes.
qsizetype skipSpaceBack(QStringView s, qsizetype end)
{
    while (end > 0 && s.at(end - 1).isSpace())
        --end;
    return end;
}

// The start of a trailing " (30 дней)" with the white space around it, or -1.
qsizetype dayCountStart(QStringView s)
{
    qsizetype at = skipSpaceBack(s, s.size());
    if (at == 0 || s.at(at - 1) != u')')
        return -1;
    at = skipSpaceBack(s, at - 1);
    const QStringView head = s.first(at);
    qsizetype word = 0;
    for (const QStringView w : {u"день", u"дня", u"дней"})
        if (head.endsWith(w))
            word = w.size();
    if (word == 0)
        return -1;
    at = skipSpaceBack(s, at - word);
    const qsizetype digitsEnd = at;
    while (at > 0 && isDigit(s.at(at - 1)))
        --at;
    if (at == digitsEnd)
        return -1;
    at = skipSpaceBack(s, at);
    if (at == 0 || s.at(at - 1) != u'(')
        return -1;
    return skipSpaceBack(s, at - 1);
}

// The start of a trailing " 12" (white space before the number required), or -1.
qsizetype trailingNumberStart(QStringView s)
{
    qsizetype at = skipSpaceBack(s, s.size());
    const qsizetype digitsEnd = at;
    while (at > 0 && isDigit(s.at(at - 1)))
        --at;
    if (at == digitsEnd || at == 0 || !s.at(at - 1).isSpace())
        return -1;
    return skipSpaceBack(s, at);
}

} // namespace

QString shortPlanName(const std::optional<QString> &name)
{
    if (!name || name->trimmed().isEmpty())
        return QStringLiteral("Corvane");
    const QString s = name->trimmed();
    // Read by hand rather than by regular expressions: the home screen asks
    // at every start, and the regex engine alone keeps half a megabyte resident.
    QString result = s;
    if (const qsizetype at = dayCountStart(result); at >= 0)
        result.truncate(at);
    if (const qsizetype at = trailingNumberStart(result); at >= 0)
        result.truncate(at);
    result = result.trimmed();
    return result.isEmpty() ? s : result;
}

} // namespace corvane
