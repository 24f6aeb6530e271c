#pragma once

namespace tessaway {

// The icon font ("Material Icons") is installed as a TrueType file and in the web's WOFF and
// WOFF2 forms, all three under the same family, and Qt takes the form fontconfig lists last:
// the WOFF2 file, which FreeType inflates (Brotli) into the heap on the UI thread when the first
// icon is drawn. Called before the application object is made, this leaves the two web forms of
// that font out of the process's font set, so the TrueType file is mapped and read in place.
// Other fonts and the user's own font configuration are untouched; where fontconfig is not used,
// or the configuration cannot be read, nothing changes.
void preferPlainIconFont();

} // namespace tessaway
