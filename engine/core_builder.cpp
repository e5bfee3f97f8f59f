/*
 * Builds a fresh core configuration from the client's JSON by copying only what tables of allowed
 * fields permit. The schemas list keys and the kind of value each may hold; Builder walks the JSON
 * alongside them, recursing into nested objects, and keeps a value, drops it with a note or
 * refuses the whole configuration. buildCoreConfig sends inbounds, outbounds and then the other
 * sections through one Builder, whose first error ends the work. Secrets are collected last, from
 * the finished configuration, so they cover what was kept and not what was dropped.
 */
#include "core_builder.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>
#include <vector>

namespace corvane::engine {

namespace {

// What a value of a kept field may be. Unknown keys are dropped; a value of
// the wrong type is dropped too (the core would choke on it anyway), except
// where a bad value is a danger and is refused instead.
enum class Kind {
    Text,      // a string without control characters
    Host,      // a host name or a literal address; anything else is refused
    Flag,      // true or false
    Count,     // a non-negative number (or numeric text, as some backends send)
    Port,      // 1-65535, a number or numeric text
    PortList,  // "53,443,1000-2000" or a number
    Texts,     // a list of texts
    Matchers,  // domain or address matchers: "ext:" (a file of the core's) is refused
    TextMap,   // an object of texts or lists of texts (HTTP headers)
    Object,    // nested, with its own schema
    Objects,   // a list of nested objects
    Choice,    // one of the listed texts
    Choices,   // a list of the listed texts
    Numbers,   // an object tree of numbers and flags only
    Refused,   // names a file or a socket
};

// Field and Schema refer to each other, so the vector is named while Field is still incomplete;
// Field is defined before any schema is built.
struct Field;
using Schema = std::vector<Field>;

// One allowed key. value() follows schema without a null test for Object and Objects, so those
// kinds must set it, to a table with static lifetime. choices serves Choice and Choices.
struct Field {
    const char *key;
    Kind kind;
    const Schema *schema = nullptr;
    QStringList choices = {};
};

// Counted in UTF-16 units, as QString::size() does: a text of 4096 passes, one of 4097 does not.
constexpr qsizetype kMaxText = 4096;
// value() drops a longer list whole, while dns() keeps the first 20000 servers.
constexpr qsizetype kMaxList = 20000;

// The same text as in capture_config.cpp, which adds the transparent inbound under this tag; the
// two must stay equal.
const QString kTproxyTag = QStringLiteral("tproxy-in");

// ---- schemas ------------------------------------------------------------------------------

const Schema &headerSchema()
{
    // Schemas are function-local statics, built at the first call. One that points at another
    // calls its function, so the inner table exists before its address is taken.
    static const Schema s{{"type", Kind::Choice, nullptr, {QStringLiteral("none"), QStringLiteral("http"),
                                                           QStringLiteral("srtp"), QStringLiteral("utp"),
                                                           QStringLiteral("wechat-video"), QStringLiteral("dtls"),
                                                           QStringLiteral("wireguard")}}};
    return s;
}

const Schema &httpRequestSchema()
{
    static const Schema s{{"version", Kind::Text}, {"method", Kind::Text}, {"path", Kind::Texts},
                          {"headers", Kind::TextMap}};
    return s;
}

const Schema &httpResponseSchema()
{
    static const Schema s{{"version", Kind::Text}, {"status", Kind::Text}, {"reason", Kind::Text},
                          {"headers", Kind::TextMap}};
    return s;
}

const Schema &tcpHeaderSchema()
{
    static const Schema s{{"type", Kind::Choice, nullptr, {QStringLiteral("none"), QStringLiteral("http")}},
                          {"request", Kind::Object, &httpRequestSchema()},
                          {"response", Kind::Object, &httpResponseSchema()}};
    return s;
}

const Schema &certificateSchema()
{
    // Certificates and keys are lists with one line per item: plainText turns down line breaks, so
    // a whole PEM text in one string is dropped. The two file keys are listed because an unlisted
    // key would only be dropped, not refused.
    static const Schema s{{"usage", Kind::Choice, nullptr, {QStringLiteral("encipherment"), QStringLiteral("verify"),
                                                            QStringLiteral("issue")}},
                          {"certificate", Kind::Texts}, {"key", Kind::Texts},
                          {"certificateFile", Kind::Refused}, {"keyFile", Kind::Refused}};
    return s;
}

const Schema &tlsSchema()
{
    static const Schema s{{"serverName", Kind::Text}, {"alpn", Kind::Texts}, {"allowInsecure", Kind::Flag},
                          {"allowInsecureCiphers", Kind::Flag}, {"disableSystemRoot", Kind::Flag},
                          {"enableSessionResumption", Kind::Flag}, {"disableSessionResumption", Kind::Flag},
                          {"fingerprint", Kind::Text}, {"pinnedPeerCertificateChainSha256", Kind::Texts},
                          {"certificates", Kind::Objects, &certificateSchema()}};
    return s;
}

const Schema &streamSchema()
{
    static const Schema tcp{{"header", Kind::Object, &tcpHeaderSchema()}, {"acceptProxyProtocol", Kind::Flag}};
    static const Schema kcp{{"mtu", Kind::Count}, {"tti", Kind::Count}, {"uplinkCapacity", Kind::Count},
                            {"downlinkCapacity", Kind::Count}, {"congestion", Kind::Flag},
                            {"readBufferSize", Kind::Count}, {"writeBufferSize", Kind::Count},
                            {"header", Kind::Object, &headerSchema()}, {"seed", Kind::Text}};
    static const Schema ws{{"path", Kind::Text}, {"headers", Kind::TextMap}, {"maxEarlyData", Kind::Count},
                           {"earlyDataHeaderName", Kind::Text}};
    static const Schema http{{"host", Kind::Texts}, {"path", Kind::Text}, {"method", Kind::Text},
                             {"headers", Kind::TextMap}};
    static const Schema quic{{"security", Kind::Text}, {"key", Kind::Text}, {"header", Kind::Object, &headerSchema()}};
    static const Schema grpc{{"serviceName", Kind::Text}, {"multiMode", Kind::Flag}};
    // Marks and transparent sockets are the engine's to set.
    static const Schema sockopt{{"tcpFastOpen", Kind::Flag}};
    // network is not tied to the settings objects: "tcp" beside a wsSettings object keeps both.
    // dsSettings is listed so that it is refused; the matching network names are caught in
    // value().
    static const Schema s{
        {"network", Kind::Choice, nullptr,
         {QStringLiteral("tcp"), QStringLiteral("kcp"), QStringLiteral("mkcp"), QStringLiteral("ws"),
          QStringLiteral("websocket"), QStringLiteral("http"), QStringLiteral("h2"), QStringLiteral("grpc"),
          QStringLiteral("gun"), QStringLiteral("quic")}},
        {"security", Kind::Choice, nullptr, {QString(), QStringLiteral("none"), QStringLiteral("tls"), QStringLiteral("xtls")}},
        {"tlsSettings", Kind::Object, &tlsSchema()},
        {"xtlsSettings", Kind::Object, &tlsSchema()},
        {"tcpSettings", Kind::Object, &tcp},
        {"kcpSettings", Kind::Object, &kcp},
        {"wsSettings", Kind::Object, &ws},
        {"httpSettings", Kind::Object, &http},
        {"quicSettings", Kind::Object, &quic},
        {"grpcSettings", Kind::Object, &grpc},
        {"gunSettings", Kind::Object, &grpc},
        {"dsSettings", Kind::Refused},
        {"sockopt", Kind::Object, &sockopt},
    };
    return s;
}

// byProtocol in outboundSettingsSchema is indexed by the position in this list, so a protocol is
// added, removed or moved in both together. The refusal message in outbound() also prints this
// list.
const QStringList kOutboundProtocols = {QStringLiteral("vless"), QStringLiteral("vmess"), QStringLiteral("trojan"),
                                        QStringLiteral("shadowsocks"), QStringLiteral("freedom"),
                                        QStringLiteral("blackhole"), QStringLiteral("dns")};

// The settings of each protocol in kOutboundProtocols; nullptr for any other.
const Schema *outboundSettingsSchema(const QString &protocol)
{
    static const Schema vlessUser{{"id", Kind::Text}, {"encryption", Kind::Text}, {"flow", Kind::Text},
                                  {"level", Kind::Count}, {"email", Kind::Text}};
    static const Schema vmessUser{{"id", Kind::Text}, {"alterId", Kind::Count}, {"security", Kind::Text},
                                  {"level", Kind::Count}, {"email", Kind::Text}};
    // Host and Port refuse on a bad value, so one wrong server address or port rejects the whole
    // configuration, while a malformed user field is only left out.
    static const Schema vlessServer{{"address", Kind::Host}, {"port", Kind::Port}, {"users", Kind::Objects, &vlessUser}};
    static const Schema vmessServer{{"address", Kind::Host}, {"port", Kind::Port}, {"users", Kind::Objects, &vmessUser}};
    static const Schema trojanServer{{"address", Kind::Host}, {"port", Kind::Port}, {"password", Kind::Text},
                                     {"email", Kind::Text}, {"level", Kind::Count}, {"flow", Kind::Text}};
    static const Schema shadowsocksServer{{"address", Kind::Host}, {"port", Kind::Port}, {"password", Kind::Text},
                                          {"method", Kind::Text}, {"email", Kind::Text}, {"level", Kind::Count},
                                          {"ivCheck", Kind::Flag}};
    static const Schema vless{{"vnext", Kind::Objects, &vlessServer}};
    static const Schema vmess{{"vnext", Kind::Objects, &vmessServer}};
    static const Schema trojan{{"servers", Kind::Objects, &trojanServer}};
    static const Schema shadowsocks{{"servers", Kind::Objects, &shadowsocksServer}};
    // "redirect" would send every connection to a place of the caller's choice.
    static const Schema freedom{{"domainStrategy", Kind::Choice, nullptr,
                                 {QStringLiteral("AsIs"), QStringLiteral("UseIP"), QStringLiteral("UseIPv4"),
                                  QStringLiteral("UseIPv6")}},
                                {"userLevel", Kind::Count}};
    static const Schema response{{"type", Kind::Choice, nullptr, {QStringLiteral("none"), QStringLiteral("http")}}};
    static const Schema blackhole{{"response", Kind::Object, &response}};
    static const Schema dns{{"network", Kind::Choice, nullptr, {QStringLiteral("tcp"), QStringLiteral("udp")}},
                            {"address", Kind::Host}, {"port", Kind::Port}};
    static const Schema *const byProtocol[] = {&vless, &vmess, &trojan, &shadowsocks, &freedom, &blackhole, &dns};
    // "trojan" is at index 2 and so gets the third table. A name listed without a table here would
    // read past the end of the array.
    const qsizetype i = kOutboundProtocols.indexOf(protocol);
    return i < 0 ? nullptr : byProtocol[i];
}

const Schema &outboundTailSchema()
{
    // Keys common to the outbounds of each protocol. protocol and settings are not listed because
    // outbound() takes them out of the object first; left in, they would be dropped as unknown.
    static const Schema mux{{"enabled", Kind::Flag}, {"concurrency", Kind::Count}};
    static const Schema proxy{{"tag", Kind::Text}};
    static const Schema s{{"tag", Kind::Text}, {"streamSettings", Kind::Object, &streamSchema()},
                          {"mux", Kind::Object, &mux}, {"proxySettings", Kind::Object, &proxy}};
    return s;
}

const Schema &routingSchema()
{
    // Matcher fields may come as one string or as a list, and value() makes a list of both. Tags
    // are copied as text, without a look at which inbounds and outbounds were kept.
    static const Schema rule{
        {"type", Kind::Choice, nullptr, {QStringLiteral("field")}},
        {"domain", Kind::Matchers}, {"domains", Kind::Matchers}, {"ip", Kind::Matchers},
        {"source", Kind::Matchers}, {"port", Kind::PortList}, {"sourcePort", Kind::PortList},
        {"network", Kind::Choice, nullptr, {QStringLiteral("tcp"), QStringLiteral("udp"), QStringLiteral("tcp,udp"),
                                            QStringLiteral("udp,tcp")}},
        {"user", Kind::Texts}, {"inboundTag", Kind::Texts},
        {"protocol", Kind::Choices, nullptr, {QStringLiteral("http"), QStringLiteral("tls"), QStringLiteral("bittorrent")}},
        {"attrs", Kind::Text}, {"outboundTag", Kind::Text}, {"balancerTag", Kind::Text},
        {"domainMatcher", Kind::Choice, nullptr, {QStringLiteral("linear"), QStringLiteral("mph")}},
    };
    static const Schema balancer{{"tag", Kind::Text}, {"selector", Kind::Texts}};
    static const Schema s{
        {"domainStrategy", Kind::Choice, nullptr,
         {QStringLiteral("AsIs"), QStringLiteral("IPIfNonMatch"), QStringLiteral("IPOnDemand")}},
        {"domainMatcher", Kind::Choice, nullptr, {QStringLiteral("linear"), QStringLiteral("mph")}},
        {"rules", Kind::Objects, &rule},
        {"balancers", Kind::Objects, &balancer},
    };
    return s;
}

const Schema &dnsSchema()
{
    // servers is missing here on purpose: its entries may be strings or objects, which no Kind
    // covers, so dns() takes it out and handles it itself.
    static const Schema s{
        {"hosts", Kind::TextMap}, {"clientIp", Kind::Host}, {"tag", Kind::Text},
        {"queryStrategy", Kind::Choice, nullptr, {QStringLiteral("UseIP"), QStringLiteral("UseIPv4"), QStringLiteral("UseIPv6")}},
        {"disableCache", Kind::Flag}, {"disableFallback", Kind::Flag}, {"disableFallbackIfMatch", Kind::Flag},
    };
    return s;
}

const Schema &dnsServerSchema()
{
    // address is handled by dnsServer(). Keys are compared exactly, so clientIP counts here and
    // clientIp in dnsSchema, not the other way round.
    static const Schema s{{"port", Kind::Port}, {"domains", Kind::Matchers}, {"expectIPs", Kind::Matchers},
                          {"skipFallback", Kind::Flag}, {"clientIP", Kind::Host}};
    return s;
}

const Schema &sniffingSchema()
{
    static const Schema s{{"enabled", Kind::Flag},
                          {"destOverride", Kind::Choices, nullptr, {QStringLiteral("http"), QStringLiteral("tls")}},
                          {"metadataOnly", Kind::Flag}};
    return s;
}

const Schema &inboundSettingsSchema(const QString &protocol)
{
    static const Schema account{{"user", Kind::Text}, {"pass", Kind::Text}};
    static const Schema socks{{"auth", Kind::Choice, nullptr, {QStringLiteral("noauth"), QStringLiteral("password")}},
                              {"accounts", Kind::Objects, &account}, {"udp", Kind::Flag}, {"userLevel", Kind::Count}};
    static const Schema http{{"timeout", Kind::Count}, {"accounts", Kind::Objects, &account},
                             {"allowTransparent", Kind::Flag}, {"userLevel", Kind::Count}};
    // Anything but "socks" gets the http table; inbound() lets only these two protocols reach this
    // call.
    return protocol == u"socks" ? socks : http;
}

// ---- values -------------------------------------------------------------------------------

bool plainText(const QString &text)
{
    // Tabs and line breaks lie below 0x20 and fail the loop. An empty text passes, and so do
    // letters outside ASCII.
    if (text.size() > kMaxText)
        return false;
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

std::optional<int> portNumber(const QJsonValue &v)
{
    if (v.isDouble()) {
        const double p = v.toDouble();
        // The range is tested before the cast, which is undefined for a double that does not fit
        // an int. 443 passes; 443.5, 0 and 70000 do not.
        if (p >= 1 && p <= 65535 && p == std::trunc(p))
            return int(p);
        return std::nullopt;
    }
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    // The pattern bounds the length so that toInt cannot overflow; the range still has to be
    // tested, as "0" and "70000" match it. "0443" gives 443.
    if (v.isString() && digits.match(v.toString()).hasMatch()) {
        const int p = v.toString().toInt();
        if (p >= 1 && p <= 65535)
            return p;
    }
    return std::nullopt;
}

bool portList(const QJsonValue &v)
{
    // A lone port is settled here. The list form is checked for its shape: "53,443,1000-2000"
    // passes, "53,,443" and "-80" do not. value() keeps the text as it was sent.
    if (portNumber(v))
        return true;
    static const QRegularExpression list(QStringLiteral("^ *[0-9]{1,5}( *- *[0-9]{1,5})?( *, *[0-9]{1,5}( *- *[0-9]{1,5})?)* *$"));
    return v.isString() && v.toString().size() <= kMaxText && list.match(v.toString()).hasMatch();
}

// A matcher naming one of the core's data files ("ext:FILE:TAG") would make
// it open a file of the caller's choice; the shipped geosite/geoip sets are fine.
bool namesFile(const QString &matcher)
{
    // Only the start is examined and case is ignored: "EXT:a:b" counts as a file, "geosite:cn" and
    // "domain:ext.example" do not.
    return matcher.startsWith(QStringLiteral("ext:"), Qt::CaseInsensitive)
           || matcher.startsWith(QStringLiteral("ext-"), Qt::CaseInsensitive)
           || matcher.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive);
}

// The state of one pass over one configuration. notes gathers what was dropped or moved and does
// not stop the work; a non-empty error makes the whole result void. Methods return Undefined for a
// value that must not be copied, and their callers test for it before they insert. Use a new
// Builder for each configuration, since nothing resets the two fields.
class Builder {
public:
    QStringList notes;
    QString error;

    bool failed() const { return !error.isEmpty(); }

    void refuse(const QString &path, const QString &why)
    {
        // The first refusal is kept, so a later one, met while the callers unwind, cannot replace
        // the field that is reported.
        if (error.isEmpty())
            error = QStringLiteral("config field %1 %2").arg(path, why);
    }

    void drop(const QString &path, const QString &why = QStringLiteral("is not used by the engine"))
    {
        // Notes carry the path and a reason but not the value, which may be a credential.
        notes.append(QStringLiteral("config field %1 dropped: %2").arg(path, why));
    }

    // The list ("inbounds") and the older single form ("inbound") alike.
    template <typename Build>
    QJsonArray section(const QJsonObject &root, const QString &single, const QString &list, Build build)
    {
        // The single form goes first and shares the numbering: with an "inbound" and one entry in
        // "inbounds", the paths are inbounds[0] and inbounds[1]. The order matters later, as the
        // first kept inbound supplies readyPort.
        QJsonArray received;
        if (root.contains(single))
            received.append(root.value(single));
        for (const QJsonValue &v : root.value(list).toArray())
            received.append(v);
        QJsonArray out;
        for (qsizetype i = 0; i < received.size() && !failed(); ++i) {
            const QJsonValue built = build(received.at(i), QStringLiteral("%1[%2]").arg(list).arg(i));
            // An Undefined appended to a QJsonArray would be stored as null, which the core would
            // then see as an entry.
            if (!built.isUndefined())
                out.append(built);
        }
        return out;
    }

    QJsonObject object(const QJsonObject &in, const Schema &schema, const QString &path)
    {
        QJsonObject out;
        // Goes through the received keys and not through the schema, so that unknown ones get a
        // note. Keys that are missing are not reported: no schema can make a field required.
        for (auto it = in.begin(); it != in.end() && !failed(); ++it) {
            const QString key = it.key();
            const QString at = path.isEmpty() ? key : path + u'.' + key;
            const Field *field = nullptr;
            for (const Field &f : schema) {
                if (key == QLatin1String(f.key)) {
                    field = &f;
                    break;
                }
            }
            if (!field) {
                drop(at);
                continue;
            }
            const QJsonValue v = value(*it, *field, at);
            // A nested object that lost all its fields comes back as {} and is still inserted, so
            // the key itself stays.
            if (!v.isUndefined())
                out.insert(key, v);
        }
        return out;
    }

    // Undefined: dropped (with a note) or refused (error set).
    QJsonValue value(const QJsonValue &v, const Field &f, const QString &at)
    {
        // Notes the drop and yields Undefined in one expression, typed as QJsonValue so that it
        // fits the other branch of the conditionals below.
        const auto wrongType = [&] {
            drop(at, QStringLiteral("unexpected value"));
            return QJsonValue(QJsonValue::Undefined);
        };
        switch (f.kind) {
        case Kind::Refused:
            refuse(at, QStringLiteral("names a file or a local socket; the engine does not pass such fields to the core"));
            return QJsonValue::Undefined;
        case Kind::Text:
            return v.isString() && plainText(v.toString()) ? v : wrongType();
        case Kind::Host:
            if (!v.isString() || !isHostOrAddress(v.toString())) {
                refuse(at, QStringLiteral("is neither a host name nor an IPv4 or IPv6 address"));
                return QJsonValue::Undefined;
            }
            return v;
        case Kind::Flag:
            return v.isBool() ? v : wrongType();
        case Kind::Count:
            // The value stays in the form it came in, number or text. The text form has at most 12
            // digits, so its largest value, 999999999999, is just below the numeric limit of 1e12.
            // -1 and 1e13 are dropped.
            if (v.isDouble() && v.toDouble() >= 0 && v.toDouble() <= 1e12 && std::isfinite(v.toDouble()))
                return v;
            return v.isString() && QRegularExpression(QStringLiteral("^[0-9]{1,12}$")).match(v.toString()).hasMatch()
                       ? v : wrongType();
        case Kind::Port:
            // The parsed number is returned, not v, so "443" becomes 443 in the result.
            if (const auto p = portNumber(v))
                return *p;
            refuse(at, QStringLiteral("is not a port (1-65535)"));
            return QJsonValue::Undefined;
        case Kind::PortList:
            return portList(v) ? v : wrongType();
        case Kind::Texts:
        case Kind::Choices:
        case Kind::Matchers: {
            // Only matchers may be a lone string, which is wrapped: "geosite:cn" becomes
            // ["geosite:cn"]. For Texts and Choices a lone string is dropped.
            if (!v.isArray() && !(f.kind == Kind::Matchers && v.isString()))
                return wrongType();
            const QJsonArray in = v.isArray() ? v.toArray() : QJsonArray{v};
            if (in.size() > kMaxList)
                return wrongType();
            QJsonArray out;
            // One bad item drops the whole list, not just itself; a matcher that names a file goes
            // further and refuses the configuration.
            for (const QJsonValue &item : in) {
                if (!item.isString() || !plainText(item.toString()))
                    return wrongType();
                // Unlike Choice, which refuses, an unlisted text here only costs the field.
                if (f.kind == Kind::Choices && !f.choices.contains(item.toString()))
                    return wrongType();
                if (f.kind == Kind::Matchers && namesFile(item.toString())) {
                    refuse(at, QStringLiteral("names a data file (\"ext:\"); only the built-in geosite: and geoip: sets are allowed"));
                    return QJsonValue::Undefined;
                }
                out.append(item);
            }
            return out;
        }
        case Kind::TextMap: {
            if (!v.isObject())
                return wrongType();
            QJsonObject out;
            const QJsonObject in = v.toObject();
            for (auto it = in.begin(); it != in.end(); ++it) {
                // The dns "hosts" object uses this kind too, and its keys can be matchers, so keys
                // are tested as well as values. A bad key drops the whole map.
                if (!plainText(it.key()) || namesFile(it.key()))
                    return wrongType();
                if (it->isString() && plainText(it->toString())) {
                    out.insert(it.key(), *it);
                    continue;
                }
                // Whatever is not a plain text is tried as a list, through a temporary Texts
                // field; messages take their path from the third argument. {"Host": ["a", "b"]} is
                // kept this way. A failure drops the whole map, with a note that names the inner
                // key.
                const QJsonValue list = value(*it, Field{f.key, Kind::Texts}, at + u'.' + it.key());
                if (list.isUndefined())
                    return QJsonValue::Undefined;
                out.insert(it.key(), list);
            }
            return out;
        }
        case Kind::Object:
            // The recursion follows the schema, and no schema contains itself, so the tables bound
            // its depth and not the input.
            return v.isObject() ? QJsonValue(object(v.toObject(), *f.schema, at)) : wrongType();
        case Kind::Objects: {
            if (!v.isArray() || v.toArray().size() > kMaxList)
                return wrongType();
            QJsonArray out;
            const QJsonArray in = v.toArray();
            // Entries that are not objects are skipped, but paths keep the received index: in a
            // list of object, number, object the last is reported as [2], though it is second in
            // the result.
            for (qsizetype i = 0; i < in.size() && !failed(); ++i) {
                const QString item = QStringLiteral("%1[%2]").arg(at).arg(i);
                if (in.at(i).isObject())
                    out.append(object(in.at(i).toObject(), *f.schema, item));
                else
                    drop(item, QStringLiteral("unexpected value"));
            }
            return out;
        }
        case Kind::Choice:
            if (v.isString() && f.choices.contains(v.toString()))
                return v;
            // Reached when the text is not among the choices. These two names get their own
            // message; without this test they would be refused with the general one below.
            if (v.isString() && (v.toString() == u"domainsocket" || v.toString() == u"ds")) {
                refuse(at, QStringLiteral("names a local socket; the engine does not pass such fields to the core"));
                return QJsonValue::Undefined;
            }
            refuse(at, QStringLiteral("has a value the engine does not support"));
            return QJsonValue::Undefined;
        case Kind::Numbers:
            return numbers(v, at);
        }
        return QJsonValue::Undefined;
    }

    QJsonValue numbers(const QJsonValue &v, const QString &at)
    {
        // Only the leaves are checked, whatever the keys are called. With "handshake": 4 and "x":
        // "a" in policy level 0, handshake stays and policy.levels.0.x is noted. Texts, lists and
        // nulls are dropped; an object left empty is kept.
        if (v.isBool() || (v.isDouble() && std::isfinite(v.toDouble())))
            return v;
        if (!v.isObject()) {
            drop(at, QStringLiteral("unexpected value"));
            return QJsonValue::Undefined;
        }
        QJsonObject out;
        const QJsonObject in = v.toObject();
        for (auto it = in.begin(); it != in.end(); ++it) {
            const QJsonValue kept = numbers(*it, at + u'.' + it.key());
            if (!kept.isUndefined())
                out.insert(it.key(), kept);
        }
        return out;
    }

    QJsonValue outbound(const QJsonValue &v, const QString &at)
    {
        if (!v.isObject()) {
            drop(at, QStringLiteral("unexpected value"));
            return QJsonValue::Undefined;
        }
        QJsonObject in = v.toObject();
        const QString protocol = in.value(QStringLiteral("protocol")).toString();
        // The protocol decides which settings are allowed, so it is read before anything else. A
        // missing or non-text protocol finds no schema and is refused as well.
        const Schema *settingsSchema = outboundSettingsSchema(protocol);
        if (!settingsSchema) {
            refuse(at + QStringLiteral(".protocol"), QStringLiteral("is not one of %1").arg(kOutboundProtocols.join(u", ")));
            return QJsonValue::Undefined;
        }
        // protocol and settings leave the copy before it meets outboundTailSchema, which would
        // drop both with a note. They are put back at the end.
        in.remove(QStringLiteral("protocol"));
        QJsonObject settings;
        if (in.contains(QStringLiteral("settings"))) {
            const QJsonValue s = in.take(QStringLiteral("settings"));
            if (s.isObject())
                settings = object(s.toObject(), *settingsSchema, at + QStringLiteral(".settings"));
            else
                drop(at + QStringLiteral(".settings"), QStringLiteral("unexpected value"));
        }
        QJsonObject out = object(in, outboundTailSchema(), at);
        out.insert(QStringLiteral("protocol"), protocol);
        // Written even when no settings came in or they were dropped, then as an empty object.
        out.insert(QStringLiteral("settings"), settings);
        return out;
    }

    // Only local proxies the applications of this machine use: rebuilt on
    // loopback from their plain settings so routing rules naming their tags
    // keep working.
    QJsonValue inbound(const QJsonValue &v, const QString &at)
    {
        // toObject() gives an empty object for any other type, so the fields can be read before v
        // is tested; such a value ends in the first drop below.
        const QJsonObject in = v.toObject();
        const QString protocol = in.value(QStringLiteral("protocol")).toString();
        const QString tag = in.value(QStringLiteral("tag")).toString();
        if (!v.isObject() || (protocol != u"socks" && protocol != u"http")) {
            drop(at, QStringLiteral("only socks and http inbounds are kept"));
            return QJsonValue::Undefined;
        }
        // A missing tag passes here and is left out further down. prepareCaptureConfig removes
        // inbounds with the reserved tag, so one kept here would vanish later without a note.
        if (tag == kTproxyTag || !plainText(tag)) {
            drop(at, QStringLiteral("its tag is reserved"));
            return QJsonValue::Undefined;
        }
        // A range such as "1000-2000" is no single port and gives nothing. That drops the inbound
        // only, while a bad server port refuses the configuration.
        const auto port = portNumber(in.value(QStringLiteral("port")));
        if (!port) {
            drop(at, QStringLiteral("no single port to listen on"));
            return QJsonValue::Undefined;
        }
        const QJsonValue listen = in.value(QStringLiteral("listen"));
        if (!listen.isUndefined() && !isLoopback(listen.toString())) {
            // The received text is quoted only when it has the form of a host or an address; other
            // text gets a fixed wording.
            const QString where = listen.toString().isEmpty() ? QStringLiteral("every address")
                                                              : (isHostOrAddress(listen.toString()) ? listen.toString()
                                                                                                    : QStringLiteral("another address"));
            notes.append(QStringLiteral("inbound \"%1\" would listen on %2; moved to 127.0.0.1").arg(tag.left(64), where.left(64)));
        }
        // Starts from an empty object instead of a copy, so fields not handled below, such as
        // stream settings, are left behind.
        QJsonObject out{{QStringLiteral("protocol"), protocol},
                        {QStringLiteral("listen"), QStringLiteral("127.0.0.1")},
                        {QStringLiteral("port"), *port}};
        if (!tag.isEmpty())
            out.insert(QStringLiteral("tag"), tag);
        QJsonObject settings;
        const QJsonValue s = in.value(QStringLiteral("settings"));
        if (s.isObject()) {
            QJsonObject plain = s.toObject();
            // The address the core tells socks clients to send UDP to: loopback, like the inbound.
            plain.remove(QStringLiteral("ip"));
            settings = object(plain, inboundSettingsSchema(protocol), at + QStringLiteral(".settings"));
        }
        // Tested on the filtered settings, where udp can only be a real boolean. The client's ip
        // was taken out before the filter, so it causes no note, and loopback takes its place.
        if (protocol == u"socks" && settings.value(QStringLiteral("udp")).toBool())
            settings.insert(QStringLiteral("ip"), QStringLiteral("127.0.0.1"));
        out.insert(QStringLiteral("settings"), settings);
        if (in.value(QStringLiteral("sniffing")).isObject())
            out.insert(QStringLiteral("sniffing"),
                       object(in.value(QStringLiteral("sniffing")).toObject(), sniffingSchema(), at + QStringLiteral(".sniffing")));
        return out;
    }

    // "8.8.8.8", "localhost", "fakedns", a host name, or "scheme://host[:port][/path]".
    bool dnsAddress(const QString &text)
    {
        // Plain forms are settled first, so the pattern below only has to deal with a scheme.
        if (text == u"localhost" || text == u"fakedns" || isHostOrAddress(text))
            return true;
        static const QRegularExpression url(
            QStringLiteral("^(https|https\\+local|tcp|tcp\\+local|quic|quic\\+local|udp)://(\\[[0-9A-Fa-f:.]+\\]|[^/:\\[\\]]+)(:[0-9]{1,5})?(/[\\x21-\\x7e]*)?$"));
        const auto m = url.match(text);
        if (!m.hasMatch())
            return false;
        QString host = m.captured(2);
        if (host.startsWith(u'['))
            host = host.mid(1, host.size() - 2);
        return isHostOrAddress(host);
    }

    QJsonValue dnsServer(const QJsonValue &v, const QString &at)
    {
        // A bad address refuses the configuration in both the text and the object form; an entry
        // of another type is only dropped.
        if (v.isString()) {
            if (dnsAddress(v.toString()))
                return v;
            refuse(at, QStringLiteral("is not a DNS server address"));
            return QJsonValue::Undefined;
        }
        if (!v.isObject()) {
            drop(at, QStringLiteral("unexpected value"));
            return QJsonValue::Undefined;
        }
        QJsonObject in = v.toObject();
        // Taken out before object() runs, since dnsServerSchema does not list it, and put back
        // once the other fields are filtered.
        const QJsonValue address = in.take(QStringLiteral("address"));
        if (!address.isString() || !dnsAddress(address.toString())) {
            refuse(at + QStringLiteral(".address"), QStringLiteral("is not a DNS server address"));
            return QJsonValue::Undefined;
        }
        QJsonObject out = object(in, dnsServerSchema(), at);
        out.insert(QStringLiteral("address"), address);
        return out;
    }

    QJsonValue dns(const QJsonValue &v)
    {
        if (!v.isObject()) {
            drop(QStringLiteral("dns"), QStringLiteral("unexpected value"));
            return QJsonValue::Undefined;
        }
        QJsonObject in = v.toObject();
        const QJsonValue servers = in.take(QStringLiteral("servers"));
        QJsonObject out = object(in, dnsSchema(), QStringLiteral("dns"));
        if (servers.isArray()) {
            QJsonArray list;
            const QJsonArray items = servers.toArray();
            // Paths use the received index, so a note or an error points at the client's own entry
            // even after others were dropped.
            for (qsizetype i = 0; i < items.size() && i < kMaxList && !failed(); ++i) {
                const QJsonValue s = dnsServer(items.at(i), QStringLiteral("dns.servers[%1]").arg(i));
                if (!s.isUndefined())
                    list.append(s);
            }
            out.insert(QStringLiteral("servers"), list);
        }
        return out;
    }

    static bool isLoopback(QString listen)
    {
        if (listen == u"localhost")
            return true;
        if (listen.startsWith(u'[') && listen.endsWith(u']'))
            listen = listen.mid(1, listen.size() - 2);
        QHostAddress address;
        // setAddress parses and does no lookup, so a host name other than "localhost" is not
        // loopback, whatever it may resolve to.
        return isHostOrAddress(listen) && address.setAddress(listen) && address.isLoopback();
    }
};

// Keys whose values are credentials in these configurations.
const QStringList kSecretKeys = {
    QStringLiteral("id"), QStringLiteral("password"), QStringLiteral("pass"), QStringLiteral("psk"),
    QStringLiteral("secret"), QStringLiteral("key"), QStringLiteral("privateKey"),
    QStringLiteral("preSharedKey"), QStringLiteral("token"), QStringLiteral("shortId"),
    QStringLiteral("user"), QStringLiteral("seed"),
};

// Walks the whole tree and goes by key name wherever it occurs. A text in a list has no key of its
// own and is passed over, and a value found twice is listed twice. A "password" of 8 characters is
// taken, one of 5 is not.
void collectSecrets(const QJsonValue &value, QStringList *out)
{
    if (value.isObject()) {
        const QJsonObject obj = value.toObject();
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            // Short values ("none", "noauth") would blank out ordinary words.
            if (kSecretKeys.contains(it.key()) && it->isString() && it->toString().size() >= 6)
                out->append(it->toString());
            else
                collectSecrets(*it, out);
        }
    } else if (value.isArray()) {
        for (const QJsonValue &v : value.toArray())
            collectSecrets(v, out);
    }
}

} // namespace

bool isHostOrAddress(const QString &written)
{
    // 253 is the longest name DNS allows; brackets and a trailing dot count towards it here.
    if (written.isEmpty() || written.size() > 253)
        return false;
    // "[2001:db8::1]" is how some configurations write an IPv6 address.
    const bool bracketed = written.startsWith(u'[') && written.endsWith(u']');
    const QString text = bracketed ? written.mid(1, written.size() - 2) : written;
    static const QRegularExpression literal(QStringLiteral("^[0-9A-Fa-f:.]+$"));
    // The shape picks one of three tests: brackets or a colon mean IPv6, digits and dots alone
    // mean IPv4, the rest must be a name. The colon is needed because "dead.beef" is all hex
    // digits and dots and yet a host name.
    if (bracketed || (literal.match(text).hasMatch() && text.contains(u':'))) {
        if (!literal.match(text).hasMatch())
            return false;
        QHostAddress address;
        // An IPv4 address in brackets parses but fails the protocol test. "%" is not in the
        // pattern, so an address with a zone such as "%eth0" has already been turned down.
        return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol
               && address.scopeId().isEmpty();
    }
    // Dotted digits are an IPv4 address or nothing: "1.2.3" or "999.1.1.1" is no host name.
    static const QRegularExpression dotted(QStringLiteral("^[0-9.]+$"));
    if (dotted.match(text).hasMatch()) {
        QHostAddress address;
        // Three dots are required before parsing, so a shortened form such as "127.1" fails
        // whatever setAddress makes of it.
        return text.count(u'.') == 3 && address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol;
    }
    // A label has at most 1 + 61 + 1 = 63 characters and neither begins nor ends with a hyphen.
    // Underscores and one trailing dot are accepted.
    static const QRegularExpression name(
        QStringLiteral("^[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?(\\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?)*\\.?$"));
    return name.match(text).hasMatch();
}

bool buildCoreConfig(const QByteArray &text, BuiltCore *out, QString *error)
{
    // out is assigned only after the last check, so each failing return leaves it unchanged and
    // sets error.
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("config is not valid JSON (%1 at offset %2)")
                     .arg(parseError.errorString()).arg(parseError.offset);
        return false;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("config must be a JSON object");
        return false;
    }
    const QJsonObject root = doc.object();
    Builder b;
    // The engine's own log: errors only, no access log (it would record
    // every site visited), nothing written to a file.
    QJsonObject config{{QStringLiteral("log"), QJsonObject{{QStringLiteral("loglevel"), QStringLiteral("warning")},
                                                            {QStringLiteral("access"), QStringLiteral("none")}}}};

    // These two go before the other sections, so their refusals are the ones reported first. If an
    // inbound is refused, the loop over the outbounds does not start.
    const QJsonArray inbounds = b.section(root, QStringLiteral("inbound"), QStringLiteral("inbounds"),
                                          [&b](const QJsonValue &v, const QString &at) { return b.inbound(v, at); });
    const QJsonArray outbounds = b.section(root, QStringLiteral("outbound"), QStringLiteral("outbounds"),
                                           [&b](const QJsonValue &v, const QString &at) { return b.outbound(v, at); });

    // Goes over the received keys so that a section nobody handles still gets a note.
    for (auto it = root.begin(); it != root.end() && !b.failed(); ++it) {
        const QString key = it.key();
        if (key == u"inbounds" || key == u"inbound" || key == u"outbounds" || key == u"outbound")
            continue;
        // A routing value that is not an object fails this test and reaches the last branch, where
        // it is dropped like an unknown key.
        if (key == u"routing" && it->isObject()) {
            config.insert(key, b.object(it->toObject(), routingSchema(), key));
        } else if (key == u"dns") {
            const QJsonValue dns = b.dns(*it);
            if (!dns.isUndefined())
                config.insert(key, dns);
        } else if (key == u"policy") {
            // Timeouts and buffer sizes only.
            const QJsonValue policy = b.numbers(*it, key);
            // numbers() hands back a bare number or flag as it is, so "policy": 5 gets this far
            // and has to be kept out.
            if (policy.isObject())
                config.insert(key, policy);
        } else if (key == u"log") {
            b.drop(key, QStringLiteral("the engine writes its own"));
        } else {
            // The key is the client's text and may be long, so the note takes its first 64
            // characters.
            b.drop(key.left(64));
        }
    }
    if (b.failed()) {
        *error = b.error;
        return false;
    }
    config.insert(QStringLiteral("inbounds"), inbounds);
    config.insert(QStringLiteral("outbounds"), outbounds);

    // Only inbounds must be present at this point. An empty outbounds list is passed on, and
    // prepareCaptureConfig turns it down.
    if (inbounds.isEmpty()) {
        *error = QStringLiteral("config has no socks or http inbound with a port to accept connections on");
        return false;
    }
    *out = BuiltCore();
    out->config = config;
    out->readyHost = QStringLiteral("127.0.0.1");
    // The port came from portNumber, so it fits quint16. With kept inbounds on 1080 and 8080, in
    // that order, this is 1080.
    out->readyPort = quint16(inbounds.first().toObject().value(QStringLiteral("port")).toInt());
    out->notes = b.notes;
    collectSecrets(config, &out->secrets);
    return true;
}

} // namespace corvane::engine
