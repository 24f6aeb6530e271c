/*
 * Counts wrong passcode entries and times the wait they earn. fail(), restore() and clear() set
 * the count and end time, then go through startWait(), which sets the deadline, arms the tick and
 * emits changed().
 */
#include "app/passcodeattempts.h"

#include <algorithm>
#include <limits>

namespace tessaway {

// Four failures give 0, five give 30 s, six 60 s, eleven 1920 s; twelve would give 3840 s and are
// cut to 3600 s. The loop stops at the limit, so a huge count cannot overflow.
qint64 PasscodeAttempts::delayAfter(int failures)
{
    if (failures < freeTries)
        return 0;
    qint64 delay = firstDelayMs;
    for (int i = freeTries; i < failures && delay < longestDelayMs; ++i)
        delay *= 2;
    return std::min(delay, longestDelayMs);
}

PasscodeAttempts::PasscodeAttempts(QObject *parent)
    : QObject(parent)
{
    m_tick.setSingleShot(true);
    m_tick.setTimerType(Qt::PreciseTimer);
    connect(&m_tick, &QTimer::timeout, this, [this] {
        scheduleTick();
        Q_EMIT changed();
    });
}

bool PasscodeAttempts::waiting() const
{
    return !m_until.hasExpired();
}

qint64 PasscodeAttempts::remainingMs() const
{
    return std::max<qint64>(0, m_until.remainingTime());
}

int PasscodeAttempts::secondsLeft() const
{
    return int((remainingMs() + 999) / 1000);
}

void PasscodeAttempts::restore(const PasscodeAttemptRecord &stored, qint64 nowMs)
{
    m_failures = std::max(0, stored.failures);
    m_retryAtMs = stored.retryAtMs;
    qint64 left = 0;
    if (stored.retryAtMs > nowMs)
        left = stored.retryAtMs - nowMs; // no overflow: both are positive here
    // Five failures stored with an end time ten minutes ahead wait 30 s, not 600 s.
    startWait(std::min(left, delayAfter(m_failures)));
}

PasscodeAttemptRecord PasscodeAttempts::fail(qint64 nowMs)
{
    if (m_failures < std::numeric_limits<int>::max())
        ++m_failures;
    const qint64 delay = delayAfter(m_failures);
    m_retryAtMs = delay > 0 ? nowMs + delay : 0;
    startWait(delay);
    return record();
}

void PasscodeAttempts::clear()
{
    m_failures = 0;
    m_retryAtMs = 0;
    startWait(0);
}

void PasscodeAttempts::startWait(qint64 ms)
{
    m_until = QDeadlineTimer(std::max<qint64>(0, ms), Qt::PreciseTimer);
    scheduleTick();
    Q_EMIT changed();
}

void PasscodeAttempts::scheduleTick()
{
    // When the whole seconds left change, and when the wait ends.
    const qint64 left = remainingMs();
    if (left <= 0) {
        m_tick.stop();
        return;
    }
    const qint64 step = left % 1000;
    // With 2500 ms left it fires after 500 ms, when secondsLeft() goes from 3 to 2, then every
    // 1000 ms. A step of 0 would fire at once.
    m_tick.start(int(step == 0 ? 1000 : step));
}

} // namespace tessaway
