/*
 * Sets environment variables meant for this process alone: setForThisProcess records each name it
 * sets, and environmentForChildren removes those names from a copy.
 */
#include "ownenvironment.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace tessaway {

namespace {

// What setForThisProcess() set; written only before other threads run.
std::vector<QByteArray> &ownNames()
{
    static std::vector<QByteArray> names;
    return names;
}

} // namespace

void setForThisProcess(const char *name, const char *value)
{
    // A variable set to an empty value counts as set, so it is kept and not recorded.
    if (qEnvironmentVariableIsSet(name))
        return;
    qputenv(name, QByteArray(value));
    ownNames().emplace_back(name);
}

QProcessEnvironment environmentForChildren()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QByteArray &name : ownNames())
        environment.remove(QString::fromLatin1(name));
    return environment;
}

} // namespace tessaway
