/*
 * Types scripted keys into a PasscodePad and compares the signals it sends and the state it is
 * left in. The code given to reset() picks the mode: an empty one starts creation, which asks for
 * four digits twice, and any other starts unlocking. A judgement falls on the fourth digit without
 * a confirming key. Most rows go through feed(), which turns a short string into key presses and
 * returns the signals as one ordered list.
 */
#include "screens/passcodepad.h"

#include <QSignalSpy>
#include <QTest>

using namespace tessaway;

namespace {

// Feeds `keys` to the pad: a digit types it, '<' is Backspace, '>' Delete, '#' a key the pad does not
// take (Qt::Key_A), '!' an out-of-range digit (10). Returns what the pad reported, in order:
// "created:<code>", "accepted", "rejected", "mismatched".
QStringList feed(PasscodePad &pad, const QString &keys)
{
    QStringList events;
    // Ties the connections to this call: the context is destroyed on return, before `events`, and
    // the lambdas go with it. A second feed() on the same pad therefore does not report twice or
    // write to a dead list.
    QObject context;
    QObject::connect(&pad, &PasscodePad::created, &context, [&](const QString &code) { events << QStringLiteral("created:") + code; });
    QObject::connect(&pad, &PasscodePad::accepted, &context, [&] { events << QStringLiteral("accepted"); });
    QObject::connect(&pad, &PasscodePad::rejected, &context, [&] { events << QStringLiteral("rejected"); });
    QObject::connect(&pad, &PasscodePad::mismatched, &context, [&] { events << QStringLiteral("mismatched"); });
    for (const QChar c : keys) {
        // Qt's digit key codes are consecutive, so Key_0 + 7 is Key_7. The key press is evaluated
        // before the append and may itself add events. An accepted digit appends an empty list,
        // which adds nothing; a refused one leaves "digit refused", which no row expects.
        if (c.isDigit())
            events << (pad.pressKey(Qt::Key_0 + c.digitValue()) ? QStringList() : QStringList{"digit refused"});
        else if (c == u'<')
            pad.pressKey(Qt::Key_Backspace);
        else if (c == u'>')
            pad.pressKey(Qt::Key_Delete);
        else if (c == u'#')
            pad.pressKey(Qt::Key_A);
        else if (c == u'!')
            pad.enterDigit(10);
    }
    return events;
}

} // namespace

class TestPasscodePad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void entries_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("keys");
        // The list is compared whole, so an extra, missing or misplaced signal fails the row.
        // `filled` counts the digits of the current entry only.
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<PasscodePad::Stage>("stage");
        QTest::addColumn<int>("filled");
        QTest::addColumn<QString>("notice");

        const QStringList none;
        const QString mismatch = QStringLiteral("Passcodes do not match");
        const QString wrong = QStringLiteral("Wrong passcode");

        // Create mode.
        QTest::newRow("create: first entry asks for confirmation")
            << "" << "1234" << none << PasscodePad::Confirm << 0 << "";
        QTest::newRow("create: equal entries create the code")
            << "" << "12341234" << QStringList{"created:1234"} << PasscodePad::Finished << 0 << "";
        // 1234 moves the pad to Confirm; 4321 differs, so it returns to Create with an empty entry
        // and shows the notice.
        QTest::newRow("create: different entries start over")
            << "" << "12344321" << QStringList{"mismatched"} << PasscodePad::Create << 0 << mismatch;
        // After 1234 and 4321 the third group counts as a new first entry, and the code is created
        // only by the fourth. Had the old 1234 been kept, the third group would have completed it.
        QTest::newRow("create: after a mismatch the old first entry is gone")
            << "" << "1234432112341234" << QStringList{"mismatched", "created:1234"} << PasscodePad::Finished << 0 << "";
        // Eight digits end in the mismatch; the ninth, 5, opens a new entry, so one digit is
        // filled and the notice is cleared.
        QTest::newRow("create: the notice goes with the next digit")
            << "" << "123443215" << QStringList{"mismatched"} << PasscodePad::Create << 1 << "";
        // The confirmation becomes 12, 129, 12, 1234: the correction touches the second entry and
        // leaves the first alone.
        QTest::newRow("create: backspace corrects the confirmation")
            << "" << "1234129<34" << QStringList{"created:1234"} << PasscodePad::Finished << 0 << "";
        // The code is text; handled as a number, 0007 would shrink to 7.
        QTest::newRow("create: leading zeros are digits like any other")
            << "" << "00070007" << QStringList{"created:0007"} << PasscodePad::Finished << 0 << "";
        // A finished pad still takes the keys 5678 without refusing them, but they fill nothing
        // and create no second code.
        QTest::newRow("create: digits after the end are ignored")
            << "" << "123412345678" << QStringList{"created:1234"} << PasscodePad::Finished << 0 << "";

        // Unlock mode.
        QTest::newRow("unlock: the stored code unlocks")
            << "2580" << "2580" << QStringList{"accepted"} << PasscodePad::Finished << 0 << "";
        QTest::newRow("unlock: a wrong code is rejected and cleared")
            << "2580" << "2581" << QStringList{"rejected"} << PasscodePad::Unlock << 0 << wrong;
        // 28 digits make seven entries of four, none of them 2580. Each is rejected and the pad
        // stays in Unlock.
        QTest::newRow("unlock: unlimited retries")
            << "2580" << "0000111122223333444455556666" << QStringList(7, "rejected")
            << PasscodePad::Unlock << 0 << wrong;
        QTest::newRow("unlock: right after wrong ones")
            << "2580" << "111122222580" << QStringList{"rejected", "rejected", "accepted"} << PasscodePad::Finished << 0 << "";
        QTest::newRow("unlock: backspace fixes a typo before the end")
            << "2580" << "259<80" << QStringList{"accepted"} << PasscodePad::Finished << 0 << "";
        // Delete takes away the last digit, 9, just as Backspace would; there is no cursor for it
        // to delete ahead of.
        QTest::newRow("unlock: the Delete key removes a digit as backspace does")
            << "2580" << "259>80" << QStringList{"accepted"} << PasscodePad::Finished << 0 << "";
        QTest::newRow("unlock: backspace on an empty entry does nothing")
            << "2580" << "<<<2580" << QStringList{"accepted"} << PasscodePad::Finished << 0 << "";
        QTest::newRow("unlock: partial entry")
            << "2580" << "25" << none << PasscodePad::Unlock << 2 << "";
        // The digits that count are 2, 5, 8 and 0. Key_A and the digit 10 neither fill a place nor
        // clear the entry.
        QTest::newRow("unlock: other keys and out-of-range digits are ignored")
            << "2580" << "2#5!80" << QStringList{"accepted"} << PasscodePad::Finished << 0 << "";
        // The stored code has only two digits, but the pad still waits for four. Typing 25 is thus
        // judged neither right nor wrong and stays as two filled places.
        QTest::newRow("unlock: a prefix of the code is no match")
            << "25" << "25" << none << PasscodePad::Unlock << 2 << "";
    }

    void entries()
    {
        QFETCH(QString, stored);
        QFETCH(QString, keys);
        QFETCH(QStringList, events);
        QFETCH(PasscodePad::Stage, stage);
        QFETCH(int, filled);
        QFETCH(QString, notice);

        PasscodePad pad;
        // The mode is set here, so reset() has to come before any key.
        pad.reset(stored);
        QCOMPARE(feed(pad, keys), events);
        QCOMPARE(pad.stage(), stage);
        QCOMPARE(pad.filled(), filled);
        QCOMPARE(pad.notice(), notice);
        // The mode depends only on the stored code and does not change when the pad finishes.
        QCOMPARE(pad.unlockMode(), !stored.isEmpty());
    }

    void titles_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("title");

        QTest::newRow("create") << "" << "" << "New Passcode";
        QTest::newRow("create, typing") << "" << "12" << "New Passcode";
        QTest::newRow("confirm") << "" << "1234" << "Confirm New Passcode";
        // 5678 does not confirm 1234, so the title falls back from the confirming text to the
        // first one.
        QTest::newRow("mismatch") << "" << "12345678" << "New Passcode";
        QTest::newRow("unlock") << "1234" << "" << "Unlock to Connect VPN";
        QTest::newRow("unlock, rejected") << "1234" << "9999" << "Unlock to Connect VPN";
    }

    void titles()
    {
        QFETCH(QString, stored);
        QFETCH(QString, keys);
        QFETCH(QString, title);

        PasscodePad pad;
        pad.reset(stored);
        // The returned events are not needed here; only the title after the last key counts.
        feed(pad, keys);
        QCOMPARE(pad.title(), title);
    }

    // Reopening the dialog: whatever was typed, finished or noticed before is gone, and the
    // mode follows the passcode given now.
    void resetStartsAfresh_data()
    {
        QTest::addColumn<QString>("storedBefore");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("storedNow");
        QTest::addColumn<PasscodePad::Stage>("stage");

        // The keys bring the pad into a used state (partly typed, waiting for confirmation,
        // finished or rejected) before the second reset().
        QTest::newRow("half-typed create, then unlock") << "" << "12" << "1234" << PasscodePad::Unlock;
        QTest::newRow("confirming, then create again") << "" << "1234" << "" << PasscodePad::Create;
        QTest::newRow("finished create, then unlock") << "" << "12341234" << "1234" << PasscodePad::Unlock;
        QTest::newRow("rejected, then unlock") << "1234" << "9999" << "1234" << PasscodePad::Unlock;
        QTest::newRow("finished unlock, then unlock") << "1234" << "1234" << "1234" << PasscodePad::Unlock;
    }

    void resetStartsAfresh()
    {
        QFETCH(QString, storedBefore);
        QFETCH(QString, keys);
        QFETCH(QString, storedNow);
        QFETCH(PasscodePad::Stage, stage);

        PasscodePad pad;
        pad.reset(storedBefore);
        feed(pad, keys);
        // Attached after the typing, so only signals from the second reset() are counted. How many
        // it sends is left open; one is enough for a view to redraw.
        QSignalSpy changed(&pad, &PasscodePad::changed);
        pad.reset(storedNow);
        QVERIFY(!changed.isEmpty());
        QCOMPARE(pad.stage(), stage);
        QCOMPARE(pad.filled(), 0);
        QCOMPARE(pad.notice(), QString());
        // A full entry now behaves as on a fresh pad.
        const QStringList events = feed(pad, storedNow.isEmpty() ? QStringLiteral("55555555") : storedNow);
        // In create mode 55555555 is 5555 entered twice. If the 1234 of the "confirming" row had
        // survived, the first 5555 would have been a mismatch instead.
        QCOMPARE(events, storedNow.isEmpty() ? QStringList{"created:5555"} : QStringList{"accepted"});
    }
};

QTEST_GUILESS_MAIN(TestPasscodePad)
#include "tst_passcodepad.moc"
