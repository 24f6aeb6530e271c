#include "profiles/profilestore.h"

#include <QHash>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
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
    // The list is read into profiles on the store's thread (at start, while this one compiles
    // the view); only the result is handed over here.
    struct Read
    {
        bool found = false;
        ProfileList list;
        Written copies;
    };
    auto read = std::make_shared<Read>();
    return m_store
        ->readWith(profilesKey, [read](std::optional<QByteArray> &utf8) {
            if (!utf8)
                return;
            read->list = profilesFromText(std::string_view(utf8->constData(), size_t(utf8->size())));
            // Copies of the values as read, before the caller changes any: the first write after
            // this one copies only the profiles changed by then.
            read->copies.reserve(read->list.size());
            for (const ProfilePtr &p : read->list)
                read->copies.emplace_back(p.get(), copyOf(*p));
            read->found = true;
        })
        .then([read, written = m_written] {
            if (read->found)
                *written = std::move(read->copies);
            return std::move(read->list);
        });
}

namespace {

// Where the `count`th element of the JSON array `text` ends: the place of the comma after it;
// with `count` 0, the first comma between two elements at or after the place `from`. npos when
// the array has no more such elements, or when `text` is not plainly an array (the caller then
// reads it whole, which gives the exact error).
std::size_t afterElement(std::string_view text, std::size_t count, std::size_t from = 0)
{
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    if ((count == 0 && from == 0) || at == text.size() || text[at] != '[')
        return std::string_view::npos;
    int depth = 0;
    std::size_t seen = 0;
    for (++at; at < text.size(); ++at) {
        switch (text[at]) {
        case '"':
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                if (text[at] == '\\')
                    ++at;
            }
            break;
        case '{':
        case '[':
            ++depth;
            break;
        case '}':
        case ']':
            if (--depth < 0)
                return std::string_view::npos; // the array's end
            break;
        case ',':
            if (depth == 0 && (count ? ++seen == count : at >= from))
                return at;
            break;
        default:
            break;
        }
    }
    return std::string_view::npos;
}

// From this size on, a list is read on two cores (below it, a second thread costs more than it
// saves).
constexpr std::size_t twoCoresFrom = 256 * 1024;

// The JSON array of `size` bytes at `text` read as readProfiles reads it, its second half on a
// thread of the global pool when it is long. The bytes are changed while it runs and are as
// they were when it returns or throws.
ProfileList readOnTwoCores(char *text, std::size_t size)
{
    const std::string_view array(text, size);
    const std::size_t middle = size < twoCoresFrom ? std::string_view::npos : afterElement(array, 0, size / 2);
    if (middle == std::string_view::npos)
        return profilesFromText(array);
    QByteArray second(text + middle, qsizetype(size - middle));
    second[0] = '[';
    QFuture<ProfileList> later = QtConcurrent::run([&second] {
        return profilesFromText(std::string_view(second.constData(), size_t(second.size())));
    });
    text[middle] = ']';
    ProfileList list;
    try {
        list = profilesFromText(std::string_view(text, middle + 1));
        text[middle] = ',';
        ProfileList rest = later.result();
        wipe(second);
        list.insert(list.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    } catch (...) {
        text[middle] = ',';
        try {
            later.waitForFinished();
        } catch (...) {
        }
        wipe(second);
        throw;
    }
    return list;
}

} // namespace

ProfileStore::ListParts ProfileStore::readProfilesInTwo(std::size_t count)
{
    struct Read
    {
        QPromise<ProfileList> first;
        bool found = false;
        ProfileList rest;
        Written copies;
    };
    auto read = std::make_shared<Read>();
    read->first.start();
    ListParts parts{read->first.future(), {}};
    const auto keepCopies = [](Read &r, const ProfileList &list) {
        for (const ProfilePtr &p : list)
            r.copies.emplace_back(p.get(), copyOf(*p));
    };
    QFuture<void> done = m_store->readWith(profilesKey, [read, count, keepCopies](std::optional<QByteArray> &utf8) {
        if (!utf8) {
            read->first.addResult(ProfileList{});
            read->first.finish();
            return;
        }
        const std::string_view whole(utf8->constData(), size_t(utf8->size()));
        const std::size_t split = afterElement(whole, count);
        if (split == std::string_view::npos) {
            ProfileList list = profilesFromText(whole);
            keepCopies(*read, list);
            read->found = true;
            read->first.addResult(std::move(list));
            read->first.finish();
            return;
        }
        // The first part is its elements closed as an array of their own; the rest, the others
        // opened as one where the comma was. Anything either part does not take is read again
        // whole, for the error (with its place) that reading the list whole gives.
        QByteArray head(utf8->constData(), qsizetype(split) + 1);
        head[qsizetype(split)] = ']';
        ProfileList firstList;
        try {
            firstList = profilesFromText(std::string_view(head.constData(), size_t(head.size())));
        } catch (...) {
            wipe(head);
            ProfileList list = profilesFromText(whole);
            keepCopies(*read, list); // read whole after all (not reached for a list read wrongly)
            read->found = true;
            read->first.addResult(std::move(list));
            read->first.finish();
            return;
        }
        wipe(head);
        keepCopies(*read, firstList);
        read->first.addResult(std::move(firstList));
        read->first.finish();
        (*utf8)[qsizetype(split)] = '[';
        try {
            read->rest = readOnTwoCores(utf8->data() + split, whole.size() - split);
        } catch (...) {
            (*utf8)[qsizetype(split)] = ',';
            (void)profilesFromText(whole); // throws the error of the whole list
            throw;
        }
        keepCopies(*read, read->rest);
        read->found = true;
    });
    parts.rest = done.then(m_store.get(), [read, written = m_written](QFuture<void> finished) {
        try {
            finished.waitForFinished(); // rethrows the read's failure
        } catch (...) {
            if (!read->first.future().isFinished()) {
                read->first.setException(std::current_exception());
                read->first.finish();
            }
            throw;
        }
        if (read->found)
            *written = std::move(read->copies);
        return std::move(read->rest);
    });
    return parts;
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
