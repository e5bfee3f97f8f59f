#pragma once

// Which tab each location selects: one table for the shell's rule and for its
// QML.

#include <QtTest>

namespace corvane::testing {

// Data rows with the columns "location" and "index".
inline void addTabLocationRows()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<int>("index");
    QTest::newRow("home") << "/" << 0;
    QTest::newRow("locations") << "/locations" << 1;
    QTest::newRow("devices") << "/devices" << 2;
    QTest::newRow("settings") << "/settings" << 3;
    QTest::newRow("telegram binding") << "/bind-telegram" << 0;
}

} // namespace corvane::testing
