#include "profiles/profilestore.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/crypto.h>

#include <limits>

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

bool passcodesMatch(const QString &entry, const QString &stored)
{
    const QByteArray a = entry.toUtf8();
    const QByteArray b = stored.toUtf8();
    // Always compares b.size() bytes: a typed text of another length is compared with the
    // stored one itself and then refused.
    const bool sameLength = a.size() == b.size();
    const QByteArray &typed = sameLength ? a : b;
    const bool same = CRYPTO_memcmp(typed.constData(), b.constData(), size_t(b.size())) == 0;
    return same && sameLength && !b.isEmpty();
}

namespace {

// Every member that is written (what profilesToJson puts in the text).
bool sameValues(const Profile &a, const Profile &b)
{
    const auto same = [](const auto &x, const auto &y) { return x == y || (x && y && *x == *y); };
    return a.id == b.id && a.type == b.type && a.name == b.name && a.connected == b.connected
        && a.logLevel == b.logLevel && a.logPath == b.logPath && a.lastErr == b.lastErr && a.protocol == b.protocol
        && same(a.local, b.local) && same(a.remotes, b.remotes);
}

ProfilePtr copyOf(const Profile &p)
{
    auto q = std::make_shared<Profile>(p);
    if (p.local)
        q->local = std::make_shared<EndpointConfig>(*p.local);
    if (p.remotes)
        q->remotes = std::make_shared<EndpointList>(*p.remotes);
    return q;
}

} // namespace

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
    return m_store->read(profilesKey).then([written = m_written](std::optional<QString> text) {
        if (!text)
            return ProfileList{};
        // Holds passwords: wiped once read, like the decrypted file.
        QByteArray utf8 = text->toUtf8();
        ProfileList list;
        try {
            list = profilesFromText(std::string_view(utf8.constData(), size_t(utf8.size())));
        } catch (...) {
            wipe(utf8);
            throw;
        }
        wipe(utf8);
        // Copies of the values as read, before the caller changes any: the first write after
        // this one copies only the profiles changed by then.
        written->clear();
        written->reserve(list.size());
        for (const ProfilePtr &p : list)
            written->emplace_back(p.get(), copyOf(*p));
        return list;
    });
}

QFuture<std::optional<QString>> ProfileStore::readPasscode()
{
    return m_store->read(passcodeKey);
}

QFuture<std::optional<PasscodeAttemptRecord>> ProfileStore::readPasscodeAttempts()
{
    return m_store->read(passcodeAttemptsKey).then([](std::optional<QString> text) -> std::optional<PasscodeAttemptRecord> {
        if (!text)
            return std::nullopt;
        const QJsonObject o = QJsonDocument::fromJson(text->toUtf8()).object();
        const QJsonValue failures = o.value(QLatin1String("failures"));
        const QJsonValue retryAt = o.value(QLatin1String("retryAt"));
        if (!failures.isDouble() || !retryAt.isDouble() || failures.toInt(-1) < 0)
            return PasscodeAttemptRecord{std::numeric_limits<int>::max(), std::numeric_limits<qint64>::max()};
        return PasscodeAttemptRecord{failures.toInt(), qint64(retryAt.toDouble())};
    });
}

QFuture<void> ProfileStore::writePasscodeAttempts(const PasscodeAttemptRecord &record)
{
    const QJsonObject o{{QLatin1String("failures"), record.failures}, {QLatin1String("retryAt"), double(record.retryAtMs)}};
    return m_store->write(passcodeAttemptsKey, QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

QFuture<void> ProfileStore::writeProfiles(const ProfileList &profiles)
{
    // The caller may change the profiles right after: take a copy of their values now, and encode
    // the copy on the store's thread, in turn with the other writes (a long list takes a while to
    // encode). A profile unchanged since the last write gives the copy taken then (m_written):
    // found at the same place in the list, else by its address.
    auto copy = std::make_shared<ProfileList>();
    copy->reserve(profiles.size());
    Written written;
    written.reserve(profiles.size());
    QHash<const Profile *, size_t> moved; // the last write's places, made at the first miss
    for (size_t i = 0; i < profiles.size(); ++i) {
        const Profile *source = profiles[i].get();
        const ProfilePtr *earlier = nullptr;
        const Written &last = *m_written;
        if (i < last.size() && last[i].first == source) {
            earlier = &last[i].second;
        } else {
            if (moved.isEmpty()) {
                moved.reserve(qsizetype(last.size()));
                for (size_t j = 0; j < last.size(); ++j)
                    moved.insert(last[j].first, j);
            }
            if (const auto it = moved.constFind(source); it != moved.constEnd())
                earlier = &last[*it].second;
        }
        ProfilePtr snapshot = earlier && sameValues(**earlier, *source) ? *earlier : copyOf(*source);
        written.emplace_back(source, snapshot);
        copy->push_back(std::move(snapshot));
    }
    *m_written = std::move(written);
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
