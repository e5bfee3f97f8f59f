#pragma once

// Whole numbers out of JSON. A JSON number is a double; turning one outside
// the target's range (1e300, 2^63) into an integer is undefined behaviour, so
// the range is checked on the double first.

#include <QJsonValue>

#include <cmath>
#include <limits>
#include <optional>

namespace corvane {

// `d` (already whole) fits T. double(max) may round up (2^63 for qint64), so
// the bound is exclusive at max + 1, which is exact for every integer type.
template<typename T>
constexpr bool wholeFits(double d, T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max())
{
    return d >= double(min) && d < double(max) + 1.0;
}

// The value when it is a whole number within [min, max]; nothing otherwise
// (also for other types).
template<typename T>
std::optional<T> jsonInteger(const QJsonValue &v, T min = std::numeric_limits<T>::min(),
                             T max = std::numeric_limits<T>::max())
{
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d) || !wholeFits<T>(d, min, max))
        return std::nullopt;
    return static_cast<T>(d);
}

// The value with its fraction dropped, when that is within [min, max].
template<typename T>
std::optional<T> jsonTruncated(const QJsonValue &v, T min = std::numeric_limits<T>::min(),
                               T max = std::numeric_limits<T>::max())
{
    if (!v.isDouble())
        return std::nullopt;
    const double d = std::trunc(v.toDouble());
    if (!std::isfinite(d) || !wholeFits<T>(d, min, max))
        return std::nullopt;
    return static_cast<T>(d);
}

} // namespace corvane
