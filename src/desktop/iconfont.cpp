#include "iconfont.h"

#include <fontconfig/fontconfig.h>

namespace tessaway {

void preferPlainIconFont()
{
    // The configuration Qt would load itself (the system's and the user's files), with one rule
    // more, made current before Qt first asks fontconfig (FcInit then keeps it).
    FcConfig *config = FcInitLoadConfig();
    if (!config)
        return;
    static const char rule[] =
        "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">"
        "<fontconfig><selectfont><rejectfont>"
        "<glob>*/MaterialIcons-Regular.woff</glob>"
        "<glob>*/MaterialIcons-Regular.woff2</glob>"
        "</rejectfont></selectfont></fontconfig>";
    if (FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8 *>(rule), FcFalse))
        FcConfigSetCurrent(config); // reads the fonts (from fontconfig's caches) and takes a reference
    // Ours goes; after a failure fontconfig loads its default configuration when Qt asks.
    FcConfigDestroy(config);
}

IconFontChoice::IconFontChoice()
    : m_thread(preferPlainIconFont)
{
}

IconFontChoice::~IconFontChoice()
{
    wait();
}

void IconFontChoice::wait()
{
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace tessaway
