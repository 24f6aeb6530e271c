#include "profiles/profilestore.h"

namespace tessaway {

QString themeModeName(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::system:
        return QStringLiteral("system");
    case ThemeMode::light:
        return QStringLiteral("light");
    case ThemeMode::dark:
        return QStringLiteral("dark");
    }
    return QStringLiteral("system");
}

std::optional<ThemeMode> themeModeFromName(const QString &name)
{
    for (ThemeMode mode : {ThemeMode::system, ThemeMode::light, ThemeMode::dark}) {
        if (themeModeName(mode) == name)
            return mode;
    }
    return std::nullopt;
}

ProfileStore::ProfileStore(std::unique_ptr<SecureStore> store)
    : m_store(std::move(store))
{
}

// The store's futures already complete on the owner thread, so these continuations (attached
// without a context) run there too. An exception thrown in one becomes the future's failure.

QFuture<ThemeMode> ProfileStore::readThemeMode()
{
    return m_store->read(themeModeKey).then([](std::optional<QString> text) {
        if (!text)
            return ThemeMode::system;
        if (const auto mode = themeModeFromName(*text))
            return *mode;
        throw Error(QStringLiteral("The stored theme mode \"%1\" is not one of system, light, "
                                   "dark.").arg(*text));
    });
}

QFuture<ProfileList> ProfileStore::readProfiles()
{
    return m_store->read(profilesKey).then([](std::optional<QString> text) {
        if (!text)
            return ProfileList{};
        return profilesFromText(text->toStdString());
    });
}

QFuture<std::optional<QString>> ProfileStore::readPasscode()
{
    return m_store->read(passcodeKey);
}

QFuture<void> ProfileStore::writeProfiles(const ProfileList &profiles)
{
    // Encoded now, on the caller's thread: the caller may change the profiles right after.
    return m_store->write(profilesKey, QString::fromStdString(profilesToText(profiles)));
}

QFuture<void> ProfileStore::writeThemeMode(ThemeMode mode)
{
    return m_store->write(themeModeKey, themeModeName(mode));
}

QFuture<void> ProfileStore::writePasscode(const QString &passcode)
{
    return m_store->write(passcodeKey, passcode);
}

QFuture<void> ProfileStore::flush()
{
    return m_store->flush();
}

} // namespace tessaway
