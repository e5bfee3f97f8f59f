#pragma once

#include "core/models/models.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <optional>

class QTimer;

namespace corvane {

class Registry;

// ---- what the screen shows, as plain functions ------------------------------------------------------

// When a device was last seen, relative to `now`: "только что", "5 мин. назад",
// "2 ч. назад", "вчера", else the date as "5.03.2025" in the timestamp's own
// zone. Whole units, truncated; a time in the future is "только что".
QString formatLastSeen(const QDateTime &lastSeen, const QDateTime &now);

// The icon font ligature of a platform's card: an iPhone, a Windows laptop,
// an Android phone for anything else.
QString platformIcon(const QString &platform);

// "Можно добавить 5. Добавлено: 3", in the accent colour once at most one
// place is left. The limit is 5 without a subscription.
struct DeviceLimitLine {
    QString text;
    bool highlighted = false;
    bool operator==(const DeviceLimitLine &) const = default;
};
DeviceLimitLine deviceLimitLine(const std::optional<Subscription> &subscription, int count);

// ---- the screen -------------------------------------------------------------------------------------

// State and operations of the devices screen: which view shows, the cards,
// the limit line, the periodic reload, removal and the add-device button.
class DevicesController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    // "loading", "offline", "empty" or "list".
    Q_PROPERTY(QString view READ view NOTIFY viewChanged)
    // One map per card: id, name, icon, lastSeen.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(QString limitText READ limitText NOTIFY limitChanged)
    Q_PROPERTY(bool limitHighlighted READ limitHighlighted NOTIFY limitChanged)
    Q_PROPERTY(bool removing READ removing NOTIFY removingChanged)
    // While the window is minimised the periodic reload waits.
    Q_PROPERTY(bool resting READ resting WRITE setResting NOTIFY restingChanged)
public:
    static constexpr std::chrono::milliseconds kRefreshInterval{30000};
    static inline const QString kUpgradeTitle = QStringLiteral("Платная подписка");
    static inline const QString kUpgradeText =
        QStringLiteral("Функция добавления устройств по QR доступна только на платных планах.");

    explicit DevicesController(QObject *parent = nullptr);
    ~DevicesController() override;

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }
    void setRefreshInterval(std::chrono::milliseconds interval);

    QString view() const { return m_view; }
    QVariantList devices() const { return m_devices; }
    QString limitText() const { return m_limit.text; }
    bool limitHighlighted() const { return m_limit.highlighted; }
    bool removing() const { return m_removing; }
    bool resting() const { return m_resting; }
    void setResting(bool resting);
    bool refreshTimerActive() const;

    // The title-bar icon and "Повторить".
    Q_INVOKABLE void refresh();
    // The bin of the card at `row`: asks first (removalAsked). Ignored while a
    // removal runs.
    Q_INVOKABLE void askRemove(int row);
    // The dialog's answers.
    Q_INVOKABLE void confirmRemove();
    Q_INVOKABLE void cancelRemove();
    // The dialog's text for the device being asked about.
    static QString removalText(const QString &name) { return name + QStringLiteral(" будет удалено из списка."); }
    // "Добавить устройство": the sheet on an active subscription, the paid-plan
    // notice otherwise.
    Q_INVOKABLE void addDevice();

    // Removes the record; this device removing itself stops the tunnel and signs out.
    QCoro::Task<> _confirmDelete(Device device);
    // Loads on first show and starts the periodic reload.
    void _onOpened();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void viewChanged();
    void devicesChanged();
    void limitChanged();
    void removingChanged();
    void restingChanged();
    void removalAsked(const QString &text);
    void shareSheetRequested();
    void upgradeRequested();
    void navigateRequested(const QString &location);

private:
    void attach();
    void rebuild();
    std::optional<Subscription> subscription() const;

    QPointer<Registry> m_registry;
    bool m_attached = false;
    QTimer *m_refreshTimer;
    QString m_view = QStringLiteral("loading");
    QVariantList m_devices;
    QList<Device> m_shown;
    DeviceLimitLine m_limit;
    std::optional<Device> m_pending;
    bool m_removing = false;
    bool m_resting = false;
};

} // namespace corvane
