#pragma once

#include "profiles/profile.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tessaway {

// A change-notifying holder of one profile or none: the AppState's `currentProfile`.
//
// set() with a value not equal to the held one (Profile equality: same id and same first
// remote host; two nones are equal, none and a profile are not) replaces it and emits
// changed() once, synchronously. An equal value changes nothing: the holder keeps the object it
// has, even when the new one is another object. It holds the very object, never a copy.
class ProfileHolder : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the AppState.")
    Q_PROPERTY(bool hasProfile READ hasProfile NOTIFY changed FINAL)
    Q_PROPERTY(QString profileId READ profileId NOTIFY changed FINAL)

public:
    explicit ProfileHolder(QObject *parent = nullptr);

    const ProfilePtr &value() const { return m_value; }
    void set(ProfilePtr value);

    bool hasProfile() const { return m_value != nullptr; }
    // The held profile's id; "" when none.
    QString profileId() const;

Q_SIGNALS:
    // The holder's own listeners; the AppState's listeners are not told.
    void changed();

private:
    ProfilePtr m_value;
};

} // namespace tessaway
