#pragma once

#include <QString>
#include <optional>

namespace corvane {

// A plan name as shown on the home and settings screens: without a trailing
// day count in parentheses or a trailing number; "Corvane" when there is none.
QString shortPlanName(const std::optional<QString> &name);

} // namespace corvane
