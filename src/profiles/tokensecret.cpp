#include "profiles/tokensecret.h"

#include <QRegularExpression>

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

} // namespace tessaway
