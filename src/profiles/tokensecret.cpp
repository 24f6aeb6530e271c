#include "profiles/tokensecret.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace tessaway {

namespace {

// The "counter" parameter of an otpauth://hotp address: where it stands and its value.
struct CounterAt {
    qsizetype start = 0, length = 0;
    quint64 value = 0;
};

std::optional<CounterAt> counterOf(const QString &text)
{
    if (!text.startsWith(QLatin1String("otpauth://hotp"), Qt::CaseInsensitive))
        return std::nullopt;
    static const QRegularExpression parameter(QStringLiteral("([?&])counter=([0-9]{1,20})(?=&|$)"),
                                              QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = parameter.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    bool ok = false;
    const quint64 value = m.captured(2).toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return CounterAt{m.capturedStart(2), m.capturedLength(2), value};
}

} // namespace

std::optional<quint64> hotpCounter(const QString &secret)
{
    const auto at = counterOf(secret.trimmed());
    return at ? std::optional<quint64>(at->value) : std::nullopt;
}

std::optional<QString> withHotpCounter(const QString &secret, quint64 counter)
{
    const QString text = secret.trimmed();
    const auto at = counterOf(text);
    if (!at || at->value >= counter)
        return std::nullopt;
    QString out = text;
    out.replace(at->start, at->length, QString::number(counter));
    return out;
}

namespace {

// Base32 as the engine reads it: spaces and dashes skipped, "=" only at the end, and no group
// left with 1, 3 or 6 characters (they carry no byte).
QString base32Problem(const QString &text)
{
    int count = 0;
    bool padding = false;
    for (const QChar c : text) {
        if (c.isSpace() || c == u'-')
            continue;
        if (c == u'=') {
            padding = true;
            continue;
        }
        const char16_t up = c.toUpper().unicode();
        if (padding || !((up >= u'A' && up <= u'Z') || (up >= u'2' && up <= u'7')))
            return QStringLiteral("Not base32 (A to Z, 2 to 7) nor an otpauth:// address");
        ++count;
    }
    const int rest = count % 8;
    if (count == 0 || rest == 1 || rest == 3 || rest == 6)
        return QStringLiteral("The base32 text is cut short");
    return {};
}

QString addressProblem(const QString &text)
{
    const QString rest = text.mid(int(qstrlen("otpauth://")));
    const qsizetype question = rest.indexOf(u'?');
    const qsizetype slash = rest.indexOf(u'/');
    const qsizetype typeEnd = std::min(slash < 0 ? rest.size() : slash, question < 0 ? rest.size() : question);
    const QString type = rest.left(typeEnd).toLower();
    if (type != QLatin1String("totp") && type != QLatin1String("hotp"))
        return QStringLiteral("The address must be otpauth://totp or otpauth://hotp");
    if (question < 0)
        return QStringLiteral("The address holds no secret");
    bool haveSecret = false;
    bool haveCounter = false;
    for (const QString &pair : rest.mid(question + 1).split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(u'=');
        const auto decoded = [](const QString &s) {
            return QUrl::fromPercentEncoding(QString(s).replace(u'+', u' ').toUtf8());
        };
        const QString name = decoded(pair.left(eq < 0 ? pair.size() : eq)).toLower();
        const QString value = eq < 0 ? QString() : decoded(pair.mid(eq + 1));
        if (name == QLatin1String("secret")) {
            if (const QString p = base32Problem(value); !p.isEmpty())
                return QStringLiteral("The address's secret is not base32 or is cut short");
            haveSecret = true;
        } else if (name == QLatin1String("algorithm")) {
            const QString a = value.toLower();
            if (a != QLatin1String("sha1") && a != QLatin1String("sha256") && a != QLatin1String("sha512"))
                return QStringLiteral("The algorithm must be SHA1, SHA256 or SHA512");
        } else if (name == QLatin1String("digits")) {
            if (value != QLatin1String("6"))
                return QStringLiteral("Only 6-digit codes are supported");
        } else if (name == QLatin1String("period")) {
            if (value != QLatin1String("30"))
                return QStringLiteral("Only codes of 30 seconds are supported");
        } else if (name == QLatin1String("counter")) {
            static const QRegularExpression digits(QStringLiteral("^[0-9]{1,20}$"));
            bool ok = false;
            if (!digits.match(value).hasMatch() || (value.toULongLong(&ok), !ok))
                return QStringLiteral("The counter is not a whole number");
            haveCounter = true;
        }
    }
    if (!haveSecret)
        return QStringLiteral("The address holds no secret");
    if (type == QLatin1String("hotp") && !haveCounter)
        return QStringLiteral("An otpauth://hotp address needs its counter");
    return {};
}

} // namespace

QString tokenSecretProblem(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return {};
    if (t.left(10).compare(QLatin1String("otpauth://"), Qt::CaseInsensitive) == 0)
        return addressProblem(t);
    return base32Problem(t);
}

} // namespace tessaway
