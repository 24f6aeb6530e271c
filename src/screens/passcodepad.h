#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessaway {

// The entry logic of the passcode lock screen: a code of `length` digits typed one at a time,
// in one of two modes chosen by reset().
//
// Create mode (no stored passcode): the first complete entry is kept and the title asks for it
// again; a second entry equal to it finishes with created(code); a different one starts over
// (first title again) with the notice "Passcodes do not match".
// Unlock mode: each complete entry is compared with the stored passcode (text comparison); an
// equal one finishes with accepted(), any other is rejected: the entry clears, the notice
// "Wrong passcode" shows and rejected() is emitted. Retries are unlimited.
//
// A finished pad ignores digits until the next reset(). The notice stays until the next digit.
class PasscodePad : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Stage stage READ stage NOTIFY changed)
    Q_PROPERTY(bool unlockMode READ unlockMode NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(int filled READ filled NOTIFY changed)
    Q_PROPERTY(int length READ length CONSTANT)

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
};

} // namespace tessaway
