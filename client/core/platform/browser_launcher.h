#pragma once

#include <QString>

namespace corvane {

// Opens an address in the system browser.
class BrowserLauncher {
public:
    virtual ~BrowserLauncher() = default;
    // False when the address is not http(s) or nothing could open it.
    virtual bool open(const QString &url);
};

} // namespace corvane
