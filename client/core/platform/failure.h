#pragma once

#include <QString>
#include <exception>

namespace corvane {

// Base of every failure value the client raises. Callers catch it where they
// can act on it and show or map text().
class Failure : public std::exception {
public:
    explicit Failure(QString message) : m_message(std::move(message)), m_what(text().toUtf8()) {}
    const QString &message() const { return m_message; }
    virtual QString text() const { return QStringLiteral("Exception: ") + m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

protected:
    void refreshWhat() { m_what = text().toUtf8(); }

private:
    QString m_message;
    QByteArray m_what;
};

// A plain failure with a message: "Exception: message".
class PlainFailure : public Failure {
public:
    using Failure::Failure;
};

// A value of the wrong type or a missing required key in outside data.
class TypeFailure : public Failure {
public:
    explicit TypeFailure(QString message) : Failure(std::move(message)) { refreshWhat(); }
    QString text() const override { return QStringLiteral("TypeError: ") + message(); }
};

// The failure of a call on the native tunnel channel.
class PlatformFailure : public Failure {
public:
    PlatformFailure(QString code, QString message)
        : Failure(std::move(message)), m_code(std::move(code)) { refreshWhat(); }
    const QString &code() const { return m_code; }
    QString text() const override
    {
        return QStringLiteral("PlatformException: ") + m_code + QStringLiteral(" — ") + message();
    }

private:
    QString m_code;
};

// The text form of whatever was caught: failures give their own text, other
// exceptions their what().
inline QString failureText(const std::exception &e)
{
    if (auto f = dynamic_cast<const Failure *>(&e))
        return f->text();
    return QStringLiteral("Exception: ") + QString::fromUtf8(e.what());
}

// The same for a failure kept for later; one that is no std::exception reads
// "Exception: unknown failure".
inline QString failureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return failureText(e);
    } catch (...) {
        return QStringLiteral("Exception: unknown failure");
    }
}

} // namespace corvane
