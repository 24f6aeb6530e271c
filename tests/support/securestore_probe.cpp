// Test helper for the encrypted store, run as its own process by the store tests.
//
//   securestore_probe write-loop <file>   writes "counter" = 1, 2, 3... (continuing from the
//                                         stored value) forever; prints each number once its
//                                         write has completed, before issuing the next
//   securestore_probe read <file> <key>   one read, then one write of <key>; prints for each
//                                         "value <text>", "none", "ok" or "error <kind> <text>";
//                                         <file> "-" is the application's own store (default
//                                         place and key name)
//   securestore_probe places              prints "places" and the locked keyring collections
//                                         the key provider names (", " between them)
//   securestore_probe prompt-display <display>
//                                         the X display (may be empty: none) on which the
//                                         keyring's prompts appear: sets DISPLAY for the programs
//                                         the session bus starts, gcr's prompter among them
//   securestore_probe lock | unlock       locks / unlocks the keyring's "login" collection
//                                         (unlock uses $TESSAWAY_TEST_KEYRING_PASSWORD)

#include "profiles/securestore.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include "support/secretservice_secret.h"

#include <cstdio>
#include <functional>

using namespace tessaway;


namespace {

const QString counterKey = QStringLiteral("counter");
// Makes every write a few pages long, so a kill lands inside a write more often.
const QString filler(8192, QLatin1Char('x'));

void printLine(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString describe(const std::exception &error)
{
    if (const auto *storeError = dynamic_cast<const StoreError *>(&error))
        return QStringLiteral("error %1 %2").arg(int(storeError->kind())).arg(storeError->message());
    return QStringLiteral("error -1 %1").arg(QString::fromUtf8(error.what()));
}

void writeNext(SecureStore *store, qint64 n)
{
    store->write(counterKey, QString::number(n) + QLatin1Char(':') + filler)
        .then(store, [store, n] {
            printLine(QString::number(n));
            writeNext(store, n + 1);
        })
        .onFailed(store, [](const std::exception &e) {
            printLine(describe(e));
            QCoreApplication::exit(1);
        });
}

int writeLoop(const QString &file)
{
    auto *store = new SecureStore(file, platformKeyProvider(file), qApp);
    store->read(counterKey)
        .then(store, [store](std::optional<QString> value) {
            const qint64 last = value ? value->section(QLatin1Char(':'), 0, 0).toLongLong() : 0;
            writeNext(store, last + 1);
        })
        .onFailed(store, [](const std::exception &e) {
            printLine(describe(e));
            QCoreApplication::exit(1);
        });
    return QCoreApplication::exec();
}

int readThenWrite(const QString &file, const QString &key)
{
    auto *store = file == QLatin1String("-") ? new SecureStore(qApp)
                                             : new SecureStore(file, platformKeyProvider(file), qApp);
    store->read(key)
        .then(store, [](std::optional<QString> value) {
            printLine(value ? QStringLiteral("value ") + *value : QStringLiteral("none"));
        })
        .onFailed(store, [](const std::exception &e) { printLine(describe(e)); })
        .then(store, [store, key] {
            store->write(key, QStringLiteral("written by the probe"))
                .then(store, [] { printLine(QStringLiteral("ok")); })
                .onFailed(store, [](const std::exception &e) { printLine(describe(e)); })
                .then(store, [] { QCoreApplication::exit(0); });
        });
    return QCoreApplication::exec();
}

const QString service = QStringLiteral("org.freedesktop.secrets");
const QString servicePath = QStringLiteral("/org/freedesktop/secrets");
const QString loginPath = QStringLiteral("/org/freedesktop/secrets/collection/login");

int lockOrUnlock(bool lock)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage reply;
    if (lock) {
        auto call = QDBusMessage::createMethodCall(service, servicePath,
                                                   QStringLiteral("org.freedesktop.Secret.Service"),
                                                   QStringLiteral("Lock"));
        call << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(loginPath)});
        reply = bus.call(call);
    } else {
        // Unlocking through the Secret Service API needs a prompt; gnome-keyring's own interface
        // takes the password directly, which is what a headless test needs.
        qDBusRegisterMetaType<Secret>();
        auto open = QDBusMessage::createMethodCall(service, servicePath,
                                                   QStringLiteral("org.freedesktop.Secret.Service"),
                                                   QStringLiteral("OpenSession"));
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusMessage opened = bus.call(open);
        if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2) {
            printLine(QStringLiteral("error -1 ") + opened.errorMessage());
            return 1;
        }
        Secret secret{opened.arguments().at(1).value<QDBusObjectPath>(), {},
                      qgetenv("TESSAWAY_TEST_KEYRING_PASSWORD"), QStringLiteral("text/plain")};
        auto call = QDBusMessage::createMethodCall(
            service, servicePath,
            QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
            QStringLiteral("UnlockWithMasterPassword"));
        call << QVariant::fromValue(QDBusObjectPath(loginPath)) << QVariant::fromValue(secret);
        reply = bus.call(call);
    }
    if (reply.type() != QDBusMessage::ReplyMessage) {
        printLine(QStringLiteral("error -1 ") + reply.errorMessage());
        return 1;
    }
    printLine(QStringLiteral("ok"));
    return 0;
}

int printLockedPlaces()
{
    const QStringList places = platformKeyProvider(QStringLiteral("/nonexistent/settings.store"))->lockedPlaces();
    printLine(places.isEmpty() ? QStringLiteral("places")
                               : QStringLiteral("places ") + places.join(QStringLiteral(", ")));
    return 0;
}

int setPromptDisplay(const QString &display)
{
    qDBusRegisterMetaType<QMap<QString, QString>>();
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("UpdateActivationEnvironment"));
    call << QVariant::fromValue(QMap<QString, QString>{{QStringLiteral("DISPLAY"), display},
                                                       {QStringLiteral("WAYLAND_DISPLAY"), QString()}});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        printLine(QStringLiteral("error -1 ") + reply.errorMessage());
        return 1;
    }
    printLine(QStringLiteral("ok"));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);
    if (command == QLatin1String("write-loop") && args.size() == 2)
        return writeLoop(args[1]);
    if (command == QLatin1String("read") && args.size() == 3)
        return readThenWrite(args[1], args[2]);
    if (command == QLatin1String("places") && args.size() == 1)
        return printLockedPlaces();
    if (command == QLatin1String("prompt-display") && args.size() == 2)
        return setPromptDisplay(args[1]);
    if (command == QLatin1String("lock") && args.size() == 1)
        return lockOrUnlock(true);
    if (command == QLatin1String("unlock") && args.size() == 1)
        return lockOrUnlock(false);
    std::fputs("usage: securestore_probe write-loop <file> | read <file> <key> | places | "
               "prompt-display <display> | lock | unlock\n",
               stderr);
    return 2;
}
