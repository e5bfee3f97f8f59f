#pragma once

namespace corvane {

// Makes the client's family (Theme.fontFamily) the application's default
// font. Plain Text and TextInput items do not inherit the window's font, so
// without it a text that names no family is drawn in the system's font.
void useClientFont();

} // namespace corvane
