// App links as the operating system hands them over (command line or a
// second instance).

#include "fuzz_common.h"

#include "core/platform/app_links.h"
#include "core/services/deep_link_service.h"

#include <QUrl>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApp();
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));
    (void)DeepLinkService::parse(QUrl(text, QUrl::StrictMode), QStringLiteral("store.corvane.example"));
    (void)DeepLinkService::parse(QUrl(text, QUrl::TolerantMode), QStringLiteral("store.corvane.example"));
    (void)AppLinks::linksInArguments({QStringLiteral("corvane"), text});
    return 0;
}
