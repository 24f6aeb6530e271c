#pragma once

#include <QString>

#include <stdexcept>

namespace tessaway {

// The one error type the core raises. Carries a sentence a person can act on; travels through
// QFuture exceptions to whoever waits on an operation.
class Error : public std::runtime_error
{
public:
    explicit Error(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
    explicit Error(const std::string &message)
        : std::runtime_error(message)
    {
    }

    QString message() const { return QString::fromStdString(what()); }
};

} // namespace tessaway
