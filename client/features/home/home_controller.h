#pragma once

#include "core/models/models.h"
#include "core/services/registry.h"
#include "core/services/vpn_service.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <optional>

namespace corvane {

class Registry;

// ---- what the screen shows, as plain functions ------------------------------------------------------

// "DISCONNECTED", "CONNECTING...", "CONNECTED", "DISCONNECTING...".
QString statusWord(VpnStatus status);
// The grey line under the status word.
QString statusLine(VpnStatus status);

// Day and month with two digits, the year as is: "05.03.2026". The date is
// the one the value carries in its own time zone.
QString formatDate(const QDateTime &date);

// What the location card shows for the displayed server (already filtered:
// nothing while automatic mode shows), the mode and the connection.
struct LocationCard {
    enum class Flag { Bolt, VideoMark, Country };

    Flag flag = Flag::Bolt;
    QString flagCode; // lower-case country code, for Flag::Country
    QString title;
    QString line;
    bool lineHighlighted = false; // green: connected with a server the user picked
    bool connected = false;       // green border, pulsing green dot

    bool operator==(const LocationCard &) const = default;
};

// `displayed` is the server the screen holds; the card shows it only when
// automatic mode is off or the tunnel is up.
LocationCard buildLocationCard(const std::optional<Server> &displayed, bool autoMode, VpnStatus status,
                               bool youtubeSplit);

// What a tap on the big button does. Without an active subscription a
// disconnected client goes to the settings screen (where one is bought);
// every other tap is the controller's toggle, which also stops a tunnel of a
// lapsed subscription.
enum class TapAction { OpenSettings, Toggle };
TapAction tapAction(VpnStatus status, bool hasActiveSubscription);

// 2 or 1 when the subscription is active and ends in that many days;
// nothing otherwise.
std::optional<int> subscriptionWarningDays(const std::optional<Subscription> &subscription);
// An active subscription of the plan "Free Trial".
bool isFreeTrial(const std::optional<Subscription> &subscription);

// The eleven quotes shown while connected, and the line under them.
const QStringList &homeQuotes();
inline const QString kQuoteAttribution = QStringLiteral("— Корвин, мудрый ворон");

// Pauses of the opening sequence; tests shrink them.
struct HomeTimings {
    std::chrono::milliseconds dialogDelay{800};  // before the welcome dialog
    std::chrono::milliseconds warningDelay{300}; // between it and the subscription warning
};

// ---- the screen -------------------------------------------------------------------------------------

// State and operations of the home screen: the subscription header, the status
// words, the location card, the error banners, the crash banner, the quote,
// the switch notice, the one-time dialogs and the tap on the big button.
// Lives exactly as long as the screen.
class HomeController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)

    Q_PROPERTY(QString planName READ planName NOTIFY subscriptionChanged)
    Q_PROPERTY(QString subscriptionText READ subscriptionText NOTIFY subscriptionChanged)
    Q_PROPERTY(bool hasActiveSubscription READ hasActiveSubscription NOTIFY subscriptionChanged)

    // "disconnected", "connecting", "connected" or "disconnecting".
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString statusWord READ statusWordText NOTIFY statusChanged)
    Q_PROPERTY(QString statusLine READ statusLineText NOTIFY statusChanged)
    // Connecting or disconnecting: the progress ring shows and the glows pulse.
    Q_PROPERTY(bool busy READ busy NOTIFY statusChanged)
    // False until the screen took the connection state after its first frame;
    // colour changes animate from then on.
    Q_PROPERTY(bool synced READ synced NOTIFY syncedChanged)

    // "bolt", "video" or "country".
    Q_PROPERTY(QString cardFlag READ cardFlag NOTIFY cardChanged)
    Q_PROPERTY(QString cardFlagCode READ cardFlagCode NOTIFY cardChanged)
    // The flag picture of the code exists; otherwise the code shows instead.
    Q_PROPERTY(bool cardFlagAvailable READ cardFlagAvailable NOTIFY cardChanged)
    Q_PROPERTY(QString cardTitle READ cardTitle NOTIFY cardChanged)
    Q_PROPERTY(QString cardLine READ cardLine NOTIFY cardChanged)
    Q_PROPERTY(bool cardLineHighlighted READ cardLineHighlighted NOTIFY cardChanged)
    Q_PROPERTY(bool cardConnected READ cardConnected NOTIFY cardChanged)

    // "noNetwork", "expired" or empty: the banner for the connection's error.
    Q_PROPERTY(QString errorBanner READ errorBanner NOTIFY errorBannerChanged)
    Q_PROPERTY(QString crashLog READ crashLog NOTIFY crashLogChanged)
    Q_PROPERTY(QString quote READ quote NOTIFY quoteChanged)
    Q_PROPERTY(QString quoteAttribution READ quoteAttribution CONSTANT)

public:
    static inline const QString kSettings = QStringLiteral("/settings");
    static inline const QString kLocations = QStringLiteral("/locations");
    static inline const QString kFreeTrialPlan = QStringLiteral("Free Trial");

    explicit HomeController(QObject *parent = nullptr);
    ~HomeController() override;

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }
    void setTimings(const HomeTimings &timings) { m_timings = timings; }
    // Picks the index of the next quote among `count`; uniform by default.
    void setQuotePicker(std::function<int(int count)> picker) { m_pickQuote = std::move(picker); }

    QString planName() const;
    QString subscriptionText() const;
    bool hasActiveSubscription() const;

    QString status() const { return vpnStatusName(m_status); }
    QString statusWordText() const { return statusWord(m_status); }
    QString statusLineText() const { return statusLine(m_status); }
    bool busy() const { return m_status == VpnStatus::Connecting || m_status == VpnStatus::Disconnecting; }
    bool synced() const { return m_synced; }

    const LocationCard &card() const { return m_card; }
    QString cardFlag() const;
    QString cardFlagCode() const { return m_card.flagCode; }
    bool cardFlagAvailable() const;
    QString cardTitle() const { return m_card.title; }
    QString cardLine() const { return m_card.line; }
    bool cardLineHighlighted() const { return m_card.lineHighlighted; }
    bool cardConnected() const { return m_card.connected; }
    const std::optional<Server> &displayedServer() const { return m_displayed; }

    QString errorBanner() const { return m_errorBanner; }
    QString crashLog() const { return m_crashLog; }
    QString quote() const { return m_quote; }
    QString quoteAttribution() const { return kQuoteAttribution; }

    // The big button.
    Q_INVOKABLE void tap();
    Q_INVOKABLE void openLocations() { emit navigateRequested(kLocations); }
    // The settings button and every "Продлить".
    Q_INVOKABLE void openSettings() { emit navigateRequested(kSettings); }
    Q_INVOKABLE void dismissCrashLog();
    // The welcome dialog was closed; the opening sequence goes on.
    Q_INVOKABLE void welcomeDialogClosed();

    // After the first frame: takes the connection state, the crash log and
    // shows the one-time dialogs that are due.
    QCoro::Task<> _onOpened();
    void _syncWithVpnState();
    // True when it opened the welcome dialog; the sequence then goes on when
    // the dialog is closed.
    bool _checkFirstLoginDialog();
    void _checkSubscriptionWarning();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void subscriptionChanged();
    void statusChanged();
    void syncedChanged();
    void cardChanged();
    void errorBannerChanged();
    void crashLogChanged();
    void quoteChanged();

    void navigateRequested(const QString &location);
    // A floating notice at the bottom (the automatic switch of server).
    void noticeRequested(const QString &text);
    void welcomeDialogRequested();
    void subscriptionWarningRequested(int daysLeft);

private:
    void attach();
    QCoro::Task<> afterFirstLoginDialog();
    void onVpnStateChanged(const VpnState &previous);
    void takeServer(const VpnState &state);
    void refreshCard();
    void refreshErrorBanner();
    void setQuote(const QString &quote);
    const VpnState *vpnState() const;

    QPointer<Registry> m_registry;
    bool m_attached = false;
    HomeTimings m_timings;
    std::function<int(int)> m_pickQuote;

    VpnStatus m_status = VpnStatus::Disconnected;
    bool m_synced = false;
    std::optional<Server> m_displayed; // never cleared while the screen lives
    LocationCard m_card;
    QString m_errorBanner;
    QString m_crashLog;
    QString m_quote;
    bool m_welcomeOpen = false;
};

} // namespace corvane
