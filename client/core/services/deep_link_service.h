#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace corvane {

class AppLinks;

// What one incoming link asks the client to do.
struct LinkAction {
    enum class Kind { TokenSignIn, Join, QrLogin, BindTelegramDone, Connect };
    Kind kind;
    QString token; // Join, QrLogin and TokenSignIn only
};

// The waits of a link that arrives before the session or the window is ready.
struct DeepLinkTimings {
    std::chrono::milliseconds poll{100};
    int authPolls = 30;
    int mountPolls = 20;
    std::chrono::milliseconds qrDelay{300};
};

// Turns app links ("corvane://…" and app-store referral links) into actions
// once the session and the window are ready. Tokens are never logged.
class DeepLinkService : public QObject {
    Q_OBJECT
public:
    // What the service needs from the rest of the client.
    struct Deps {
        std::function<bool()> isLoading;
        std::function<bool()> isSignedIn;
        std::function<QCoro::Task<bool>(QString token)> loginWithToken;
        std::function<QCoro::Task<>()> refreshProfile;
        // Whether the signed-in account has a Telegram account bound.
        std::function<bool()> hasTelegram;
        std::function<void(QString location)> go;
        std::function<QCoro::Task<>()> connectFromControlCenter;
        // The root's view; null while it is not shown.
        std::function<QObject *()> context;
        std::function<void(QString text)> showSuccess;
        // Asks the user whether to go on ("Отмена" or `confirmText`); false when declined.
        std::function<QCoro::Task<bool>(QString title, QString text, QString confirmText)> confirm;
    };

    using Timings = DeepLinkTimings;

    static constexpr int kMinTokenLength = 8;
    static constexpr int kMaxTokenLength = 512;
    static inline const QString kTelegramBoundText = QStringLiteral("Telegram успешно привязан!");
    static inline const QString kQrPromptTitle = QStringLiteral("Подтвердить вход?");
    static inline const QString kQrPromptText =
        QStringLiteral("Устройство, которое показывает QR-код, получит доступ к вашему аккаунту.");
    static inline const QString kQrPromptConfirm = QStringLiteral("Подтвердить");
    static inline const QString kAuthPromptTitle = QStringLiteral("Войти по ссылке?");
    static inline const QString kAuthPromptText =
        QStringLiteral("Приложение войдёт в аккаунт из ссылки. Продолжайте, только если вы открыли её сами.");
    static inline const QString kAuthPromptConfirm = QStringLiteral("Войти");

    DeepLinkService(Deps deps, AppLinks *appLinks, QString appStoreHost, Timings timings = {},
                    QObject *parent = nullptr);

    // Starts listening: later links and the one the client was started with.
    void init();

    // The action a link asks for; nothing for links the client does not take.
    // Logs why a link is refused (without its token).
    static std::optional<LinkAction> parse(const QUrl &uri, const QString &appStoreHost);

    QCoro::Task<> _handleDeepLink(QUrl uri);

signals:
    // One link has been dealt with (acted on or dropped); for tests.
    void linkHandled();

private:
    QCoro::Task<> _waitForAuth();
    QCoro::Task<> _waitForMount();
    QCoro::Task<> _handleTelegramAuth(QString token);
    void _handleJoin(const QString &token);
    QCoro::Task<> _handleQrLogin(QString token);
    QCoro::Task<> _handleBindTelegramDone();
    void _showSnackBar();
    QCoro::Task<> dispatch(LinkAction action);

    Deps m_deps;
    AppLinks *m_appLinks;
    QString m_appStoreHost;
    Timings m_timings;
    bool m_started = false;
};

} // namespace corvane
