/*
 * Makes Inter the application's default font family and keeps the current font's other attributes.
 */
#include "client_font.h"

#include <QFont>
#include <QGuiApplication>

namespace corvane {

void useClientFont()
{
    QFont font = QGuiApplication::font();
    font.setFamilies({QStringLiteral("Inter")}); // Theme.fontFamily
    QGuiApplication::setFont(font);
}

} // namespace corvane
