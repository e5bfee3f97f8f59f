#include "browser_launcher.h"

#include <QDesktopServices>
#include <QUrl>

namespace corvane {

bool BrowserLauncher::open(const QString &url)
{
    const QUrl u(url, QUrl::StrictMode);
    // Only web addresses: a link from outside must never open a local file or program.
    if (!u.isValid() || (u.scheme() != QLatin1String("https") && u.scheme() != QLatin1String("http")))
        return false;
    return QDesktopServices::openUrl(u);
}

} // namespace corvane
