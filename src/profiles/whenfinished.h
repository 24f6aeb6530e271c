#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>

#include <exception>

namespace tessaway {

// Runs `handler(failure)` on `owner`'s thread once `future` has finished: `failure` is null on
// success, else the future's exception (a cancelled future counts as failed). Unlike
// QFuture::then(owner, ...), nothing runs when `owner` is destroyed first: the watcher dies
// with it.
template<typename T, typename Handler>
void whenFinished(QObject *owner, const QFuture<T> &future, Handler handler)
{
    auto *watcher = new QFutureWatcher<T>(owner);
    QObject::connect(watcher, &QFutureWatcherBase::finished, owner,
                     [watcher, handler = std::move(handler)]() mutable {
                         watcher->deleteLater();
                         std::exception_ptr failure;
                         try {
                             watcher->future().waitForFinished(); // rethrows a stored failure
                             if (watcher->future().isCanceled())
                                 throw std::runtime_error("cancelled");
                         } catch (...) {
                             failure = std::current_exception();
                         }
                         handler(failure);
                     });
    watcher->setFuture(future);
}

} // namespace tessaway
