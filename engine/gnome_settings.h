#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace corvane::engine {

// org.gnome.system.proxy and its children through GIO's GSettings in this
// process: reads come from the backend's local view and writes are staged,
// then sent as one change. No process per key, and nothing waits on the
// event loop. GLib stays out of this header.
class GnomeProxySettings {
public:
    static constexpr char kBase[] = "org.gnome.system.proxy";

    // Null when the schemas are not installed: no GNOME-like desktop here.
    static std::unique_ptr<GnomeProxySettings> open();
    ~GnomeProxySettings();

    bool writable() const;
    // The value as GVariant text, the way `gsettings get` prints it.
    std::optional<QString> get(const QString &schema, const QString &key) const;
    // Stages a value given as GVariant text, the way `gsettings set` takes
    // it; false when the key is unknown or not writable, or the text is not
    // a value of the key's type and range.
    bool stage(const QString &schema, const QString &key, const QString &text);
    // Sends everything staged as one change; it is stored in the background.
    void apply();
    // Drops everything staged and not sent.
    void revert();

    // Blocks until the backend has stored every change sent so far (by any
    // GSettings of this process). Safe to call from any thread.
    static void sync();

private:
    struct Private;
    explicit GnomeProxySettings(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

} // namespace corvane::engine
