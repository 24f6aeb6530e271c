/*
 * Maps route names to screens, with Home as the fallback for whatever is not recognised.
 */
#include "app/routes.h"

#include <QVariant>

namespace tessaway {

Routes::Routes(QObject *parent)
    : QObject(parent)
{
}

Routes::Screen Routes::screenFor(const std::optional<QString> &name)
{
    if (!name)
        return Home;
    if (*name == QLatin1String(settingsRoute))
        return Settings;
    if (*name == QLatin1String(profileDetailRoute))
        return ProfileDetail;
    return Home;
}

Routes::Screen Routes::screenForName(const QVariant &name)
{
    // Only a real QString is looked up; a number, for instance, is not converted to text but
    // counts as no name.
    if (!name.isValid() || name.isNull() || name.typeId() != QMetaType::QString)
        return screenFor(std::nullopt);
    return screenFor(name.toString());
}

} // namespace tessaway
