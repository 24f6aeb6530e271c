#pragma once

#include <QByteArray>

#include <cstddef>

#include <sys/types.h>

namespace tessaway {

// The file-system calls a store write is made of, one per member, with the POSIX meaning: -1 and
// errno on failure. The store makes them through this class so that the order of the steps that
// make a write durable can be followed on the real files, and a single step can be made to fail;
// this class itself makes the system calls. Called on the store's worker thread only.
class StoreFiles
{
public:
    virtual ~StoreFiles() = default;

    virtual int makeFolder(const QByteArray &path, mode_t mode);   // mkdir
    virtual int openFolder(const QByteArray &path);                // open, read-only, O_DIRECTORY
    virtual int makeTempFile(QByteArray &pathTemplate);            // mkostemp: mode 0600, O_CLOEXEC
    virtual ssize_t write(int fd, const char *data, std::size_t size);
    virtual int sync(int fd);                                      // fsync
    virtual int close(int fd);
    virtual int rename(const QByteArray &from, const QByteArray &to);
    virtual int remove(const QByteArray &path);                    // unlink
};

} // namespace tessaway
