#pragma once

#include "core/models/models.h"
#include "core/platform/app_scope_support.h"
#include "core/platform/installed_apps.h"
#include "core/services/exclusions_service.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace corvane {

class Registry;

// ---- what the screen shows, as plain functions ------------------------------------------------------

// The subscription card's header: title, status line and whether it counts as
// active (a subscription exists and is active).
struct SubscriptionHeader {
    QString title;
    QString status;
    bool active = false;
    bool operator==(const SubscriptionHeader &) const = default;
};
SubscriptionHeader subscriptionHeader(const std::optional<Subscription> &subscription);

// The red line under the promo input for a failed attempt: the backend's own
// "error" text when the answer carries one, else "Ошибка".
QString promoErrorText(const std::exception &failure);
// The notice of a failed bot sync: network-like failures ask to check the network.
QString syncErrorText(const std::exception &failure);

// A typed site as it is stored: trimmed, lower-cased, without one leading
// "http(s)://" and then one leading "www.". Empty when nothing is left or the
// text cannot be a host (spaces, control characters, quotes inside).
QString normalizeSiteDomain(const QString &typed);
// Why a typed site is refused: the hint below, or empty when it is taken or
// when nothing was typed (the dialog then simply stays open).
QString siteDomainRefusal(const QString &typed);

// "2 групп · Мои исключения", or "Нет исключений".
QString exclusionsSummary(const PresetCatalogue &catalogue, const QStringList &enabled, bool myListEnabled,
                          const QList<SettingsMyEntry> &entries);
// "Пусто", or "2 сайтов · 1 приложений".
QString myListSubtitle(const QList<SettingsMyEntry> &entries);

bool isGroupFullyEnabled(const PresetCatalogue &catalogue, const QString &groupId, const QStringList &enabled);
bool isGroupPartiallyEnabled(const PresetCatalogue &catalogue, const QString &groupId, const QStringList &enabled);

// ---- the screen -------------------------------------------------------------------------------------

// State and operations of the settings screen and its exclusions editor:
// subscription and promo codes, bot sync, billing, the kill switch, account
// rows, sign-out, the legal pages and the split-tunnel lists.
class SettingsController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString planTitle READ planTitle NOTIFY accountChanged)
    Q_PROPERTY(QString planStatus READ planStatus NOTIFY accountChanged)
    Q_PROPERTY(bool subscriptionActive READ subscriptionActive NOTIFY accountChanged)
    Q_PROPERTY(QString email READ email NOTIFY accountChanged)
    Q_PROPERTY(QString telegramId READ telegramId NOTIFY accountChanged)
    Q_PROPERTY(bool syncRunning READ syncRunning NOTIFY syncRunningChanged)
    Q_PROPERTY(QString promoText READ promoText WRITE setPromoText NOTIFY promoChanged)
    Q_PROPERTY(bool promoApplying READ promoApplying NOTIFY promoChanged)
    Q_PROPERTY(QString promoError READ promoError NOTIFY promoChanged)
    Q_PROPERTY(QString promoSuccess READ promoSuccess NOTIFY promoChanged)
    Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY killSwitchChanged)
    // The engine can enforce the kill switch (the system service) / exclude
    // applications; otherwise the screen says so instead of promising it.
    Q_PROPERTY(bool killSwitchEnforced READ killSwitchEnforced NOTIFY engineCapsChanged)
    Q_PROPERTY(bool appExclusionsAvailable READ appExclusionsAvailable NOTIFY engineCapsChanged)
    // What keeps applications in the tunnel here; empty when nothing does.
    Q_PROPERTY(QString appExclusionsMissing READ appExclusionsMissing NOTIFY engineCapsChanged)
    // One map per catalogue group: id, title, icon, subtitle, fully, partial,
    // services (id, title, domains, enabled).
    Q_PROPERTY(QVariantList groups READ groups NOTIFY exclusionsChanged)
    Q_PROPERTY(bool myListEnabled READ myListEnabled NOTIFY exclusionsChanged)
    // One map per own entry: name, detail, isApp.
    Q_PROPERTY(QVariantList myEntries READ myEntries NOTIFY exclusionsChanged)
    Q_PROPERTY(QString myListSubtitle READ myListSubtitleText NOTIFY exclusionsChanged)
    Q_PROPERTY(QString summary READ summary NOTIFY exclusionsChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
public:
    static inline const QString kSiteRefusal = QStringLiteral("Введите домен без пробелов и запятых, например example.com");
    static inline const QString kReconnectNotice = QStringLiteral("Переподключитесь к VPN чтобы изменения вступили в силу");
    static constexpr int kNoticeMs = 3000;
    static constexpr int kBindNoticeMs = 4000;
    static constexpr int kCopyNoticeMs = 2000;

    explicit SettingsController(QObject *parent = nullptr);
    ~SettingsController() override;

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }
    void setInstalledApps(std::unique_ptr<InstalledApps> apps);
    // The computer's side of application exclusion; read from /proc unless set.
    void setAppScopeHost(const AppScopeHost &host);

    QString planTitle() const { return m_header.title; }
    QString planStatus() const { return m_header.status; }
    bool subscriptionActive() const { return m_header.active; }
    QString email() const { return m_email; }
    QString telegramId() const { return m_telegramId; }
    bool syncRunning() const { return m_syncRunning; }
    QString promoText() const { return m_promoText; }
    void setPromoText(const QString &text);
    bool promoApplying() const { return m_promoApplying; }
    QString promoError() const { return m_promoError; }
    QString promoSuccess() const { return m_promoSuccess; }
    bool killSwitch() const;
    bool killSwitchEnforced() const;
    bool appExclusionsAvailable() const { return appExclusionsMissing().isEmpty(); }
    QString appExclusionsMissing() const;
    QVariantList groups() const;
    bool myListEnabled() const { return m_myListEnabled; }
    QVariantList myEntries() const;
    QString myListSubtitleText() const { return myListSubtitle(m_entries); }
    QString summary() const;
    static QString versionText();

    const QStringList &enabledServices() const { return m_enabled; }
    const QList<SettingsMyEntry> &entries() const { return m_entries; }

    // Screen operations: the names with a leading underscore are the
    // coroutines; the invokables start them without waiting.
    Q_INVOKABLE void applyPromo() { _applyPromo(); }
    Q_INVOKABLE void syncBotSubscription() { _syncBotSubscription(); }
    Q_INVOKABLE void setKillSwitch(bool value);
    Q_INVOKABLE void openBillingCabinet() { _openBillingCabinet(); }
    // "privacy" or "oferta"; nothing else opens.
    Q_INVOKABLE void openLegalPage(const QString &page);
    Q_INVOKABLE void copyEmail();
    Q_INVOKABLE void copyTelegramId();
    Q_INVOKABLE void signOut() { _signOut(); }
    Q_INVOKABLE void openSupport();
    Q_INVOKABLE void bindTelegram();

    // The exclusions editor.
    Q_INVOKABLE void toggleGroup(const QString &groupId, bool value);
    Q_INVOKABLE void toggleService(const QString &serviceId, bool value);
    Q_INVOKABLE void setMyListEnabled(bool value);
    // False (and nothing added) when the domain is empty or not a host.
    Q_INVOKABLE bool addSite(const QString &domain, const QString &name);
    Q_INVOKABLE static QString siteRefusal(const QString &domain) { return siteDomainRefusal(domain); }
    Q_INVOKABLE void removeEntry(int index);
    // The picker's choice; false when that application is already listed.
    Q_INVOKABLE bool addApp(const QString &name, const QString &packageName);
    // Package names already on the list (the picker marks them).
    Q_INVOKABLE QStringList listedPackages() const;
    // The installed applications, sorted by name in character-code order:
    // maps of name and packageName.
    Q_INVOKABLE QVariantList installedApps();
    // The applications whose name holds `query`, ignoring case (all for an empty query).
    Q_INVOKABLE static QVariantList filterApps(const QVariantList &apps, const QString &query);

    QCoro::Task<> _applyPromo();
    QCoro::Task<> _syncBotSubscription();
    QCoro::Task<> _openBillingCabinet();
    QCoro::Task<> _bindTelegram();
    QCoro::Task<> _signOut();
    void _loadSettings();
    // The opening: settings, then a profile refresh without waiting.
    void _onOpened();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void accountChanged();
    void syncRunningChanged();
    void promoChanged();
    void killSwitchChanged();
    void engineCapsChanged();
    void exclusionsChanged();
    // A floating notice; replaces any that shows.
    void noticeRequested(const QString &text, bool isError, int durationMs);
    void navigateRequested(const QString &location);
    void pushRequested(const QString &location);

private:
    void attach();
    void rebuildAccount();
    void saveEnabled();
    void saveMyList();
    void showReconnectNotice();
    void refreshProfileLater();

    QPointer<Registry> m_registry;
    std::unique_ptr<InstalledApps> m_apps;
    mutable std::optional<AppScopeHost> m_scopeHost;
    bool m_attached = false;
    SubscriptionHeader m_header;
    QString m_email;
    QString m_telegramId;
    bool m_syncRunning = false;
    QString m_promoText;
    bool m_promoApplying = false;
    QString m_promoError;
    QString m_promoSuccess;
    QStringList m_enabled;
    bool m_myListEnabled = true;
    QList<SettingsMyEntry> m_entries;
};

} // namespace corvane
