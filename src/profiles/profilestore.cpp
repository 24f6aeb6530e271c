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
    // The caller may change the profiles right after: take a copy of their values now (cheap),
    // and encode the copy on the store's thread, in turn with the other writes (a long list
    // takes a while to encode).
    auto copy = std::make_shared<ProfileList>();
    copy->reserve(profiles.size());
    for (const ProfilePtr &p : profiles) {
        auto q = std::make_shared<Profile>(*p);
        if (p->local)
            q->local = std::make_shared<EndpointConfig>(*p->local);
        if (p->remotes)
            q->remotes = std::make_shared<EndpointList>(*p->remotes);
        copy->push_back(std::move(q));
    }
    return m_store->write(profilesKey, std::function<QString()>([copy] {
                              return QString::fromStdString(profilesToText(*copy));
                          }));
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
