/*
 * Turns a JSON status text into title and subtitle rows for display. statusEntries() parses the
 * text and makes one row per top-level member, and jsonTextForm() renders the member's value,
 * calling itself for nested objects and arrays.
 */
#include "statustext.h"

#include <QVariantMap>

#include <charconv>

namespace tessaway {

namespace {

QString shortestDecimal(double value)
{
    // std::to_chars gives the shortest text that reads back to the same double.
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc())
        return QString::number(value, 'g', 17);
    // to_chars writes no terminating zero, so the length must come from end.
    QString text = QString::fromLatin1(buffer, int(end - buffer));
    // A number written with a fraction part keeps one: 1.0, not 1; 1e+21 has none to keep.
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))
        && !text.contains(QLatin1String("inf")) && !text.contains(QLatin1String("nan")))
        text += QLatin1String(".0");
    return text;
}

} // namespace

// The result is for reading, not for parsing back: strings and keys get no quotes or escapes at
// any depth. {"a":[1,"x"]} becomes {a: [1, x]}.
QString jsonTextForm(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::string:
        return QString::fromStdString(value.get<std::string>());
    case Json::value_t::number_integer:
        return QString::number(value.get<qint64>());
    // Unsigned values have their own case so that numbers above the signed 64-bit range keep their
    // value.
    case Json::value_t::number_unsigned:
        return QString::number(value.get<quint64>());
    case Json::value_t::number_float:
        return shortestDecimal(value.get<double>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::null:
        return QStringLiteral("null");
    case Json::value_t::object: {
        QStringList parts;
        for (const auto &[key, item] : value.items())
            parts << QString::fromStdString(key) + QLatin1String(": ") + jsonTextForm(item);
        return QLatin1Char('{') + parts.join(QLatin1String(", ")) + QLatin1Char('}');
    }
    case Json::value_t::array: {
        QStringList parts;
        for (const Json &item : value)
            parts << jsonTextForm(item);
        return QLatin1Char('[') + parts.join(QLatin1String(", ")) + QLatin1Char(']');
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    return {};
}

QVariantList statusEntries(const QString &statusText)
{
    // With exceptions off, malformed or empty text yields a discarded value. That is not an
    // object, so it gives an empty list, as does valid JSON with an array or a plain value at the
    // top.
    const Json json = Json::parse(statusText.toStdString(), nullptr, /*allow_exceptions=*/false);
    QVariantList rows;
    if (!json.is_object())
        return rows;
    for (const auto &[key, item] : json.items())
        rows << QVariantMap{{QStringLiteral("title"), QString::fromStdString(key)},
                            {QStringLiteral("subtitle"), jsonTextForm(item)}};
    return rows;
}

} // namespace tessaway
