#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace corvane {

class Registry;

// The highlight under the selected tab, at one moment of a slide.
struct PillRect {
    double top;
    double height;
    double radius;
    double width;
    double left;
};

// `barWidth` is the capsule's inner width, `progress` the slide's linear
// progress (0 to 1, 1 at rest) and `index` the eased, possibly fractional,
// tab position. Half-way through a slide the pill is 16 px wider and 4 px
// shorter than at rest, which gives the tab bar its stretch.
PillRect pillGeometry(double barWidth, double progress, double index);

// The slide's ease-in-out curve (cubic Bézier 0.42, 0, 0.58, 1).
double slideEasing(double t);

// The pill as QML binds it: inputs are the bar width, the slide progress and
// the slide's end indices; outputs follow on every change of an input.
class PillLayout : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal barWidth READ barWidth WRITE setBarWidth NOTIFY changed)
    Q_PROPERTY(qreal progress READ progress WRITE setProgress NOTIFY changed)
    Q_PROPERTY(qreal fromIndex READ fromIndex WRITE setFromIndex NOTIFY changed)
    Q_PROPERTY(qreal toIndex READ toIndex WRITE setToIndex NOTIFY changed)
    Q_PROPERTY(qreal index READ index NOTIFY changed)
    Q_PROPERTY(qreal top READ top NOTIFY changed)
    Q_PROPERTY(qreal height READ height NOTIFY changed)
    Q_PROPERTY(qreal radius READ radius NOTIFY changed)
    Q_PROPERTY(qreal width READ width NOTIFY changed)
    Q_PROPERTY(qreal left READ left NOTIFY changed)
public:
    using QObject::QObject;

    qreal barWidth() const { return m_barWidth; }
    qreal progress() const { return m_progress; }
    qreal fromIndex() const { return m_from; }
    qreal toIndex() const { return m_to; }
    void setBarWidth(qreal v);
    void setProgress(qreal v);
    void setFromIndex(qreal v);
    void setToIndex(qreal v);

    qreal index() const;
    qreal top() const { return rect().top; }
    qreal height() const { return rect().height; }
    qreal radius() const { return rect().radius; }
    qreal width() const { return rect().width; }
    qreal left() const { return rect().left; }

signals:
    void changed();

private:
    PillRect rect() const { return pillGeometry(m_barWidth, m_progress, index()); }
    void set(qreal &field, qreal v);

    qreal m_barWidth = 0;
    qreal m_progress = 1;
    qreal m_from = 0;
    qreal m_to = 0;
};

// What the main shell decides outside QML: the tab list, which tab a location
// belongs to, the bar's height and the once-per-process update check.
class MainShellController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
    Q_PROPERTY(qreal systemBottomInset READ systemBottomInset CONSTANT)
    Q_PROPERTY(qreal navBarHeight READ navBarHeight CONSTANT)
    Q_PROPERTY(bool ranUpdateCheck READ ranUpdateCheck NOTIFY ranUpdateCheckChanged)
    // What the update check found: the version this run was just updated to
    // (empty when none) and the offered update (empty map when none).
    Q_PROPERTY(QString justUpdatedVersion READ justUpdatedVersion NOTIFY updateStateChanged)
    Q_PROPERTY(QVariantMap offeredUpdate READ offeredUpdate NOTIFY updateStateChanged)
public:
    struct Tab {
        const char *icon;      // Material icon ligature, filled or outlined by state
        const char *label;
        const char *location;
    };
    static const Tab kTabs[4];

    explicit MainShellController(QObject *parent = nullptr);

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }

    static int locationToIndex(const QString &location);
    // The location of tab `index`, empty for an index outside the bar.
    static QString tabLocation(int index);
    // The space the system's bottom bar takes; a desktop window has none.
    static qreal bottomInset() { return 0; }
    static qreal _navBarHeight(bool compact);

    Q_INVOKABLE int _locationToIndex(const QString &location) const { return locationToIndex(location); }
    Q_INVOKABLE QString locationOfTab(int index) const { return tabLocation(index); }

    QVariantList tabs() const;
    qreal systemBottomInset() const { return bottomInset(); }
    qreal navBarHeight() const { return _navBarHeight(false); }
    bool ranUpdateCheck() const { return m_ranUpdateCheck; }

    QString justUpdatedVersion() const { return m_justUpdatedVersion; }
    QVariantMap offeredUpdate() const { return m_offeredUpdate; }

    // Asks for a just-installed version, then for an offer; runs once per
    // process, after the shell's first frame.
    Q_INVOKABLE void _checkUpdate();
    // The banners' close actions.
    Q_INVOKABLE void clearJustUpdated();
    Q_INVOKABLE void clearOfferedUpdate();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void ranUpdateCheckChanged();
    void updateStateChanged();

private:
    Registry *m_registry = nullptr;
    bool m_ranUpdateCheck = false;
    QString m_justUpdatedVersion;
    QVariantMap m_offeredUpdate;
};

} // namespace corvane
