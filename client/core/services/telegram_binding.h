#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace corvane {

class Registry;
struct AppSettings;

// Telegram's authorisation address for a binding: the configured endpoint and
// client id, the backend's callback as the redirect target, the scope, then
// "&lang=ru" in the settings variant, then the state.
QString telegramAuthorizationUrl(const AppSettings &settings, const QString &state, bool withLang);

// Opens the authorisation page for a state token the backend already gave.
// False when no browser could be opened.
bool openTelegramAuthorization(Registry &registry, const QString &state, bool withLang);

// One start of the binding: a fresh state token from the backend, then the
// authorisation page in the browser. True when the browser opened; throws
// when the token could not be had.
QCoro::Task<bool> startTelegramBinding(Registry *registry, bool withLang);

} // namespace corvane
