// The engine's UTF-8 repair (libcorlith/src/utf8.cpp), compiled into this test: every ill-formed
// sequence becomes U+FFFD (one per maximal subpart), well-formed text passes untouched.
#include "utf8.h"

#include <QtTest>

using tessaway::corlith::isValidUtf8;
using tessaway::corlith::validUtf8;

class TestEngineUtf8 : public QObject {
    Q_OBJECT

private slots:
    void repair_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        // The three bytes of U+FFFD. The number of r in an expected value is the number of
        // replacements the repair must make.
        const QByteArray r = "\xef\xbf\xbd";
        const auto row = [](const char *name, const QByteArray &in, const QByteArray &out) { QTest::newRow(name) << in << out; };
        row("empty", "", "");
        row("ASCII", "plain text", "plain text");
        row("every length", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92");
        row("highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf");
        // The literal is split after \xfe because a hex escape takes every hex digit that follows,
        // and b is one.
        row("lone 0xff 0xfe", "a\xff\xfe" "b", "a" + r + r + "b");
        row("lone continuation", "\x80x", r + "x");
        row("Latin-1 e acute", "caf\xe9", "caf" + r);
        row("overlong slash", "\xc0\xaf", r + r);
        // After E0 the second byte must be A0 to BF, so 80 cannot continue it and each of the
        // three bytes is replaced alone.
        row("overlong three bytes", "\xe0\x80\xaf", r + r + r);
        row("surrogate", "\xed\xa0\x80", r + r + r);
        row("above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r);
        row("F5 lead", "\xf5\x80", r + r);
        // E2 82 is a correct start of a three-byte sequence, so both bytes together give one r,
        // not two.
        row("truncated at the end", "ok\xe2\x82", "ok" + r);
        row("truncated before ASCII", "\xf0\x9f\x94x", r + "x");
        row("truncated before a lead", "\xe2\x82\xc3\xa9", r + "\xc3\xa9");
        // The length is passed because a QByteArray made from a plain literal would end at the
        // NUL.
        row("NUL kept", QByteArray("a\0b", 3), QByteArray("a\0b", 3));
    }

    void repair()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        const std::string out = validUtf8(std::string_view(input.constData(), size_t(input.size())));
        QCOMPARE(QByteArray(out.data(), qsizetype(out.size())).toHex(' '), expected.toHex(' '));
        QVERIFY(isValidUtf8(out));
        // A row whose input equals its expected value is thereby declared well-formed.
        QCOMPARE(isValidUtf8(std::string_view(input.constData(), size_t(input.size()))), input == expected);
    }
};

QTEST_GUILESS_MAIN(TestEngineUtf8)
#include "tst_engine_utf8.moc"
