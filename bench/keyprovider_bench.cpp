// The store's key read from and saved in the Secret Service, as the store's worker thread does it
// at start (bench/keyprovider.sh runs it in a private session with an unlocked gnome-keyring).
// The session bus is connected first on the main thread, as the application's single-instance
// check does; then the calls run on a pool thread of their own.
//   keyprovider_bench save          saves a key (for the next command)
//   keyprovider_bench first         the process's first load, what the start waits for
//   keyprovider_bench rounds N      N loads and N saves, each in a session of its own

#include "profiles/keyprovider.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tessaway;

namespace {

double ms(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

void report(const char *what, std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    const auto at = [&times](double q) { return times[std::size_t(q * double(times.size() - 1))]; };
    std::printf("%-28s median %7.2f ms  p90 %7.2f ms  max %7.2f ms  (%zu)\n", what, at(0.5), at(0.9),
                times.back(), times.size());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = app.arguments().value(1);
    const int rounds = std::max(1, app.arguments().value(2).toInt());
    if (!QDBusConnection::sessionBus().isConnected()) {
        std::fprintf(stderr, "no session bus\n");
        return 1;
    }
    // The key is named by the store's name; the path only names keys of earlier versions.
    const QString path = QStringLiteral("/nonexistent/settings.store");
    int status = 0;
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    pool.start([&] {
        try {
            auto provider = platformKeyProvider(path, QStringLiteral("bench"));
            QElapsedTimer timer;
            if (mode == QLatin1String("save")) {
                provider->save(FileKey::random());
            } else if (mode == QLatin1String("first")) {
                timer.start();
                status = provider->load() ? 0 : 1;
                std::printf("%.2f\n", ms(timer));
            } else if (mode == QLatin1String("rounds")) {
                std::vector<double> loads, saves;
                for (int i = 0; i < rounds; ++i) {
                    timer.start();
                    if (!provider->load())
                        status = 1;
                    loads.push_back(ms(timer));
                    const FileKey key = FileKey::random();
                    timer.start();
                    provider->save(key);
                    saves.push_back(ms(timer));
                }
                report("load", loads);
                report("save (replaces the item)", saves);
            } else {
                std::fprintf(stderr, "usage: keyprovider_bench save | first | rounds N\n");
                status = 2;
            }
        } catch (const StoreError &error) {
            std::fprintf(stderr, "%s\n", error.what());
            status = 1;
        }
    });
    pool.waitForDone();
    return status;
}
