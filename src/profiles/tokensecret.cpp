#include "profiles/tokensecret.h"

#include <QRegularExpression>

namespace tessaway {

std::optional<QString> withHotpCounter(const QString &secret, quint64 counter)
{
    const QString text = secret.trimmed();
    if (!text.startsWith(QLatin1String("otpauth://hotp"), Qt::CaseInsensitive))
        return std::nullopt;
    static const QRegularExpression parameter(QStringLiteral("([?&])counter=([0-9]{1,20})(?=&|$)"),
                                              QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = parameter.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    bool ok = false;
    const quint64 stored = m.captured(2).toULongLong(&ok);
    if (!ok || stored >= counter)
        return std::nullopt;
    QString out = text;
    out.replace(m.capturedStart(2), m.capturedLength(2), QString::number(counter));
    return out;
}

} // namespace tessaway
