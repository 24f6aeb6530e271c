#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tessaway {

// The route generator's table: which screen a named route shows. There is no static route
// table and no error route: every name, the initial "/" included, goes through screenFor().
// Every generated route is a full-screen page carrying its name and argument unchanged; the
// generator never looks at the argument ("/profile_detail" carries the profile's id and the
// detail screen reads it itself).
//
// QML: `Routes.Home`, `Routes.Settings`, `Routes.ProfileDetail`, `Routes.screenFor(name)`.
class Routes : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    enum Screen { Home, Settings, ProfileDetail };
    Q_ENUM(Screen)

    static constexpr const char *homeRoute = "/";
    static constexpr const char *settingsRoute = "/settings";
    static constexpr const char *profileDetailRoute = "/profile_detail";

    // Exactly "/settings" gives Settings, exactly "/profile_detail" gives ProfileDetail; any
    // other name (a trailing slash, another letter case, "", none) gives Home. Whole-text,
    // case-sensitive comparison.
    static Screen screenFor(const std::optional<QString> &name);

    // For QML, where a missing name arrives as undefined/null.
    Q_INVOKABLE static tessaway::Routes::Screen screenForName(const QVariant &name);

    explicit Routes(QObject *parent = nullptr);
};

} // namespace tessaway
