/*
 * Turns a constant table of components into a list of string-keyed maps, which QML can read by
 * property name.
 */
#include "screens/thirdpartylicences.h"

#include <QVariantMap>

namespace tessaway {

ThirdPartyLicences::ThirdPartyLicences(QObject *parent)
    : QObject(parent)
{
}

QVariantList ThirdPartyLicences::components()
{
    struct Entry
    {
        const char *name;
        const char *licence;
        const char *notice;
    };
    // The list keeps the order of these rows. Adjacent literals join into one notice, so a piece
    // that continues on the next row needs its own trailing space.
    static constexpr Entry entries[] = {
        {"Qt 6", "GNU Lesser General Public License v3.0",
         "Copyright (C) The Qt Company Ltd. and other contributors. The Qt libraries are used "
         "unmodified and dynamically linked."},
        {"OpenSSL", "Apache License 2.0",
         "Copyright (c) 1998-2023 The OpenSSL Project Authors."},
        {"libopenconnect", "GNU Lesser General Public License v2.1",
         "Copyright (C) 2008-2023 Intel Corporation, David Woodhouse and the OpenConnect "
         "contributors."},
        {"nlohmann/json", "MIT License", "Copyright (c) 2013-2023 Niels Lohmann."},
        {"Material Icons font", "Apache License 2.0",
         "Copyright 2014-2020 Material Design Authors; icon font packaging by Jossef Harush."},
    };
    QVariantList list;
    for (const Entry &e : entries) {
        // The keys are what QML looks up: renaming one here without its readers leaves them with
        // undefined. fromUtf8() lets the table hold non-ASCII names.
        list.append(QVariantMap{
            {QStringLiteral("name"), QString::fromUtf8(e.name)},
            {QStringLiteral("licence"), QString::fromUtf8(e.licence)},
            {QStringLiteral("notice"), QString::fromUtf8(e.notice)},
        });
    }
    return list;
}

} // namespace tessaway
