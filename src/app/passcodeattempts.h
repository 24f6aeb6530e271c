#pragma once

#include "profiles/profilestore.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>

namespace tessaway {

// What a complete passcode entry came to.
enum class PasscodeVerdict {
    accepted, // equal to the stored passcode
    rejected, // not equal; counted as a wrong entry
    refused,  // not compared: entries wait for the delay after too many wrong ones
};

// The privacy lock's count of wrong passcode entries and the delay they earn. The first
// `freeTries` wrong entries in a row cost nothing; each one after that makes the next entry wait
// `firstDelayMs`, doubled for every further one, at most `longestDelayMs`. A correct entry
// clears the count.
//
// The wait runs on the monotonic clock while the application runs. Across a restart it is
// carried by the stored end time (wall clock): at start the wait left is that end time less the
// time now, but never more than the full delay of the stored count, so a clock set back cannot
// stretch it (nor leave the lock waiting for ever), and a count stored without a wait keeps none.
class PasscodeAttempts : public QObject
{
    Q_OBJECT

public:
    static constexpr int freeTries = 5;
    static constexpr qint64 firstDelayMs = 30 * 1000;
    static constexpr qint64 longestDelayMs = 60 * 60 * 1000;

    // The wait that `failures` wrong entries in a row earn (0 below freeTries).
    static qint64 delayAfter(int failures);

    explicit PasscodeAttempts(QObject *parent = nullptr);

    int failures() const { return m_failures; }
    bool waiting() const;
    // Milliseconds left of the wait (0 when none).
    qint64 remainingMs() const;
    // The wait left in whole seconds, rounded up.
    int secondsLeft() const;
    // What is stored now.
    PasscodeAttemptRecord record() const { return {m_failures, m_retryAtMs}; }

    // At start, from the stored record, `nowMs` being the wall clock's time.
    void restore(const PasscodeAttemptRecord &stored, qint64 nowMs);
    // One more wrong entry at wall-clock time `nowMs`; starts its wait. Returns the record to
    // store.
    PasscodeAttemptRecord fail(qint64 nowMs);
    // A correct entry: no count, no wait.
    void clear();

Q_SIGNALS:
    // The count or the wait changed; while waiting, once a second as well.
    void changed();

private:
    void startWait(qint64 ms);
    void scheduleTick();

    int m_failures = 0;
    qint64 m_retryAtMs = 0;
    QDeadlineTimer m_until{0};
    QTimer m_tick;
};

} // namespace tessaway
