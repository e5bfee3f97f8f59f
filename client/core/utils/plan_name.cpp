#include "plan_name.h"

#include <QRegularExpression>

namespace corvane {

QString shortPlanName(const std::optional<QString> &name)
{
    if (!name || name->trimmed().isEmpty())
        return QStringLiteral("Corvane");
    const QString s = name->trimmed();
    static const QRegularExpression dayCount(
        QStringLiteral("\\s*\\(\\s*[0-9]+\\s*(день|дня|дней)\\s*\\)\\s*$"));
    static const QRegularExpression trailingNumber(QStringLiteral("\\s+[0-9]+\\s*$"));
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
