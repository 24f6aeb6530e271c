// The status sheet's reading of the engine's status report: any text gives rows or none.
#include "screens/statustext.h"

#include <QString>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const QVariant &row : tessaway::statusEntries(text)) {
        const QVariantMap map = row.toMap();
        if (!map.contains(QStringLiteral("title")) || !map.contains(QStringLiteral("subtitle")))
            __builtin_trap();
    }
    return 0;
}
