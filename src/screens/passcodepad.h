#pragma once

#include "app/passcodeattempts.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tessaway {

// The entry logic of the passcode lock screen: a code of `length` digits typed one at a time,
// in one of two modes chosen by reset().
//
// Create mode (no stored passcode): the first complete entry is kept and the title asks for it
// again; a second entry equal to it finishes with created(code); a different one starts over
// (first title again) with the notice "Passcodes do not match".
// Unlock mode: each complete entry goes to the check (setCheck; without one it is compared with
// the stored passcode, in constant time); an accepted one finishes with accepted(), a rejected
// one clears the entry, shows the notice "Wrong passcode" and emits rejected(); a refused one
// only clears the entry. How many tries there are is the check's business.
//
// Waiting (setWait with seconds left): digits are refused and the notice counts down; in unlock
// mode only.
//
// A finished pad ignores digits until the next reset(). The notice stays until the next digit.
class PasscodePad : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Stage stage READ stage NOTIFY changed FINAL)
    Q_PROPERTY(bool unlockMode READ unlockMode NOTIFY changed FINAL)
    Q_PROPERTY(QString title READ title NOTIFY changed FINAL)
    Q_PROPERTY(QString notice READ notice NOTIFY changed FINAL)
    Q_PROPERTY(int filled READ filled NOTIFY changed FINAL)
    Q_PROPERTY(int length READ length CONSTANT FINAL)
    // Entries wait (the keys are disabled); the notice says for how long.
    Q_PROPERTY(bool waiting READ waiting NOTIFY changed FINAL)

public:
    enum Stage {
        Create,  // "New Passcode"
        Confirm, // "Confirm New Passcode"
        Unlock,  // "Unlock to Connect VPN"
        Finished // created() or accepted() was emitted
    };
    Q_ENUM(Stage)

    static constexpr int codeLength = 4;

    explicit PasscodePad(QObject *parent = nullptr);

    Stage stage() const { return m_stage; }
    bool unlockMode() const { return m_unlockMode; }
    QString title() const;
    QString notice() const { return m_notice; }
    // How many digits of the current entry are typed (the lit indicators).
    int filled() const { return int(m_entry.size()); }
    int length() const { return codeLength; }
    bool waiting() const { return m_waitSeconds > 0 && m_unlockMode; }

    using Check = std::function<PasscodeVerdict(const QString &entry)>;
    void setCheck(Check check) { m_check = std::move(check); }
    // Seconds until entries are taken again; 0: now.
    void setWait(int seconds);

    // Empties the entry, the first entry and the notice; create mode when `storedPasscode` is
    // empty, otherwise unlock mode against it.
    Q_INVOKABLE void reset(const QString &storedPasscode);
    // Appends a digit 0-9; anything else, a full entry or a finished pad is ignored.
    Q_INVOKABLE void enterDigit(int digit);
    // Removes the last typed digit, if any.
    Q_INVOKABLE void deleteDigit();
    // A key press: digits 0-9 (main keyboard or keypad) enter a digit, Backspace or Delete
    // removes one. True when the key was one of these.
    Q_INVOKABLE bool pressKey(int key);

Q_SIGNALS:
    void changed();
    void created(const QString &code);
    void accepted();
    void rejected();
    void mismatched();

private:
    void complete();

    Stage m_stage = Create;
    bool m_unlockMode = false;
    QString m_stored;
    QString m_first;
    QString m_entry;
    QString m_notice;
    Check m_check;
    int m_waitSeconds = 0;
};

} // namespace tessaway
