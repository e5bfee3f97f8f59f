#pragma once

// The desktop's settings store timed by itself: the yardstick for the part of
// "eng.up" that waits for dconf. GLib stays out of this header.
namespace corvane::bench {

// Milliseconds for one change of two keys of org.gnome.system.proxy.ftp (a
// child the engine never touches) to be sent and stored by the backend, as
// the engine's proxy change is; negative when the schema is not installed.
double storeAlone();

} // namespace corvane::bench
