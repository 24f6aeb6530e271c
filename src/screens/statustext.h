#pragma once

#include "profiles/profile.h"

#include <QString>
#include <QVariantList>

namespace tessaway {

// How the status sheet presents the engine's status report.

// The text form of one JSON value: a text bare, an integer in digits, another number in the
// shortest decimal form that reads back to it (1.0 stays "1.0"), true/false/null as words, an
// object as "{k: v, k2: v2}", an array as "[a, b]", nested alike.
QString jsonTextForm(const Json &value);

// The sheet's rows for the status text: one {title, subtitle} map per entry of a JSON object
// with at least one entry, in document order. Empty for anything else (not JSON, not an
// object, an empty object): the sheet then shows the text itself.
QVariantList statusEntries(const QString &statusText);

} // namespace tessaway
