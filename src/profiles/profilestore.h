#pragma once

#include "profiles/profile.h"
#include "profiles/securestore.h"

#include <QFuture>
#include <QString>

#include <memory>
#include <optional>

namespace tessaway {

// How the application picks its light or dark theme.
enum class ThemeMode { system, light, dark };

// "system", "light", "dark": the stored text of a mode.
QString themeModeName(ThemeMode mode);
// The mode whose name equals `name` exactly (case included), or none.
std::optional<ThemeMode> themeModeFromName(const QString &name);

// What the privacy lock keeps of wrong passcode entries: how many came in a row since the last
// correct one, and until when (milliseconds since the epoch, wall clock; 0: no wait) entries are
// refused. Stored as {"failures":N,"retryAt":MS}.
struct PasscodeAttemptRecord
{
    int failures = 0;
    qint64 retryAtMs = 0;
    bool operator==(const PasscodeAttemptRecord &) const = default;
};

// Whether a typed passcode equals the stored one, in time that does not depend on where they
// differ (only on the stored one's length).
bool passcodesMatch(const QString &entry, const QString &stored);

// The application's three stored values on top of the encrypted store: the profile list, the
// theme mode and the passcode. Every operation returns at once; its future completes on the
// thread that owns the store, with the value or with the failure (the store's own failures pass
// through unchanged).
class ProfileStore
{
public:
    static inline const QString profilesKey = QStringLiteral("profiles");
    static inline const QString themeModeKey = QStringLiteral("themeMode");
    static inline const QString passcodeKey = QStringLiteral("passcode");
    static inline const QString passcodeAttemptsKey = QStringLiteral("passcodeAttempts");

    explicit ProfileStore(std::unique_ptr<SecureStore> store);

    SecureStore &secureStore() const { return *m_store; }

    // `system` when nothing is stored; fails when the stored text names no mode (e.g. "Dark").
    QFuture<ThemeMode> readThemeMode();
    // An empty list when nothing is stored; fails on text that is not a JSON array of profiles.
    QFuture<ProfileList> readProfiles();
    // The same list in two parts, for a start that shows the first rows before the rest is read:
    // `first` holds the first `count` profiles (or the whole list when it is not longer), `rest`
    // the others, read afterwards on the store's thread. Both fail as readProfiles does (the
    // same errors, whichever part the fault is in); `first` may then already have succeeded.
    struct ListParts
    {
        QFuture<ProfileList> first;
        QFuture<ProfileList> rest;
    };
    ListParts readProfilesInTwo(std::size_t count);
    // None when no passcode is stored.
    QFuture<std::optional<QString>> readPasscode();
    // None when nothing is stored. A stored text that cannot be read counts as the most
    // failures there can be, with an end time beyond any wait: the lock's longest wait.
    QFuture<std::optional<PasscodeAttemptRecord>> readPasscodeAttempts();

    // The whole list as compact JSON, replacing the stored one.
    QFuture<void> writeProfiles(const ProfileList &profiles);
    QFuture<void> writeThemeMode(ThemeMode mode);
    QFuture<void> writePasscode(const QString &passcode);
    QFuture<void> writePasscodeAttempts(const PasscodeAttemptRecord &record);
    // Completes once every read and write issued before it has finished.
    QFuture<void> flush();

private:
    std::unique_ptr<SecureStore> m_store;
    // What the last writeProfiles handed to the store's thread: each profile given, with the copy
    // of its values taken then. The copies are never changed afterwards, so the next write takes
    // again the copy of every profile whose values are still the same, and copies only the others
    // (a long list copied whole on every write cost ~30 ms of this thread in fresh allocations).
    // readProfiles fills it with the list it read, so that the first write is no exception.
    // Shared with readProfiles' continuation, which may outlive this object.
    using Written = std::vector<std::pair<const Profile *, ProfilePtr>>;
    std::shared_ptr<Written> m_written = std::make_shared<Written>();
};

} // namespace tessaway
