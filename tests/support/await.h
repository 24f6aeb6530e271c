#pragma once

#include <QFuture>
#include <QTest>

#include <stdexcept>
#include <type_traits>

namespace testsupport {

// Waits on the event loop (continuations of the code under test run on it) and hands back the
// future's result, or rethrows its failure.
template<typename T>
T await(QFuture<T> future, int timeoutMs = 15000)
{
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, timeoutMs))
        throw std::runtime_error("operation did not complete in time");
    if constexpr (std::is_void_v<T>)
        future.waitForFinished();
    else
        return future.result();
}

} // namespace testsupport
