/*
 * Times a two-key proxy change through one GSettings object, created on the first call and kept
 * for later ones.
 */
#include <gio/gio.h>

#include "desktop_store.h"

namespace corvane::bench {

double storeAlone()
{
    static GSettings *ftp = [] {
        GSettingsSchemaSource *source = g_settings_schema_source_get_default();
        GSettingsSchema *schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy.ftp", TRUE)
                                         : nullptr;
        if (!schema)
            return static_cast<GSettings *>(nullptr);
        GSettings *s = g_settings_new_full(schema, nullptr, nullptr);
        g_settings_schema_unref(schema);
        // Holds both writes back until g_settings_apply, so they go out together.
        g_settings_delay(s);
        return s;
    }();
    if (!ftp)
        return -1;
    static int round = 0;
    ++round;
    const gint64 start = g_get_monotonic_time();
    // Round 1 writes port 1080, round 2 writes 0, so each call changes what the last one stored.
    g_settings_set_string(ftp, "host", round % 2 ? "127.0.0.1" : "");
    g_settings_set_int(ftp, "port", round % 2 ? 1080 : 0);
    g_settings_apply(ftp);
    // Blocks until the write is done; apply alone may return earlier.
    g_settings_sync();
    return double(g_get_monotonic_time() - start) / 1000.0;
}

} // namespace corvane::bench
