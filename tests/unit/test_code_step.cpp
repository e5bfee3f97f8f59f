// The code step shared by e-mail sign-in and e-mail binding: the send and
// its answers, the resend countdown on a hand-set clock, the code check and
// the main button. A small step stands in for a screen's controller; its
// request is scripted (in time, with a note, failing, or held open).

#include "coro_test.h"

#include "core/platform/async.h"
#include "core/platform/clock.h"
#include "core/platform/failure.h"
#include "core/utils/code_step.h"

#include <QtTest>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

class ScriptedStep final : public CodeStep {
public:
    ManualClock clock{QDateTime(QDate(2026, 6, 1), QTime(12, 0))};
    // How the next requests answer.
    QString note;
    bool fail = false;
    std::chrono::milliseconds delayBy{0};
    QStringList requested;
    QStringList verified;

    QCoro::Task<> _verifyCode() override
    {
        const std::optional<QString> code = _typedCode();
        if (!code)
            co_return;
        verified << *code;
        setLoading(false);
    }

protected:
    QString _emailProblem(const QString &email) const override
    {
        if (email == QLatin1String("bad"))
            return QStringLiteral("плохой адрес");
        return CodeStep::_emailProblem(email);
    }
    QCoro::Task<QString> _requestCode(const QString &email) override
    {
        requested << email;
        const bool failNow = fail;
        const QString noteNow = note;
        co_await delay(delayBy);
        if (failNow)
            throw PlainFailure(QStringLiteral("refused"));
        co_return noteNow;
    }
    QString _sendFailureText(std::exception_ptr) const override { return QStringLiteral("не отправлено"); }
    QDateTime _now() const override { return clock.now(); }
};

} // namespace

class CodeStepTest : public QObject {
    Q_OBJECT
private slots:
    // Which addresses are sent, and what the step shows after each answer.
    void sendAnswers_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("fail");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("requested");
        QTest::addColumn<bool>("codeSent");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("resendSeconds");
        QTest::newRow("sent, trimmed") << " a@b.example " << false << "" << "a@b.example" << true << "" << 30;
        QTest::newRow("sent with a note") << "a@b.example" << false << "медленно" << "a@b.example" << true
                                          << "медленно" << 30;
        QTest::newRow("empty") << "  " << false << "" << "" << false << "Введите email" << 0;
        QTest::newRow("refused by the step") << "bad" << false << "" << "" << false << "плохой адрес" << 0;
        QTest::newRow("request fails") << "a@b.example" << true << "" << "a@b.example" << false << "не отправлено"
                                       << 0;
    }
    void sendAnswers()
    {
        QFETCH(QString, email);
        QFETCH(bool, fail);
        QFETCH(QString, note);
        QFETCH(QString, requested);
        QFETCH(bool, codeSent);
        QFETCH(QString, error);
        QFETCH(int, resendSeconds);
        ScriptedStep step;
        step.fail = fail;
        step.note = note;
        step.setEmail(email);
        step.mainAction();
        QVERIFY(QTest::qWaitFor([&] { return !step.loading(); }));
        QCOMPARE(step.requested.join(u','), requested);
        QCOMPARE(step.codeSent(), codeSent);
        QCOMPARE(step.error(), error);
        QCOMPARE(step.resendSeconds(), resendSeconds);
        QCOMPARE(step.resendTimerActive(), codeSent);
        if (codeSent)
            QCOMPARE(step.sentToText(), QStringLiteral("Код отправлен на a@b.example"));
    }

    // The count follows the clock one tick at a time (a late tick shows the
    // clock's count), stops at 0, and a resend restarts it at 30; pressing
    // resend early does nothing.
    void resendCountdown()
    {
        ScriptedStep step;
        step.setEmail(QStringLiteral("a@b.example"));
        await(step._sendCode());
        QCOMPARE(step.resendLabel(), QStringLiteral("Повторить через 30с"));
        QVERIFY(!step.canResend());

        step.setCode(QStringLiteral("12"));
        step.resend();
        QCOMPARE(step.code(), QStringLiteral("12"));
        QCOMPARE(step.requested.size(), 1);

        step.clock.advance(1000);
        step._onResendTick();
        QCOMPARE(step.resendLabel(), QStringLiteral("Повторить через 29с"));
        step.clock.advance(3000);
        step._onResendTick();
        QCOMPARE(step.resendSeconds(), 26);
        // Half a second of lateness does not skip a number.
        step.clock.advance(1400);
        step._onResendTick();
        QCOMPARE(step.resendSeconds(), 25);
        step.clock.advance(25000);
        step._onResendTick();
        QCOMPARE(step.resendSeconds(), 0);
        QVERIFY(step.canResend());
        QVERIFY(!step.resendTimerActive());
        QCOMPARE(step.resendLabel(), QStringLiteral("Отправить снова"));

        step.resend();
        QVERIFY(step.code().isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return step.requested.size() == 2 && !step.loading(); }));
        QCOMPARE(step.resendSeconds(), 30);
        QVERIFY(step.resendTimerActive());
    }

    // The real timer drives the count too (with a short tick).
    void timerTicks()
    {
        ScriptedStep step;
        step.setResendTick(5ms);
        step.setEmail(QStringLiteral("a@b.example"));
        await(step._sendCode());
        step.clock.advance(2000);
        QVERIFY(QTest::qWaitFor([&] { return step.resendSeconds() == 28; }));
    }

    // "Изменить email" while a send is under way: its late answer only ends
    // the busy state. In the code step it clears the code, the error and the
    // count.
    void changeEmail()
    {
        ScriptedStep step;
        step.delayBy = 50ms;
        step.setEmail(QStringLiteral("a@b.example"));
        step.mainAction();
        QVERIFY(step.loading());
        step.changeEmail();
        QVERIFY(QTest::qWaitFor([&] { return !step.loading(); }));
        QVERIFY(!step.codeSent());
        QCOMPARE(step.resendSeconds(), 0);
        QVERIFY(!step.resendTimerActive());

        step.delayBy = 0ms;
        step.note = QStringLiteral("медленно");
        await(step._sendCode());
        step.setCode(QStringLiteral("123"));
        step.changeEmail();
        QVERIFY(!step.codeSent());
        QVERIFY(step.code().isEmpty());
        QVERIFY(step.error().isEmpty());
        QCOMPARE(step.resendSeconds(), 0);
        QVERIFY(!step.resendTimerActive());
    }

    // The main button sends in the address step and verifies in the code
    // step; a typed code needs its six characters (trimmed); while busy it
    // does nothing.
    void mainActionAndTypedCode_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("verified");
        QTest::addColumn<QString>("error");
        QTest::newRow("six") << "123456" << "123456" << "";
        QTest::newRow("six with spaces") << " 123456 " << "123456" << "";
        QTest::newRow("too short") << "12345" << "" << "Введите 6-значный код";
        QTest::newRow("too long") << "1234567" << "" << "Введите 6-значный код";
        QTest::newRow("empty") << "" << "" << "Введите 6-значный код";
    }
    void mainActionAndTypedCode()
    {
        QFETCH(QString, typed);
        QFETCH(QString, verified);
        QFETCH(QString, error);
        ScriptedStep step;
        step.setEmail(QStringLiteral("a@b.example"));
        step.delayBy = 20ms;
        step.mainAction();
        step.mainAction(); // busy: ignored
        QVERIFY(QTest::qWaitFor([&] { return step.codeSent() && !step.loading(); }));
        QCOMPARE(step.requested.size(), 1);
        step.setCode(typed);
        step.mainAction();
        QVERIFY(!step.loading());
        QCOMPARE(step.verified.join(u','), verified);
        QCOMPARE(step.error(), error);
        QCOMPARE(step.requested.size(), 1);
    }
};

QTEST_GUILESS_MAIN(CodeStepTest)
#include "test_code_step.moc"
