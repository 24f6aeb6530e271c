#pragma once

#include <thread>

namespace tessaway {

// The icon font ("Material Icons") is installed as a TrueType file and in the web's WOFF and
// WOFF2 forms, all three under the same family, and Qt takes the form fontconfig lists last:
// the WOFF2 file, which FreeType inflates (Brotli) into the heap on the UI thread when the first
// icon is drawn. Called before the application object is made, this leaves the two web forms of
// that font out of the process's font set, so the TrueType file is mapped and read in place.
// Other fonts and the user's own font configuration are untouched; where fontconfig is not used,
// or the configuration cannot be read, nothing changes.
void preferPlainIconFont();

// preferPlainIconFont() on a thread of its own, so that fontconfig reads its configuration and
// caches (a few ms) beside the application object's set-up instead of before it. wait() returns
// once it is done; call it before anything measures or draws text (the QML engine, a message
// box). The destructor waits too.
class IconFontChoice
{
public:
    IconFontChoice();
    ~IconFontChoice();
    IconFontChoice(const IconFontChoice &) = delete;
    IconFontChoice &operator=(const IconFontChoice &) = delete;

    void wait();

private:
    std::thread m_thread;
};

} // namespace tessaway
