// GLib first: its headers use names ("signals") that Qt's keywords replace.
#include <gio/gio.h>

#include "gnome_settings.h"

#include <QByteArray>
#include <QHash>

namespace corvane::engine {

namespace {

// The children of the base schema the proxy mode writes.
const char *const kChildren[] = {"socks", "http", "https"};

} // namespace

struct GnomeProxySettings::Private {
    // The root is in delay mode and its children share its delayed backend,
    // so one g_settings_apply() sends every key as one change.
    GSettings *root = nullptr;
    // Keyed by full schema id; the root is in here too, under the base id.
    QHash<QString, GSettings *> bySchema;

    // One reference is held per object. The root sits both in the map and in its own field, so the
    // loop leaves it out; otherwise it would be released twice.
    ~Private()
    {
        for (GSettings *s : std::as_const(bySchema)) {
            if (s != root)
                g_object_unref(s);
        }
        if (root)
            g_object_unref(root);
    }

    // Returns a reference the caller must unref, or null if open() did not create that schema or
    // it lacks the key. Asking GSettings for an undeclared key aborts the process, so get() and
    // stage() come through here first. *settings is only borrowed.
    GSettingsSchemaKey *key(const QString &schema, const QString &name, GSettings **settings) const
    {
        GSettings *s = bySchema.value(schema);
        if (!s)
            return nullptr;
        GSettingsSchema *sc = nullptr;
        g_object_get(s, "settings-schema", &sc, nullptr);
        const QByteArray k = name.toUtf8();
        GSettingsSchemaKey *result = sc && g_settings_schema_has_key(sc, k.constData())
                                         ? g_settings_schema_get_key(sc, k.constData())
                                         : nullptr;
        if (sc)
            g_settings_schema_unref(sc);
        *settings = s;
        return result;
    }
};

GnomeProxySettings::GnomeProxySettings(std::unique_ptr<Private> p) : d(std::move(p)) {}

GnomeProxySettings::~GnomeProxySettings() = default;

std::unique_ptr<GnomeProxySettings> GnomeProxySettings::open()
{
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    if (!source)
        return nullptr;
    const QByteArray base(kBase);
    GSettingsSchema *schema = g_settings_schema_source_lookup(source, base.constData(), TRUE);
    if (!schema)
        return nullptr;
    // g_settings_get_child() aborts on a child the schema does not declare.
    gchar **children = g_settings_schema_list_children(schema);
    bool complete = true;
    for (const char *child : kChildren)
        complete = complete && g_strv_contains(children, child);
    g_strfreev(children);
    if (!complete) {
        g_settings_schema_unref(schema);
        return nullptr;
    }
    // A declared child may still have no schema installed, and g_settings_get_child() would abort
    // on that too.
    for (const char *child : kChildren) {
        GSettingsSchema *c = g_settings_schema_source_lookup(source, (base + '.' + child).constData(), TRUE);
        complete = complete && c;
        if (c)
            g_settings_schema_unref(c);
    }
    if (!complete) {
        g_settings_schema_unref(schema);
        return nullptr;
    }

    auto p = std::make_unique<Private>();
    p->root = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    // The delay comes before the children are made: a child takes over the backend its parent has
    // at that moment, so one made earlier would write at once.
    g_settings_delay(p->root);
    p->bySchema.insert(QString::fromLatin1(base), p->root);
    for (const char *child : kChildren)
        p->bySchema.insert(QString::fromLatin1(base + '.' + child), g_settings_get_child(p->root, child));
    return std::unique_ptr<GnomeProxySettings>(new GnomeProxySettings(std::move(p)));
}

// Only "mode" is asked about; stage() tests the key it is given when it writes.
bool GnomeProxySettings::writable() const
{
    return g_settings_is_writable(d->root, "mode");
}

std::optional<QString> GnomeProxySettings::get(const QString &schema, const QString &key) const
{
    GSettings *s = nullptr;
    GSettingsSchemaKey *k = d->key(schema, key, &s);
    if (!k)
        return std::nullopt;
    g_settings_schema_key_unref(k);
    GVariant *value = g_settings_get_value(s, key.toUtf8().constData());
    gchar *text = g_variant_print(value, TRUE);  // as `gsettings get` prints it, "@as []" included
    const QString result = QString::fromUtf8(text);
    g_free(text);
    g_variant_unref(value);
    return result;
}

// Parses, checks and queues one value; it takes effect only with apply(). For an integer key
// "8080" is accepted, while "'8080'" and "8080 x" fail to parse and give false. A failure leaves
// values staged earlier in place, so dropping those takes a revert().
bool GnomeProxySettings::stage(const QString &schema, const QString &key, const QString &text)
{
    GSettings *s = nullptr;
    GSettingsSchemaKey *k = d->key(schema, key, &s);
    if (!k)
        return false;
    const QByteArray name = key.toUtf8();
    const QByteArray utf8 = text.toUtf8();
    // The whole text must be one value of the key's type: trailing text fails.
    GVariant *value = g_variant_parse(g_settings_schema_key_get_value_type(k), utf8.constData(), nullptr, nullptr, nullptr);
    const bool ok = value && g_settings_schema_key_range_check(k, value) && g_settings_is_writable(s, name.constData())
                    && g_settings_set_value(s, name.constData(), value);
    // g_variant_parse() returns a full reference, not a floating one, so g_settings_set_value()
    // does not consume it.
    if (value)
        g_variant_unref(value);
    g_settings_schema_key_unref(k);
    return ok;
}

void GnomeProxySettings::apply()
{
    g_settings_apply(d->root);
}

// Drops what is staged but not yet applied; values already applied stay.
void GnomeProxySettings::revert()
{
    g_settings_revert(d->root);
}

// GSettings hands writes over asynchronously, so this blocks until they are processed. A process
// that exits right after apply() could lose them otherwise.
void GnomeProxySettings::sync()
{
    g_settings_sync();
}

} // namespace corvane::engine
