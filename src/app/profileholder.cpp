/*
 * Holds one shared profile or none and signals only real changes.
 */
#include "app/profileholder.h"

namespace tessaway {

ProfileHolder::ProfileHolder(QObject *parent)
    : QObject(parent)
{
}

void ProfileHolder::set(ProfilePtr value)
{
    // Profiles are compared by value, and dereferenced only when both exist.
    const bool equal = (!m_value && !value) || (m_value && value && *m_value == *value);
    if (equal)
        return;
    m_value = std::move(value);
    Q_EMIT changed();
}

QString ProfileHolder::profileId() const
{
    return m_value ? m_value->id : QString();
}

} // namespace tessaway
