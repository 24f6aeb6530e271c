#pragma once

#include <QString>

#include <filesystem>

namespace tessaway {

// Where the running application finds its own files. Two layouts, told apart by the folder the
// executable runs from:
//   the build tree   <build>/bin/tessaway, its libraries in <build>/lib (the engine, and the QML
//                    modules in lib/qml), its assets in <build>/bin/assets
//   the installation <bindir>/tessaway, where <bindir> is the folder this build was configured to
//                    install to (CMAKE_INSTALL_PREFIX; /usr/bin for the Debian package): its
//                    libraries in <libdir>/tessaway (/usr/lib/<multiarch>/tessaway), its assets
//                    in <datadir>/tessaway (/usr/share/tessaway)
// Both are found from the executable's own path (/proc/self/exe), never from the environment or
// the current directory.
namespace applayout {

// The folder of the running executable; empty when /proc/self/exe cannot be read.
std::filesystem::path executableFolder();
// Whether the executable runs from the folder the build installs it to.
bool installed();
// The folder holding libcorlith.so and libcorlith-engine.so; empty when unknown.
std::filesystem::path libraryFolder();
// The QML import folder for the modules loaded on demand (Tessaway.Chart).
QString qmlImportFolder();
// The folder that `assets/images/...` paths are relative to.
QString dataFolder();
// `relative` (e.g. "assets/images/app_logo.png") inside dataFolder(); absolute paths unchanged.
QString dataFile(const QString &relative);

} // namespace applayout
} // namespace tessaway
