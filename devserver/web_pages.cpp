// The web site's pages: legal texts, the billing sign-in page, the billing
// cabinet behind "/auth/web-session", installer downloads, and a stand-in for
// Telegram's authorisation page that completes an account binding.
#include "app.h"
#include "util.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>

namespace devserver {

namespace {

constexpr qint64 minuteMs = 60LL * 1000;
constexpr qint64 dayMs = 24 * 60 * minuteMs;

// The title is escaped here and fills both "%1" places, but body goes in as raw HTML, so a caller
// has to escape the values it puts there. The two-argument arg() replaces in one pass, so a "%2"
// inside a title stays plain text.
QString page(const QString &title, const QString &body)
{
    return QStringLiteral(
               "<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>%1</title>"
               "<style>body{background:#080808;color:#eee;font-family:sans-serif;max-width:720px;margin:40px auto;padding:0 16px}"
               "a{color:#E53935}button,.button{background:#E53935;color:#fff;border:0;border-radius:10px;padding:10px 18px;"
               "font-size:16px;text-decoration:none;cursor:pointer}input{padding:8px;border-radius:8px;border:1px solid #444;"
               "background:#1e1e1e;color:#eee}.card{background:#121212;border:1px solid #222;border-radius:14px;padding:16px;"
               "margin:12px 0}.muted{color:#999}</style></head><body><h1>%1</h1>%2</body></html>")
        .arg(htmlEscape(title), body);
}

// Takes the first cookie whose whole name matches: the '=' is part of the comparison, so
// "corvane_billing2=x" is not taken for "corvane_billing". An absent cookie and an empty one both
// give an empty array.
QByteArray cookie(const HttpRequest &request, const QByteArray &name)
{
    for (const QByteArray &part : request.header("cookie").split(';')) {
        const QByteArray p = part.trimmed();
        if (p.startsWith(name + '='))
            return p.mid(name.size() + 1);
    }
    return {};
}

HttpResponse index(App &, HttpRequest &)
{
    return HttpResponse::html(200, page(QStringLiteral("Corvane VPN"),
                                        QStringLiteral("<p>Локальный сервис разработки Corvane.</p><ul>"
                                                       "<li><a href=\"/privacy\">Политика конфиденциальности</a></li>"
                                                       "<li><a href=\"/oferta\">Лицензионное соглашение</a></li>"
                                                       "<li><a href=\"/login.html\">Личный кабинет</a></li></ul>")));
}

HttpResponse privacy(App &, HttpRequest &)
{
    return HttpResponse::html(200, page(QStringLiteral("Политика конфиденциальности"), QStringLiteral(
        "<p>Corvane VPN не ведёт журналы посещаемых сайтов и не хранит содержимое трафика.</p>"
        "<p>Для работы сервиса хранятся: адрес электронной почты аккаунта, список устройств "
        "(название, платформа, время последнего входа) и сведения о подписке.</p>"
        "<p>Сообщения в чате поддержки хранятся, пока они нужны для ответа на обращение.</p>"
        "<p>Данные не передаются третьим лицам, кроме случаев, предусмотренных законом.</p>")));
}

HttpResponse oferta(App &, HttpRequest &)
{
    return HttpResponse::html(200, page(QStringLiteral("Лицензионное соглашение"), QStringLiteral(
        "<p>1. Настоящее соглашение регулирует использование приложения Corvane VPN.</p>"
        "<p>2. Пользователь получает неисключительное право использовать приложение на устройствах, "
        "число которых ограничено тарифом.</p>"
        "<p>3. Подписка продлевается вручную в личном кабинете; промокоды продлевают её на указанное число дней.</p>"
        "<p>4. Сервис предоставляется «как есть».</p>")));
}

HttpResponse loginPage(App &, HttpRequest &)
{
    return HttpResponse::html(200, page(QStringLiteral("Вход в личный кабинет"), QStringLiteral(
        "<div class=\"card\"><p>Чтобы управлять подпиской, откройте приложение Corvane VPN → "
        "«Настройки» → «Управлять подпиской». Кабинет откроется уже с выполненным входом.</p>"
        "<p class=\"muted\">Вход по паролю на сайте не предусмотрен.</p></div>")));
}

// Finds the account by a one-time token in the "session" query value, which is traded for a cookie
// token, or else by the cookie of an earlier visit. newCookie is written only on that trade, so it
// has to be empty on entry for the caller to tell the cases apart.
std::optional<Account> billingAccount(App &app, const HttpRequest &request, QByteArray *newCookie)
{
    const qint64 now = nowMs();
    const QString link = request.queryValue(QStringLiteral("session"));
    if (!link.isEmpty()) {
        // The address from the app works once; the browser then keeps a cookie.
        auto row = app.db.row(QStringLiteral("SELECT account_id FROM web_sessions WHERE token_hash = ? AND kind = 'link' AND expires_at > ?"),
                              {tokenHash(link), now});
        // An unknown, spent or expired link is no error by itself: control falls through to the
        // cookie, so reloading the same address works while the cookie is valid.
        if (row) {
            app.db.exec(QStringLiteral("DELETE FROM web_sessions WHERE token_hash = ?"), {tokenHash(link)});
            const QString value = randomToken();
            // Lasts 30 minutes, the same 1800 seconds as Max-Age in withCookie(), so the two have
            // to change together. Later visits don't move expires_at. Only the hash is stored; the
            // token itself leaves through newCookie.
            app.db.exec(QStringLiteral("INSERT INTO web_sessions(token_hash, account_id, kind, expires_at) VALUES(?, ?, 'cookie', ?)"),
                        {tokenHash(value), row->value("account_id"), now + 30 * minuteMs});
            *newCookie = value.toLatin1();
            return app.accounts.byId(row->value("account_id").toString());
        }
    }
    const QByteArray value = cookie(request, "corvane_billing");
    if (value.isEmpty())
        return std::nullopt;
    // The kind condition keeps the two sorts of token apart: a link token sent as a cookie finds
    // no row here, just as a cookie token in the address finds none above.
    auto row = app.db.row(QStringLiteral("SELECT account_id FROM web_sessions WHERE token_hash = ? AND kind = 'cookie' AND expires_at > ?"),
                          {tokenHash(QString::fromLatin1(value)), now});
    if (!row)
        return std::nullopt;
    return app.accounts.byId(row->value("account_id").toString());
}

// An empty value means that no new session was made; the header is then left out and the browser
// keeps the cookie it has. Path=/billing covers the cabinet and "/billing/pay" but not the other
// pages.
HttpResponse withCookie(HttpResponse r, const QByteArray &value)
{
    if (!value.isEmpty())
        r.setHeader("Set-Cookie", "corvane_billing=" + value + "; Path=/billing; HttpOnly; SameSite=Strict; Max-Age=1800");
    return r;
}

HttpResponse billing(App &app, HttpRequest &request)
{
    QByteArray newCookie;
    const auto account = billingAccount(app, request, &newCookie);
    if (!account)
        return HttpResponse::redirect("/login.html");
    const qint64 now = nowMs();
    // The order matters: a missing subscription is reported before the dates are looked at, and
    // what is neither missing nor active has expired.
    const QString status = !account->hasSubscription ? QStringLiteral("нет подписки")
                           : account->isActive(now)  ? QStringLiteral("активна, осталось %1 дн.").arg(account->daysLeft(now))
                                                     : QStringLiteral("истекла");
    const QString body = QStringLiteral(
        "<div class=\"card\"><p>Аккаунт: <b>%1</b></p><p>Тариф: <b>%2</b> — %3</p></div>"
        "<div class=\"card\"><h3>Продлить подписку</h3>"
        "<form method=\"post\" action=\"/billing/pay\"><p><label><input type=\"radio\" name=\"plan\" value=\"month\" checked> "
        "Премиум, 30 дней — 299 ₽</label></p><p><label><input type=\"radio\" name=\"plan\" value=\"year\"> "
        "Премиум, 365 дней — 2490 ₽</label></p><button type=\"submit\">Оплатить (тестовый платёж)</button></form></div>")
        .arg(htmlEscape(account->email), htmlEscape(account->planName.isEmpty() ? QStringLiteral("—") : account->planName), status);
    return withCookie(HttpResponse::html(200, page(QStringLiteral("Личный кабинет"), body)), newCookie);
}

HttpResponse billingPay(App &app, HttpRequest &request)
{
    QByteArray unused;
    auto account = billingAccount(app, request, &unused);
    if (!account)
        return HttpResponse::redirect("/login.html");
    const QString plan = QUrlQuery(QString::fromUtf8(request.body)).queryItemValue(QStringLiteral("plan"));
    // The length comes from two fixed names, so the request can't set the number of days itself;
    // any other plan is refused before the account is changed.
    int days = 0;
    if (plan == QLatin1String("month"))
        days = 30;
    else if (plan == QLatin1String("year"))
        days = 365;
    else
        return HttpResponse::html(400, page(QStringLiteral("Ошибка"), QStringLiteral("<p>Неизвестный тариф.</p>")));
    const qint64 now = nowMs();
    // Time already paid for is kept: with 10 days left, the monthly plan ends 40 days from now,
    // while an expired subscription would end 30 days from now.
    const qint64 from = account->isActive(now) ? account->endAt : now;
    account->hasSubscription = true;
    account->activeFlag = true;
    account->planName = QStringLiteral("Премиум (%1 дней)").arg(days);
    // dayMs is 64-bit and so is the product: 365 days are 31,536,000,000 ms, more than a 32-bit
    // int holds.
    account->endAt = from + days * dayMs;
    app.accounts.save(*account);
    return HttpResponse::html(200, page(QStringLiteral("Оплата прошла"),
                                        QStringLiteral("<p>Подписка продлена на %1 дней. Вернитесь в приложение — "
                                                       "данные обновятся автоматически.</p>").arg(days)));
}

HttpResponse download(App &app, HttpRequest &request)
{
    const QString name = request.params.value("name");
    const QByteArray content = app.installer(name);
    if (content.isEmpty())
        return HttpResponse::error(404, QStringLiteral("Файл не найден"));
    HttpResponse r = HttpResponse::bytes(content, "application/octet-stream");
    r.setHeader("Content-Disposition", "attachment; filename=\"" + name.toUtf8() + '"');
    return r;
}

// ---------------------------------------------------------------- Telegram stand-in

HttpResponse telegramAuthorize(App &app, HttpRequest &request)
{
    const QString state = request.queryValue(QStringLiteral("state"));
    // The state is only read here, so the page can be reloaded until the state expires or
    // telegramCallback() deletes it.
    auto row = state.isEmpty() ? std::nullopt
                               : app.db.row(QStringLiteral("SELECT account_id FROM telegram_states WHERE state = ? AND expires_at > ?"),
                                            {state, nowMs()});
    if (!row)
        return HttpResponse::html(400, page(QStringLiteral("Telegram"), QStringLiteral("<p>Ссылка устарела. Начните привязку в приложении заново.</p>")));
    // bounded() excludes its limit, so the suggestion lies between 100000000 and 899999999: nine
    // digits with no leading zero, which passes the pattern in telegramApprove().
    const QString suggested = QString::number(100000000 + QRandomGenerator::system()->bounded(800000000));
    const QString body = QStringLiteral(
        "<div class=\"card\"><p>Сайт <b>Corvane VPN</b> запрашивает вход через Telegram.</p>"
        "<p class=\"muted\">Это локальная заглушка страницы авторизации Telegram.</p>"
        "<form method=\"get\" action=\"/auth/approve\"><input type=\"hidden\" name=\"state\" value=\"%1\">"
        "<p><label>Telegram ID <input name=\"telegram_id\" value=\"%2\" inputmode=\"numeric\"></label></p>"
        "<button type=\"submit\">Log in</button></form></div>")
        .arg(htmlEscape(state), suggested);
    return HttpResponse::html(200, page(QStringLiteral("Вход через Telegram"), body));
}

HttpResponse telegramApprove(App &app, HttpRequest &request)
{
    // Five to fifteen digits, the first not zero: "12345" passes, "1234" and "012345" don't.
    static const QRegularExpression idRe(QStringLiteral("^[1-9][0-9]{4,14}$"));
    const QString state = request.queryValue(QStringLiteral("state"));
    const QString telegramId = request.queryValue(QStringLiteral("telegram_id")).trimmed();
    if (!idRe.match(telegramId).hasMatch())
        return HttpResponse::html(400, page(QStringLiteral("Telegram"), QStringLiteral("<p>Некорректный Telegram ID.</p>")));
    // Checked again because the state may have expired while the form was open, and this address
    // can also be requested without the form.
    if (state.isEmpty() || !app.db.row(QStringLiteral("SELECT 1 FROM telegram_states WHERE state = ? AND expires_at > ?"), {state, nowMs()}))
        return HttpResponse::html(400, page(QStringLiteral("Telegram"), QStringLiteral("<p>Ссылка устарела. Начните привязку в приложении заново.</p>")));
    // The code stands for the entered Telegram ID for five minutes. The redirect carries only code
    // and state, so the callback reads the ID from the table and not from the address.
    const QString code = randomHex(16);
    app.db.exec(QStringLiteral("INSERT INTO telegram_codes(code, state, telegram_id, expires_at) VALUES(?, ?, ?, ?)"),
                {code, state, telegramId, nowMs() + 5 * minuteMs});
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("code"), code);
    query.addQueryItem(QStringLiteral("state"), state);
    return HttpResponse::redirect((app.apiBase() + QStringLiteral("/auth/callback?") + query.toString(QUrl::FullyEncoded)).toUtf8());
}

// The last step of a binding: the state tells which account asked, the code which Telegram ID was
// approved, and the ID is then stored on that account.
HttpResponse telegramCallback(App &app, HttpRequest &request)
{
    const QString code = request.queryValue(QStringLiteral("code"));
    const QString state = request.queryValue(QStringLiteral("state"));
    const qint64 now = nowMs();
    auto failure = [](int status, const QString &text) {
        return HttpResponse::html(status, page(QStringLiteral("Привязка Telegram"), QStringLiteral("<p>%1</p>").arg(htmlEscape(text))));
    };
    if (code.isEmpty() || state.isEmpty())
        return failure(400, QStringLiteral("Не хватает параметров авторизации."));
    return inTransaction(app.db, [&]() -> HttpResponse {
        // Both rows are read before the deletions below remove them. The code has to belong to
        // this state, so a code approved for one binding can't finish another.
        auto grant = app.db.row(QStringLiteral("SELECT telegram_id FROM telegram_codes WHERE code = ? AND state = ? AND expires_at > ?"),
                                {code, state, now});
        auto owner = app.db.row(QStringLiteral("SELECT account_id FROM telegram_states WHERE state = ? AND expires_at > ?"), {state, now});
        // Both are single-use, whatever the outcome.
        app.db.exec(QStringLiteral("DELETE FROM telegram_codes WHERE code = ?"), {code});
        app.db.exec(QStringLiteral("DELETE FROM telegram_states WHERE state = ?"), {state});
        if (!grant || !owner)
            return failure(400, QStringLiteral("Ссылка устарела. Начните привязку в приложении заново."));
        auto account = app.accounts.byId(owner->value("account_id").toString());
        if (!account)
            return failure(400, QStringLiteral("Аккаунт не найден."));
        const QString telegramId = grant->value("telegram_id").toString();
        const auto other = app.accounts.byTelegramId(telegramId);
        // Binding the same Telegram to the same account again is allowed; only another owner is a
        // conflict. An account bound to a different Telegram simply gets the new ID.
        if (other && other->id != account->id)
            return failure(409, QStringLiteral("Этот Telegram уже привязан к другому аккаунту."));
        account->telegramId = telegramId;
        app.accounts.save(*account);
        // The body repeats the address as a link, for a browser that doesn't follow a redirect to
        // the app's own scheme.
        return HttpResponse::redirect("corvane://bind-telegram-done",
                                      page(QStringLiteral("Telegram привязан"),
                                           QStringLiteral("<p>Готово. <a href=\"corvane://bind-telegram-done\">Вернуться в приложение</a></p>")));
    });
}

}  // namespace

void registerWebRoutes(App &app, Router &router)
{
    // Turns a plain function into a handler that takes only the request. The handler refers to
    // app, which therefore has to outlive the router's use of it; f is copied, so nothing points
    // at this function's locals after it returns.
    auto bind = [&app](HttpResponse (*f)(App &, HttpRequest &)) {
        return [&app, f](HttpRequest &request) { return f(app, request); };
    };
    router.add("GET", "/", bind(index));
    router.add("GET", "/privacy", bind(privacy));
    router.add("GET", "/oferta", bind(oferta));
    router.add("GET", "/login.html", bind(loginPage));
    router.add("GET", "/billing", bind(billing));
    router.add("POST", "/billing/pay", bind(billingPay));
    router.add("GET", "/downloads/:name", bind(download));
    router.add("GET", "/auth", bind(telegramAuthorize));
    router.add("GET", "/auth/approve", bind(telegramApprove));
    router.add("GET", "/auth/callback", bind(telegramCallback));
}

// A gradient picture in PNG, written by hand so that the devserver needs no GUI module.
QByteArray makePng(int width, int height, quint32 top, quint32 bottom)
{
    auto crc32 = [](const QByteArray &data) {
        static quint32 table[256];
        static bool ready = false;
        if (!ready) {
            for (quint32 n = 0; n < 256; ++n) {
                quint32 c = n;
                for (int k = 0; k < 8; ++k)
                    c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                table[n] = c;
            }
            ready = true;
        }
        // Starting from all ones and inverting at the end is part of the CRC-32 that PNG
        // prescribes; readers reject a chunk whose checksum differs.
        quint32 c = 0xFFFFFFFFu;
        for (char ch : data)
            c = table[(c ^ quint8(ch)) & 0xFF] ^ (c >> 8);
        return c ^ 0xFFFFFFFFu;
    };
    // PNG integers are big-endian: 258 becomes the bytes 0, 0, 1, 2.
    auto be32 = [](quint32 v) {
        QByteArray b(4, '\0');
        b[0] = char(v >> 24);
        b[1] = char(v >> 16);
        b[2] = char(v >> 8);
        b[3] = char(v);
        return b;
    };
    // The length counts the data alone, while the checksum covers type and data: the empty IEND
    // has length 0 but still a checksum over its four letters.
    auto chunk = [&](const char *type, const QByteArray &data) {
        const QByteArray typed = QByteArray(type) + data;
        return be32(quint32(data.size())) + typed + be32(crc32(typed));
    };
    QByteArray raw;
    // Three bytes a pixel plus one in front of each row: a 2 by 2 picture needs (2 * 3 + 1) * 2 =
    // 14 bytes.
    raw.reserve((width * 3 + 1) * height);
    for (int y = 0; y < height; ++y) {
        // Each PNG row opens with its filter type, 0 for unfiltered bytes. Without it a decoder
        // would take the first red value for the filter.
        raw += char(0);
        // Runs from 0 in the first row to 1 in the last. A single row takes the top colour, as the
        // division would be 0 by 0.
        const double t = height > 1 ? double(y) / (height - 1) : 0;
        for (int x = 0; x < width; ++x)
            for (int shift : {16, 8, 0}) {
                // The shifts pick red, green and blue out of 0xRRGGBB; the highest 8 bits are
                // ignored. Between 0 and 255, t = 0.5 gives 127, since int() cuts the fraction.
                const int a = int((top >> shift) & 0xFF), b = int((bottom >> shift) & 0xFF);
                raw += char(int(a + (b - a) * t));
            }
    }
    QByteArray ihdr = be32(quint32(width)) + be32(quint32(height));
    ihdr += char(8);  // bit depth
    ihdr += char(2);  // RGB
    // These three are compression, filter method and interlacing, 0 being the standard methods and
    // no interlace. They bring IHDR to its fixed 13 bytes.
    ihdr += char(0);
    ihdr += char(0);
    ihdr += char(0);
    // Without those four bytes this is a bare zlib stream, the form that IDAT has to hold.
    const QByteArray zlib = qCompress(raw, 9).mid(4);  // qCompress prefixes the length
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zlib) + chunk("IEND", {});
}

}  // namespace devserver
