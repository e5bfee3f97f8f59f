#include "plan_name.h"

#include <QRegularExpression>

namespace corvane {

QString shortPlanName(const std::optional<QString> &name)
{
    if (!name || name->trimmed().isEmpty())
        return QStringLiteral("Corvane");
    const QString s = name->trimmed();
    // Every Unicode white space (a no-break space from a billing page too),
    // the same set that trimmed() removes; the regex engine's \s is ASCII only.
    static const QString ws = QStringLiteral(
        "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]");
    static const QRegularExpression dayCount(
        ws + QStringLiteral("*\\(") + ws + QStringLiteral("*[0-9]+") + ws + QStringLiteral("*(день|дня|дней)") + ws
        + QStringLiteral("*\\)") + ws + QStringLiteral("*$"));
    static const QRegularExpression trailingNumber(ws + QStringLiteral("+[0-9]+") + ws + QStringLiteral("*$"));
    QString result = s;
    const auto m1 = dayCount.match(result);
    if (m1.hasMatch())
        result.remove(m1.capturedStart(), m1.capturedLength());
    const auto m2 = trailingNumber.match(result);
    if (m2.hasMatch())
        result.remove(m2.capturedStart(), m2.capturedLength());
    result = result.trimmed();
    return result.isEmpty() ? s : result;
}

} // namespace corvane
