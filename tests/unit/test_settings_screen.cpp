// The settings screen's real QML in an offscreen window, against the loopback
// backend: the sections and their texts, promo codes, the kill switch and the
// exclusions editor by keyboard, the blocks that only narrow windows show,
// and the layout at small and large sizes clear of the floating tab bar (the
// screen at rest: test_screens_at_rest). QML warnings fail the test.

#include "test_settings_world.h"

#include "qml_harness.h"

#include "core/platform/tunnel_channel.h"
#include "core/services/state_controller.h"
#include "core/storage/preferences.h"

#include <QClipboard>
#include <QImage>
#include <QTemporaryDir>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Every test builds its own Screen, so sign-in, canned replies, preferences and engine caps held
// in its world never leak between tests or data rows. Tests prepare the world first, then call
// show(), then drive the page by focus, keys and clicks.
struct Screen : ScreenWindow<SettingsWorld> {
    Screen() : ScreenWindow(QStringLiteral("/settings")) {}
    // Succeeds only when the page loaded and a SettingsController exists below it, so tests that
    // passed QVERIFY(s.show()) may dereference controller() unchecked. The default width of 420
    // keeps the blocks that only narrow windows have, such as the promo field.
    bool show(QSize size = QSize(420, 760)) { return ScreenWindow::show("features/settings/settings_screen.qml", size) && controller(); }
    // Searches the page's object tree on each call and yields null when nothing is found. It goes
    // through pageItem(), so call it only after show().
    SettingsController *controller() const { return pageItem()->findChild<SettingsController *>(); }
    void type(const QString &text)
    {
        // Sends each QChar as its own click with an unknown key code: the text carries the
        // character, so Cyrillic or punctuation needs no key mapping. The events go to the window,
        // so whichever item holds the active focus receives them; focus the field first.
        for (const QChar c : text)
            QTest::sendKeyEvent(QTest::Click, view.get(), Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    // Tab until `name` has the focus (at most `steps` presses).
    bool tabTo(const QString &name, int steps = 60)
    {
        // The focus is tested before each press, so an item that already has it is accepted
        // without moving. The bound keeps a missing or unfocusable name from looping forever; the
        // call then returns false.
        for (int i = 0; i < steps; ++i) {
            if (focused() && focused()->objectName() == name)
                return true;
            key(Qt::Key_Tab);
        }
        // The loop looks only before pressing, so the result of the last Tab is seen here. With
        // steps = 1 and the target one Tab away, this line is what returns true.
        return focused() && focused()->objectName() == name;
    }
};

} // namespace

// Qt Test runs the private slots; a slot ending in _data supplies the rows for the slot of the
// same name, which then runs once per row with init() and cleanup() around each run.
class TestSettingsScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { watchWarnings("corvane."); }
    // Emptied before each test and each data row, so a warning is charged to the run that raised
    // it and not to the next one.
    void init() { capturedWarnings().clear(); }
    // Runs after the test function has returned and its local Screen is destroyed, so warnings
    // raised while the page is torn down count too. The joined messages become the failure text.
    void cleanup() { QVERIFY2(capturedWarnings().isEmpty(), qPrintable(capturedWarnings().join(QLatin1Char('\n')))); }

    void sectionsInOrder()
    {
        Screen s;
        // The 5 given here is what the subscription card must show below as "ещё 5 дн.".
        s.world.signIn(5);
        QVERIFY(s.show());
        // The literals are UTF-8 bytes, hence fromUtf8 for the lookup, while the raw pointer
        // serves as the failure message and names the missing text.
        for (const char *t : {"Настройки", "Подписка", "Премиум", "Активна · ещё 5 дн.", "Промокод", "Исключения (Split Tunneling)",
                              "Настроить исключения", "VPN", "Kill Switch", "Выключен", "Аккаунт", "Email", "a@corvane.example",
                              "Привязать Telegram", "Выйти", "Поддержка", "Написать в поддержку", "Ответим в чате", "О приложении",
                              "Политика конфиденциальности", "Лицензионное соглашение", "Версия", "1.2.0"})
            QVERIFY2(s.texts().contains(QString::fromUtf8(t)), t);
        QVERIFY(!s.text(QStringLiteral("Управлять подпиской"))); // collapsed
        // Clicking the card expands it. The manage button is looked up only after its text has
        // appeared, because the card starts collapsed.
        s.click(s.named(QStringLiteral("subscriptionCard")));
        QTRY_VERIFY(s.text(QStringLiteral("Управлять подпиской")));
        s.click(s.named(QStringLiteral("manageSubscriptionButton")));
        // The world's browser records what is opened, so one click must yield exactly one entry.
        QTRY_COMPARE(s.world.browser->opened.size(), 1);

        s.click(s.named(QStringLiteral("emailRow")));
        // Checked without waiting: the copy has to be done by the time the click returns. Only the
        // notice that follows may take a moment.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("a@corvane.example"));
        QTRY_VERIFY(s.text(QStringLiteral("Email скопирован")));
    }

    // The question marks explain by keyboard; "Понятно" closes.
    void tooltips()
    {
        Screen s;
        s.world.signIn();
        QVERIFY(s.show());
        const QString exclusions = QStringLiteral("Split Tunneling — сайты и приложения из этого списка работают без VPN.\n\n"
                                                  "Например, российские банки и Госуслуги могут не работать через зарубежный VPN.");
        const QString killSwitch = QStringLiteral("Блокирует весь интернет если VPN соединение внезапно оборвётся.\n\n"
                                                  "Это защищает ваш реальный IP от утечки.");
        // Both help marks go through the same round: focus, Return to open, Return to close. The
        // second round starts from wherever the first left the focus.
        for (const auto &[name, text] : {std::pair{QStringLiteral("exclusionsHelp"), exclusions},
                                         std::pair{QStringLiteral("killSwitchHelp"), killSwitch}}) {
            QVERIFY(s.tabTo(name));
            s.key(Qt::Key_Return);
            QTRY_VERIFY(s.text(text));
            // The focus must have reached the OK button before the next Return, or that key press
            // would go to another item and the tooltip would stay open.
            QTRY_COMPARE(s.focused()->objectName(), QStringLiteral("infoOkButton"));
            s.screenshot(QStringLiteral("settings-tooltip-") + name);
            s.key(Qt::Key_Return);
            QTRY_VERIFY(!s.text(text));
        }
    }

    void promoByKeyboard()
    {
        Screen s;
        s.world.signIn(5);
        // Replies are keyed by request path. This one makes the server refuse the code, and the
        // screen must show the error text from the body as it stands.
        s.world.api.replies.insert(QStringLiteral("/api/promo/apply"), {400, QJsonObject{{"error", "Промокод не найден"}}});
        QVERIFY(s.show());
        QVERIFY(s.tabTo(QStringLiteral("promoField")));
        s.type(QStringLiteral("NOPE"));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Промокод не найден")));
        // A refused code stays in place, so the user can correct it instead of typing it again.
        QCOMPARE(s.controller()->promoText(), QStringLiteral("NOPE"));
        s.screenshot(QStringLiteral("settings-promo-error"));

        // Takes the place of the 400 reply under the same path, so the second attempt with the
        // same code succeeds; daysAdded 30 becomes the "+30" in the message.
        s.world.api.replies.insert(QStringLiteral("/api/promo/apply"), {200, QJsonObject{{"data", QJsonObject{{"daysAdded", 30}}}}});
        // The first attempt was submitted by Return inside the field, this one by the button, so
        // both ways are covered.
        QVERIFY(s.tabTo(QStringLiteral("promoApplyButton")));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("+30 дней добавлено к подписке!")));
        QVERIFY(!s.text(QStringLiteral("Промокод не найден")));
        // Success clears the field as well as the earlier error, unlike the refusal above.
        QCOMPARE(s.named(QStringLiteral("promoField"))->property("text").toString(), QString());
    }

    void killSwitchByKeyboard()
    {
        Screen s;
        s.world.signIn();
        QVERIFY(s.show());
        // A per-user engine cannot enforce the switch, and the screen says so
        // until an engine that can answers.
        const QString needsService = QStringLiteral("Для Kill Switch нужна системная служба Corvane");
        QVERIFY(s.text(needsService));
        EngineCaps system;
        system.mode = QStringLiteral("system");
        system.fullTunnel = system.killSwitch = true;
        // The caps change while the screen is already open, so the hint can vanish only if the
        // page follows the channel's changes and does not read them just once.
        s.world.registry->tunnelChannel()->setEngineCaps(system);
        QTRY_VERIFY(!s.text(needsService));
        QVERIFY(s.tabTo(QStringLiteral("killSwitch")));
        s.key(Qt::Key_Space);
        QTRY_VERIFY(s.text(QStringLiteral("Включён")));
        // Comparing with an optional that holds true tells a stored "on" from both a stored "off"
        // and a value never written.
        QCOMPARE(s.world.prefs->getBool(prefs::killSwitch), std::optional<bool>(true));
        // The notice item must exist, since it is dereferenced, but stay hidden: turning the
        // switch on here calls for no notice.
        QVERIFY(!s.find<QQuickItem>(QStringLiteral("settingsNotice"))->isVisible());
        // Focus shows: the focused switch lies inside the visible area.
        QVERIFY(s.sceneRect(s.focused()).bottom() <= s.view->height() - 64);
    }

    void exclusionsByKeyboard()
    {
        Screen s;
        s.world.signIn();
        QVERIFY(s.show());
        // The starting count that the rest of the test moves: group off gives 2, one service on
        // gives 3, that service off gives 2 again.
        QVERIFY(s.text(QStringLiteral("3 групп")));
        QVERIFY(s.tabTo(QStringLiteral("exclusionsCard")));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Мои исключения")));
        const SettingsPresetGroup &first = presetGroups().first();
        QVERIFY(s.tabTo(QStringLiteral("groupSwitch_") + first.id));
        s.key(Qt::Key_Space);
        QTRY_VERIFY(s.text(QStringLiteral("2 групп")));
        QTRY_VERIFY(s.text(SettingsController::kReconnectNotice));
        // The switch keeps the focus; an opened group stays open through a change.
        QCOMPARE(s.focused()->objectName(), QStringLiteral("groupSwitch_") + first.id);
        // Focus is set directly but with the Tab reason, so the item sees it as keyboard focus.
        // Return on the group's row then opens it, whereas Space on its switch toggles it.
        s.named(QStringLiteral("group_") + first.id)->forceActiveFocus(Qt::TabFocusReason);
        s.key(Qt::Key_Return);
        const QString service = QStringLiteral("serviceSwitch_") + first.services.first().id;
        QTRY_VERIFY(s.named(service));
        QVERIFY(s.tabTo(service));
        // The whole group was switched off above, so this turns on a single service. A group with
        // at least one service on counts again, hence 3.
        s.key(Qt::Key_Space);
        QTRY_VERIFY(s.text(QStringLiteral("3 групп")));
        QVERIFY(s.named(service)); // still open
        QCOMPARE(s.focused()->objectName(), service);
        // The number in the label is the size of the group, not how many services are on: one is
        // on here, and "частично" says so.
        QVERIFY(s.text(QStringLiteral("15 сервисов · частично")) || s.text(QString::number(first.services.size()) + QStringLiteral(" сервисов · частично")));
        s.key(Qt::Key_Space);
        QTRY_VERIFY(s.text(QStringLiteral("2 групп")));
        s.named(QStringLiteral("group_") + first.id)->forceActiveFocus(Qt::TabFocusReason);
        s.key(Qt::Key_Return); // closes it again
        QTRY_VERIFY(!s.named(service));
        s.screenshot(QStringLiteral("settings-exclusions"));

        // Open the own list and add a site through the dialog.
        QVERIFY(s.tabTo(QStringLiteral("myListTile")));
        s.key(Qt::Key_Return);
        QVERIFY(s.tabTo(QStringLiteral("addSiteButton")));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Добавить сайт")));
        // type() sends its keys to the focused item, so the dialog must have handed the focus to
        // the domain field before typing starts.
        QTRY_COMPARE(s.focused()->objectName(), QStringLiteral("siteDomainField"));
        s.type(QStringLiteral("   "));
        s.key(Qt::Key_Tab);
        s.key(Qt::Key_Return); // only spaces: stays open
        QVERIFY(s.text(QStringLiteral("Добавить сайт")));
        s.named(QStringLiteral("siteDomainField"))->forceActiveFocus(Qt::TabFocusReason);
        s.type(QStringLiteral("https://www.Bank.ru"));
        s.key(Qt::Key_Tab);
        s.key(Qt::Key_Return);
        QTRY_VERIFY(!s.text(QStringLiteral("Добавить сайт")));
        QTRY_VERIFY(s.text(QStringLiteral("bank.ru")));
        QVERIFY(s.text(QStringLiteral("1 сайтов")));
        QVERIFY(s.text(QStringLiteral("2 групп · Мои исключения")));
        s.screenshot(QStringLiteral("settings-my-list"));

        // The application picker with a fixed list; Firefox has a picture.
        QTemporaryDir pictures;
        // A real image file is written so that the icon source points at something loadable. The
        // temporary directory removes it on destruction, so it has to live until the icon checks
        // are over.
        QImage picture(48, 48, QImage::Format_ARGB32);
        picture.fill(QColor(0xFF, 0x95, 0x00));
        const QString firefoxIcon = pictures.filePath(QStringLiteral("firefox.png"));
        QVERIFY(picture.save(firefoxIcon));
        auto apps = std::make_unique<FixedApps>();
        // Only the Firefox entry carries an icon path; Telegram leaves it empty to exercise the
        // glyph. The second field is the identifier that later turns up in listedPackages().
        apps->apps = {{QStringLiteral("Firefox"), QStringLiteral("firefox"), {}, firefoxIcon},
                      {QStringLiteral("Telegram"), QStringLiteral("org.telegram.desktop"), {}, {}}};
        // The controller takes ownership and the local pointer is null afterwards. With the fixed
        // list and the fixed host facts set next, the picker does not depend on the programs or
        // cgroup layout of the test machine.
        s.controller()->setInstalledApps(std::move(apps));
        // A desktop whose applications each get a scope of their own.
        s.controller()->setAppScopeHost(
            {QStringLiteral("6.1.0"), "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
             "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-corvane-1.scope\n", 1000});
        // No engine here keeps applications out of the tunnel: the picker
        // says so, and what is missing, instead of listing them.
        QVERIFY(s.tabTo(QStringLiteral("addAppButton")));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Исключение приложений пока недоступно на этом компьютере")));
        QTRY_VERIFY(s.text(QStringLiteral("Нужна системная служба Corvane")));
        QVERIFY(!s.text(QStringLiteral("Firefox")));
        // A Qt Quick popup reports opened only once its enter transition has finished, so the
        // screenshot shows the sheet at rest.
        QTRY_VERIFY(s.find<QObject>(QStringLiteral("appPickerSheet"))->property("opened").toBool());
        s.screenshot(QStringLiteral("settings-app-picker-unavailable"));
        // "Готово" takes the focus once the sheet has opened.
        QTRY_VERIFY(s.focused() && s.focused()->objectName() == QLatin1String("backButton"));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(!s.text(QStringLiteral("Выбрать приложения")));
        EngineCaps caps;
        caps.mode = QStringLiteral("system");
        // Compared with the refusal above, appExclusions is the cap that matters here: with it
        // set, reopening the picker lists the applications.
        caps.fullTunnel = caps.killSwitch = caps.appExclusions = true;
        s.world.registry->tunnelChannel()->setEngineCaps(caps);
        QVERIFY(s.tabTo(QStringLiteral("addAppButton")));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Выбрать приложения")));
        QTRY_VERIFY(s.text(QStringLiteral("Firefox")));
        // The picture where the entry has one, the glyph where it has none.
        const auto shownIcons = [&s] {
            // Gathers the sources of the icons visible right now. QTRY_COMPARE calls it again on
            // each attempt, and the exact one-element list also proves that Telegram's row shows
            // no picture.
            QList<QUrl> out;
            for (QQuickItem *i : s.visibleItems())
                if (i->objectName() == QLatin1String("appIcon"))
                    out << i->property("source").toUrl();
            return out;
        };
        QTRY_COMPARE(shownIcons(), QList<QUrl>{QUrl::fromLocalFile(firefoxIcon)});
        s.click(s.text(QStringLiteral("Firefox")));
        QTRY_COMPARE(s.controller()->listedPackages(), QStringList{"firefox"});
        s.screenshot(QStringLiteral("settings-app-picker"));
        s.click(s.text(QStringLiteral("Firefox"))); // checked: nothing more
        // The two entries are the site bank.ru and Firefox. The second click neither adds Firefox
        // again nor takes it out.
        QCOMPARE(s.controller()->entries().size(), 2);
        s.click(s.named(QStringLiteral("backButton")));
        QTRY_VERIFY(!s.text(QStringLiteral("Выбрать приложения")));
        QTRY_VERIFY(s.text(QStringLiteral("1 сайтов · 1 приложений")));
    }

    // A site that cannot be a host is refused with a reason under the field;
    // only an empty one is refused in silence. The name field stops at 128
    // characters, and what it shows is what is stored.
    void siteDialogSaysWhyItRefuses_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("refused"); // the reason shows
        QTest::addColumn<QString>("stored"); // domain of the new entry; empty: none added
        QTest::addColumn<QString>("storedName");
        QTest::newRow("blank inside") << "bank .ru" << "" << true << "" << "";
        QTest::newRow("comma") << "a.ru,b.ru" << "" << true << "" << "";
        QTest::newRow("quote") << "a\"b.ru" << "" << true << "" << "";
        QTest::newRow("angle brackets") << "<b>.ru" << "" << true << "" << "";
        QTest::newRow("backslash") << "a\\b.ru" << "" << true << "" << "";
        // The literal is split because a hex escape takes every hex digit that follows: written in
        // one piece, "\x07b" would be read as the single escape 0x7b.
        QTest::newRow("control character") << "a\x07" "b.ru" << "" << true << "" << "";
        // 251 letters plus the 3 of ".ru" make 254, one over the limit; the next row has 250 + 3 =
        // 253 and is accepted. With no name given, the domain is stored as the name too.
        QTest::newRow("254 characters") << QString(251, u'a') + ".ru" << "" << true << "" << "";
        QTest::newRow("253 characters") << QString(250, u'a') + ".ru" << "" << false << QString(250, u'a') + ".ru"
                                        << QString(250, u'a') + ".ru";
        QTest::newRow("only spaces: silent") << "   " << "" << false << "" << "";
        QTest::newRow("a long name is cut where it shows")
            << "Bank.ru" << QString(130, u'n') << false << "bank.ru" << QString(128, u'n');
    }
    void siteDialogSaysWhyItRefuses()
    {
        QFETCH(QString, domain);
        QFETCH(QString, name);
        QFETCH(bool, refused);
        QFETCH(QString, stored);
        QFETCH(QString, storedName);
        Screen s;
        s.world.signIn();
        QVERIFY(s.show(QSize(460, 760)));
        QObject *dialog = s.pageItem()->findChild<QObject *>(QStringLiteral("addSiteDialog"));
        QVERIFY(dialog);
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QQuickItem *domainField = s.named(QStringLiteral("siteDomainField"));
        // The text is set as a whole, control character included, since the rows test what happens
        // on submitting and not the typing.
        domainField->setProperty("text", domain);
        if (!name.isEmpty()) {
            QQuickItem *nameField = s.named(QStringLiteral("siteNameField"));
            nameField->forceActiveFocus(Qt::TabFocusReason);
            // The name is typed key by key to run into the field's limit: of 130 letters, 128
            // remain in the field, and the same 128 must be stored.
            s.type(name);
            QCOMPARE(nameField->property("text").toString(), storedName);
        }
        const qsizetype before = s.controller()->entries().size();
        s.click(s.named(QStringLiteral("siteAddButton")));
        if (stored.isEmpty()) {
            // A refusal gives no event to wait for, so the pause lets a wrongly closing dialog or
            // a wrongly added entry show itself before the checks.
            QTest::qWait(50);
            QVERIFY(dialog->property("opened").toBool());
            QCOMPARE(s.controller()->entries().size(), before);
        } else {
            // Waits on visible, not opened: a popup stops being opened when it starts to close,
            // but stays visible until its exit transition ends.
            QTRY_VERIFY(!dialog->property("visible").toBool());
            QCOMPARE(s.controller()->entries().size(), before + 1);
            QCOMPARE(s.controller()->entries().last().domain, stored);
            QCOMPARE(s.controller()->entries().last().name, storedName);
        }
        QQuickItem *reason = s.named(QStringLiteral("siteDomainError"));
        // Kept apart from the stored check because the row of only spaces adds nothing and yet
        // must show no reason.
        QCOMPARE(reason != nullptr, refused);
        if (!refused)
            return;
        QCOMPARE(reason->property("text").toString(), SettingsController::kSiteRefusal);
        QCOMPARE(reason->property("color").value<QColor>(), QColor(0xE5, 0x39, 0x35));
        // Only one row takes the picture, as all refused rows would write to the same name.
        if (QTest::currentDataTag() == QLatin1String("blank inside"))
            s.screenshot(QStringLiteral("settings-site-refused"));
        // Typing again takes the reason away until the next try.
        domainField->forceActiveFocus(Qt::TabFocusReason);
        // One Backspace is an edit like any other, and the reason must be gone at once, without
        // another submit.
        s.key(Qt::Key_Backspace);
        QVERIFY(!s.named(QStringLiteral("siteDomainError")));
    }

    void narrowOnlyBlocks_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("shown");
        // 800 is the last width that still shows the blocks, and 801 the first without them.
        QTest::newRow("800") << 800 << true;
        QTest::newRow("801") << 801 << false;
    }
    void narrowOnlyBlocks()
    {
        QFETCH(int, width);
        QFETCH(bool, shown);
        Screen s;
        s.world.signIn();
        QVERIFY(s.show(QSize(width, 700)));
        QCOMPARE(s.named(QStringLiteral("promoField")) != nullptr, shown);
        QCOMPARE(s.text(QStringLiteral("Привязать Telegram")) != nullptr, shown);
    }

    void telegramAccount()
    {
        Screen s;
        // Signs in through a server response instead of signIn(), because the account needs a
        // telegramId. The response has no subscription, which gives "Нет подписки" below.
        await(s.world.registry->authProvider()->loginFromResponse(
            QJsonObject{{"user", QJsonObject{{"id", "u1"}, {"email", "tg_1@tg.corvane.example"}, {"vlessUuid", "v"}, {"telegramId", "100200300"}}}}));
        QVERIFY(s.show());
        // The account does have an email, but the row is left out and the Telegram ID is shown in
        // its place.
        QVERIFY(!s.named(QStringLiteral("emailRow")));
        QVERIFY(s.text(QStringLiteral("Telegram ID")));
        QVERIFY(s.text(QStringLiteral("100200300")));
        QVERIFY(!s.text(QStringLiteral("Привязать Telegram")));
        QVERIFY(s.text(QStringLiteral("Нет подписки")));
    }

    void layoutHoldsAtWindowSizes_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("360x520") << QSize(360, 520);
        QTest::newRow("460x760") << QSize(460, 760);
        QTest::newRow("800x600") << QSize(800, 600);
        QTest::newRow("1920x1080") << QSize(1920, 1080);
    }
    void layoutHoldsAtWindowSizes()
    {
        QFETCH(QSize, size);
        Screen s;
        s.world.signIn();
        QVERIFY(s.show(size));
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        s.screenshot(QStringLiteral("settings-") + tag);
        const QRectF card = s.sceneRect(s.named(QStringLiteral("subscriptionCard")));
        // The column stops growing at 640 and stays centred: in a window 1920 wide the card's
        // centre must be at 960, give or take one pixel for rounding.
        QVERIFY(card.width() <= 640);
        QVERIFY(qAbs(card.center().x() - size.width() / 2.0) <= 1);
        // Explanatory lines wrap: no text of the page is cut short.
        QVERIFY(s.named(QStringLiteral("killSwitchNeedsService")));
        // The hint about the system service was just checked to be present, so the long
        // explanatory text is among those tested. The text type is matched by class name, which
        // avoids Qt's private headers.
        for (QQuickItem *item : s.visibleItems())
            if (item->inherits("QQuickText"))
                QVERIFY2(!item->property("truncated").toBool(), qPrintable(item->property("text").toString()));
        // The last rows, reached by the keyboard, clear the floating tab bar.
        for (const char *name : {"logoutRow", "supportRow", "ofertaRow"}) {
            QVERIFY2(s.tabTo(QString::fromLatin1(name)), name);
            // The bar takes the bottom 64 pixels: in a window 520 high, the focused row must end
            // at 456 or above. The wait leaves time for the page to scroll to the focus.
            QTRY_VERIFY2(s.sceneRect(s.focused()).bottom() <= size.height() - 64, name);
            // The row must also stay 64 pixels clear of the top edge, so scrolling too far fails
            // as well.
            QVERIFY(s.sceneRect(s.focused()).top() >= 64);
        }
        s.screenshot(QStringLiteral("settings-") + tag + QStringLiteral("-end"));
    }
};

// Q_OBJECT is used in a .cpp file, so the generated .moc has to be included after the class;
// without it the class's meta-object code would be missing at link time.
CORVANE_UI_TEST_MAIN(TestSettingsScreen)

#include "test_settings_screen.moc"
