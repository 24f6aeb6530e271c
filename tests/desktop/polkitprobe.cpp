// Runs one user verification against the polkit authority on the bus at argv[1] and prints its
// outcome's name (tests/desktop/realpolkit.sh).
#include "desktop/userverification.h"

#include <QCoreApplication>
#include <QMetaEnum>
#include <QTimer>

#include <cstdio>

using tessaway::UserVerification;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: polkitprobe BUS-ADDRESS\n");
        return 2;
    }
    UserVerification verification(
        QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("polkit")));
    QObject::connect(&verification, &UserVerification::finished, &app, [](UserVerification::Outcome outcome) {
        std::printf("%s\n", QMetaEnum::fromType<UserVerification::Outcome>().valueToKey(outcome));
        QCoreApplication::exit(0);
    });
    QTimer::singleShot(20000, &app, [] {
        std::printf("no answer\n");
        QCoreApplication::exit(1);
    });
    verification.start();
    return app.exec();
}
