/*
 * Collects digits into a code and walks a small state machine over complete entries. reset() picks
 * the mode and is needed before another attempt, since a finished stage takes no digits.
 * enterDigit() fills the entry and hands it to complete() on the last digit, where the stage
 * decides whether it is remembered, compared or passed to the check. State is updated before the
 * signals go out, so a handler reads the new stage.
 */
#include "screens/passcodepad.h"

#include "profiles/profilestore.h"

#include <algorithm>
#include <utility>

namespace tessaway {

namespace {

QString waitNotice(int seconds)
{
    // Seconds are padded to two digits: 125 gives "2:05".
    return QStringLiteral("Too many tries. Try again in %1:%2")
        .arg(seconds / 60)
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

PasscodePad::PasscodePad(QObject *parent)
    : QObject(parent)
{
}

QString PasscodePad::title() const
{
    switch (m_stage) {
    case Create:
        return QStringLiteral("New Passcode");
    case Confirm:
        return QStringLiteral("Confirm New Passcode");
    case Unlock:
        return QStringLiteral("Unlock to Connect VPN");
    case Finished:
        break;
    }
    // Finished keeps the heading of the mode it ended in, so the text stays the same after the
    // last digit.
    return m_unlockMode ? QStringLiteral("Unlock to Connect VPN") : QStringLiteral("Confirm New Passcode");
}

void PasscodePad::reset(const QString &storedPasscode)
{
    m_stored = storedPasscode;
    m_unlockMode = !storedPasscode.isEmpty();
    m_stage = m_unlockMode ? Unlock : Create;
    m_first.clear();
    m_entry.clear();
    // The wait outlives a reset, so a pad reset during one shows the countdown again.
    m_notice = waiting() ? waitNotice(m_waitSeconds) : QString();
    Q_EMIT changed();
}

void PasscodePad::setWait(int seconds)
{
    seconds = std::max(0, seconds);
    if (seconds == m_waitSeconds)
        return;
    const bool wasWaiting = waiting();
    m_waitSeconds = seconds;
    // In create mode waiting() stays false: the seconds are stored, but no countdown is shown and
    // digits are still taken.
    if (waiting()) {
        m_entry.clear();
        m_notice = waitNotice(seconds);
    } else if (wasWaiting) {
        m_notice.clear();
    }
    Q_EMIT changed();
}

void PasscodePad::enterDigit(int digit)
{
    if (digit < 0 || digit > 9 || m_stage == Finished || m_entry.size() >= codeLength || waiting())
        return;
    m_entry.append(QChar(u'0' + digit));
    m_notice.clear();
    if (m_entry.size() == codeLength)
        complete();
    else
        Q_EMIT changed();
}

void PasscodePad::deleteDigit()
{
    if (m_entry.isEmpty() || m_stage == Finished)
        return;
    m_entry.chop(1);
    Q_EMIT changed();
}

bool PasscodePad::pressKey(int key)
{
    if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        enterDigit(key - Qt::Key_0);
        return true;
    }
    if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
        deleteDigit();
        return true;
    }
    return false;
}

void PasscodePad::complete()
{
    // The entry is emptied before the check or a signal runs, so filled() is already 0 for them
    // and the next digit starts afresh.
    const QString entry = std::exchange(m_entry, QString());
    switch (m_stage) {
    case Create:
        m_first = entry;
        m_stage = Confirm;
        Q_EMIT changed();
        return;
    case Confirm:
        if (entry == m_first) {
            m_stage = Finished;
            m_first.clear();
            // Nothing is touched after created() goes out, so a handler may reset the pad without
            // being overwritten here.
            Q_EMIT changed();
            Q_EMIT created(entry);
            return;
        }
        m_first.clear();
        m_stage = Create;
        m_notice = QStringLiteral("Passcodes do not match");
        Q_EMIT changed();
        Q_EMIT mismatched();
        return;
    case Unlock: {
        const PasscodeVerdict verdict = m_check ? m_check(entry)
                                      : passcodesMatch(entry, m_stored) ? PasscodeVerdict::accepted
                                                                        : PasscodeVerdict::rejected;
        if (verdict == PasscodeVerdict::accepted) {
            m_stage = Finished;
            m_notice.clear();
            Q_EMIT changed();
            Q_EMIT accepted();
            return;
        }
        // A wait started by this entry (the check told setWait) keeps its notice.
        if (!waiting())
            m_notice = QStringLiteral("Wrong passcode");
        Q_EMIT changed();
        // Only a rejected verdict gets its own signal; a refused one ends with changed().
        if (verdict == PasscodeVerdict::rejected)
            Q_EMIT rejected();
        return;
    }
    case Finished:
        return;
    }
}

} // namespace tessaway
