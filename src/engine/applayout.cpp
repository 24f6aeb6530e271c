/*
 * Derives the library, QML and data folders from the path of the running executable. installed()
 * compares that folder with the configured one, and the answer selects between the relative paths
 * of an installation and those of a build tree. Nothing is cached: each call reads the path again.
 */
#include "engine/applayout.h"

#include <QCoreApplication>
#include <QDir>

#include <system_error>

// Set for this file only by src/CMakeLists.txt, from the install directories.
#ifndef TESSAWAY_INSTALL_BINDIR
#error "TESSAWAY_INSTALL_BINDIR (absolute) must be defined"
#endif
#ifndef TESSAWAY_BIN_TO_LIBDIR
#error "TESSAWAY_BIN_TO_LIBDIR (relative to the bin folder) must be defined"
#endif
#ifndef TESSAWAY_BIN_TO_DATADIR
#error "TESSAWAY_BIN_TO_DATADIR (relative to the bin folder) must be defined"
#endif

namespace tessaway::applayout {

namespace fs = std::filesystem;

fs::path executableFolder()
{
#ifdef _WIN32
    return fs::path(QCoreApplication::applicationDirPath().toStdWString());
#else
    // With an error code, read_symlink reports failure through it instead of throwing, and callers
    // see an empty path.
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error || !exe.is_absolute())
        return {};
    return exe.parent_path();
#endif
}

bool installed()
{
    const fs::path folder = executableFolder();
    if (folder.empty())
        return false;
    // The executable's path is already resolved; the configured one may name a link (/bin).
    std::error_code error;
    // weakly_canonical also accepts a folder that does not exist, resolving links in the part that
    // does.
    const fs::path configured = fs::weakly_canonical(fs::path(TESSAWAY_INSTALL_BINDIR), error);
    return !error && folder.lexically_normal() == configured.lexically_normal();
}

fs::path libraryFolder()
{
    const fs::path folder = executableFolder();
    if (folder.empty())
        return {};
    // Normalising is textual: /work/build/bin with ../lib becomes /work/build/lib, without looking
    // at the disk.
    return (folder / (installed() ? fs::path(TESSAWAY_BIN_TO_LIBDIR) : fs::path("../lib"))).lexically_normal();
}

QString qmlImportFolder()
{
    const fs::path folder = libraryFolder();
    return folder.empty() ? QString() : QString::fromStdString((folder / "qml").string());
}

QString dataFolder()
{
    const fs::path folder = executableFolder();
    // Unlike libraryFolder(), this falls back to Qt's idea of the folder rather than returning
    // nothing.
    if (folder.empty())
        return QCoreApplication::applicationDirPath();
    if (!installed())
        return QString::fromStdString(folder.string());
    return QString::fromStdString((folder / TESSAWAY_BIN_TO_DATADIR).lexically_normal().string());
}

QString dataFile(const QString &relative)
{
    if (QDir::isAbsolutePath(relative))
        return relative;
    // Only joins the paths; whether the file exists is left to the caller.
    return QDir(dataFolder()).filePath(relative);
}

} // namespace tessaway::applayout
