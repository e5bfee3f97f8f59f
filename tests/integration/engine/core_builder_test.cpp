// What the engine makes of a received core configuration: the parts a client
// tunnel needs survive, everything that could open the machine is dropped or
// refused with the field named.

#include "core_builder.h"
#include "core_config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace corvane::engine;

namespace {

// What the development service's "/config" sends, after the client's own
// clean-up, with a domain rule and the kill switch's catch-all.
QJsonObject serviceConfig()
{
    // The same sniffing object goes into both inbounds, and keepsWhatATunnelNeeds expects it back
    // unchanged in each.
    const QJsonObject sniffing{{"enabled", true}, {"destOverride", QJsonArray{"http", "tls"}}};
    // The table rows below address this object by position: inbounds 0 and 1 are socks and http,
    // outbounds 0, 1 and 2 are proxy, direct and block. Reordering them would make a patch land on
    // another entry and the expected field names no longer fit.
    return QJsonObject{
        {"log", QJsonObject{{"loglevel", "warning"}}},
        {"inbounds", QJsonArray{
            QJsonObject{{"tag", "socks-in"}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", 10808},
                        {"settings", QJsonObject{{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}},
                        {"sniffing", sniffing}},
            QJsonObject{{"tag", "http-in"}, {"protocol", "http"}, {"listen", "127.0.0.1"}, {"port", 10809},
                        {"settings", QJsonObject{{"timeout", 300}}}, {"sniffing", sniffing}}}},
        {"outbounds", QJsonArray{
            QJsonObject{{"tag", "proxy"}, {"protocol", "vless"},
                        {"settings", QJsonObject{{"vnext", QJsonArray{QJsonObject{
                            {"address", "de1.corvane.example"}, {"port", 443},
                            {"users", QJsonArray{QJsonObject{{"id", "6c1b0e1a-7d43-4b8e-9d59-4f1f7f7e2a11"},
                                                             {"encryption", "none"}, {"level", 0}}}}}}}}},
                        {"streamSettings", QJsonObject{{"network", "tcp"}, {"security", "none"}}}},
            QJsonObject{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", QJsonObject{}}},
            QJsonObject{{"tag", "block"}, {"protocol", "blackhole"}, {"settings", QJsonObject{}}}}},
        {"routing", QJsonObject{{"domainStrategy", "AsIs"},
                                {"rules", QJsonArray{
                                    QJsonObject{{"type", "field"}, {"domain", QJsonArray{"domain:example.org", "geosite:private"}},
                                                {"outboundTag", "direct"}},
                                    QJsonObject{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}}}}}},
    };
}

// The builder takes bytes, so each case passes through its JSON parser. A QJsonObject holds a key
// once, so input with duplicate keys cannot be made this way.
QByteArray text(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Sets the value at a path of keys and indices ("outbounds", 0, "settings", …).
QJsonValue patched(const QJsonValue &at, const QVariantList &path, const QJsonValue &v)
{
    // At the end of the path the new value replaces the old one whole and nothing is merged:
    // with({"log"}, …) leaves none of the fixture's log fields.
    if (path.isEmpty())
        return v;
    const QVariantList rest = path.mid(1);
    // The type of the step, not of the value found there, decides between array and object. A
    // value of another type converts to an empty container, so absent levels come into being:
    // "tlsSettings", "certificates", 0, "certificateFile" works although the fixture has no
    // tlsSettings.
    if (path.first().typeId() == QMetaType::Int) {
        QJsonArray a = at.toArray();
        const int i = path.first().toInt();
        // Pads until index i exists. Index 2 on the fixture's two inbounds appends one empty
        // object, which the next line then fills, so a row can add an entry as well as change one.
        while (a.size() <= i)
            a.append(QJsonObject{});
        a[i] = patched(a.at(i), rest, v);
        return a;
    }
    QJsonObject o = at.toObject();
    const QString key = path.first().toString();
    // Qt's JSON types are values, so the object here is a copy. The changed child must be put back
    // at each level on the way up or the patch would be lost.
    o.insert(key, patched(o.value(key), rest, v));
    return o;
}

// Each call patches a new fixture, so a table row differs from an accepted configuration in one
// place only, and a note or refusal can be traced to it. The path has to start with a key, because
// the root is an object.
QJsonObject with(const QVariantList &path, const QJsonValue &v)
{
    return patched(serviceConfig(), path, v).toObject();
}

// Every key anywhere in the tree, with every text value.
void walk(const QJsonValue &v, QStringList *keys, QStringList *texts)
{
    // Appends to the caller's lists without clearing them. A key is recorded even when its value
    // is an empty object, and array elements add no key of their own.
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            keys->append(it.key());
            walk(*it, keys, texts);
        }
    } else if (v.isArray()) {
        for (const QJsonValue &x : v.toArray())
            walk(x, keys, texts);
    } else if (v.isString()) {
        texts->append(v.toString());
    }
}

} // namespace

// Survival is checked by comparing JSON, removal and refusal by tables that patch one place of the
// fixture per row. QtTest fills a table from the slot ending in _data, then runs the slot of the
// same name once for each row.
class CoreBuilderTest : public QObject {
    Q_OBJECT

private slots:
    // Compares the whole result with the fixture, so a field that is lost, added or altered
    // anywhere fails the test, not just the ones a tunnel is known to need.
    void keepsWhatATunnelNeeds()
    {
        BuiltCore built;
        QString error;
        QVERIFY2(buildCoreConfig(text(serviceConfig()), &built, &error), qPrintable(error));
        QJsonObject expected = serviceConfig();
        // The engine's own log; the socks inbound tells UDP clients loopback.
        expected.insert("log", QJsonObject{{"loglevel", "warning"}, {"access", "none"}});
        QCOMPARE(built.config, expected);
        QCOMPARE(built.readyHost, QString("127.0.0.1"));
        // The ready address is that of the socks inbound, first in the list, and not the http one
        // on 10809.
        QCOMPARE(built.readyPort, quint16(10808));
        // An exact list: the user's id counts as a secret, while the server's name and the tags do
        // not.
        QCOMPARE(built.secrets, QStringList{"6c1b0e1a-7d43-4b8e-9d59-4f1f7f7e2a11"});
        // Also exact, so a new note about any ordinary field of the fixture would fail here. The
        // log is noted even though it holds nothing but a level.
        QCOMPARE(built.notes, QStringList{"config field log dropped: the engine writes its own"});

        // And so does parseCoreConfig, which the server calls.
        CoreConfig core;
        // The text is parsed again before comparing, so spacing and key order in the output do not
        // matter.
        QVERIFY(parseCoreConfig(text(serviceConfig()), &core, &error));
        QCOMPARE(QJsonDocument::fromJson(core.text).object(), expected);
    }

    void keepsOtherProtocolsAndTransports()
    {
        // A certificate given inline is accepted, unlike the file names refused further down. Its
        // text is just the start of a PEM header, so the builder has to pass it on without reading
        // it as a certificate.
        const QJsonObject tls{{"serverName", "cdn.example"}, {"alpn", QJsonArray{"h2"}},
                              {"certificates", QJsonArray{QJsonObject{{"usage", "verify"},
                                                                      {"certificate", QJsonArray{"-----BEGIN"}}}}}};
        // The entries also vary the spelling: a bare and a bracketed IPv6 address, a port as text
        // and as a number, outbounds without a tag, and a dns outbound without settings. All of
        // these must be accepted.
        const QJsonArray outbounds{
            QJsonObject{{"protocol", "vmess"}, {"tag", "a"},
                        {"settings", QJsonObject{{"vnext", QJsonArray{QJsonObject{{"address", "2001:db8::7"}, {"port", "8443"},
                            {"users", QJsonArray{QJsonObject{{"id", "u-1-2-3-4"}, {"alterId", 0}}}}}}}}},
                        {"streamSettings", QJsonObject{{"network", "ws"}, {"security", "tls"}, {"tlsSettings", tls},
                                                       {"wsSettings", QJsonObject{{"path", "/ray"}, {"headers", QJsonObject{{"Host", "cdn.example"}}}}}}},
                        {"mux", QJsonObject{{"enabled", true}, {"concurrency", 8}}}},
            QJsonObject{{"protocol", "trojan"}, {"settings", QJsonObject{{"servers", QJsonArray{QJsonObject{{"address", "198.51.100.4"}, {"port", 443}, {"password", "secret-pass"}}}}}},
                        {"streamSettings", QJsonObject{{"network", "grpc"}, {"security", "xtls"}, {"grpcSettings", QJsonObject{{"serviceName", "tun"}}}}}},
            QJsonObject{{"protocol", "shadowsocks"}, {"settings", QJsonObject{{"servers", QJsonArray{QJsonObject{{"address", "[2001:db8::5]"}, {"port", 8388}, {"method", "chacha20-ietf-poly1305"}, {"password", "ss-secret"}}}}}},
                        {"streamSettings", QJsonObject{{"network", "kcp"}, {"kcpSettings", QJsonObject{{"mtu", 1350}, {"header", QJsonObject{{"type", "wechat-video"}}}}}}}},
            QJsonObject{{"protocol", "dns"}, {"tag", "dns-out"}},
        };
        // The fixture's routing rules stay and still name the tags "direct" and "proxy", which the
        // new list does not have. The build must succeed all the same.
        QJsonObject config = with({"outbounds"}, outbounds);
        // The accepted forms of a DNS server: an address, an https URL, localhost, and an object
        // with its own domains. A file URL in the same place is refused in a later table.
        config.insert("dns", QJsonObject{{"servers", QJsonArray{"1.1.1.1", "https://dns.example/dns-query", "localhost",
                                                                QJsonObject{{"address", "8.8.8.8"}, {"port", 53}, {"domains", QJsonArray{"geosite:google"}}}}}});
        config.insert("policy", QJsonObject{{"levels", QJsonObject{{"0", QJsonObject{{"handshake", 4}, {"connIdle", 300}}}}}});
        BuiltCore built;
        QString error;
        QVERIFY2(buildCoreConfig(text(config), &built, &error), qPrintable(error));
        // No outbound may be dropped. The first one's transport is then compared whole, with its
        // TLS, websocket path and headers.
        QCOMPARE(built.config.value("outbounds").toArray().size(), outbounds.size());
        QCOMPARE(built.config.value("outbounds").toArray().at(0).toObject().value("streamSettings"),
                 outbounds.at(0).toObject().value("streamSettings"));
        QCOMPARE(built.config.value("dns"), config.value("dns"));
        QCOMPARE(built.config.value("policy"), config.value("policy"));
        // Asks only that both passwords are present, so neither the order of the list nor the
        // vmess id matters here.
        QVERIFY(built.secrets.contains("secret-pass") && built.secrets.contains("ss-secret"));
    }

    // Dropped, each with a line for the log; the rest still connects.
    void dropsWhatIsNotTheCallers_data()
    {
        QTest::addColumn<QJsonObject>("config");
        // A piece of text that must occur somewhere in the joined notes; it need not be a whole
        // note.
        QTest::addColumn<QString>("note");
        // This log has no level, yet the slot expects "warning" as in every other row, so the
        // level must come from the engine and not from the input.
        QTest::newRow("log to files") << with({"log"}, QJsonObject{{"error", "/etc/cron.d/x"}, {"access", "/root/a"}}) << "log";
        QTest::newRow("api") << with({"api"}, QJsonObject{{"tag", "api"}, {"services", QJsonArray{"HandlerService"}}}) << "api";
        QTest::newRow("stats") << with({"stats"}, QJsonObject{}) << "stats";
        QTest::newRow("reverse") << with({"reverse"}, QJsonObject{{"bridges", QJsonArray{}}}) << "reverse";
        // As a top-level section this is dropped and the tunnel still builds. The same dsSettings
        // inside an outbound's streamSettings is refused in the next table.
        QTest::newRow("transport") << with({"transport"}, QJsonObject{{"dsSettings", QJsonObject{{"path", "/run/dbus/system_bus_socket"}}}}) << "transport";
        QTest::newRow("inbound detour") << with({"inboundDetour"}, QJsonArray{QJsonObject{{"protocol", "socks"}, {"listen", "0.0.0.0"}, {"port", 1080}}})
                                        << "inboundDetour";
        QTest::newRow("outbound detour") << with({"outboundDetour"}, QJsonArray{QJsonObject{{"protocol", "freedom"}}}) << "outboundDetour";
        QTest::newRow("unknown section") << with({"observatory"}, QJsonObject{}) << "observatory";
        // Index 2 is one past the fixture's inbounds, so this adds a third. The note has to give
        // the position in the received list.
        QTest::newRow("dokodemo inbound") << with({"inbounds", 2}, QJsonObject{{"protocol", "dokodemo-door"}, {"port", 2222},
                                                                             {"settings", QJsonObject{{"address", "127.0.0.1"}, {"port", 22}}}})
                                          << "inbounds[2] dropped";
        // The protocol and port would be acceptable; the tag is what counts, because
        // prepareCaptureConfig uses it for its own transparent inbound.
        QTest::newRow("reserved tag") << with({"inbounds", 2}, QJsonObject{{"protocol", "socks"}, {"tag", "tproxy-in"}, {"port", 3333}})
                                      << "reserved";
        QTest::newRow("freedom redirect") << with({"outbounds", 1, "settings", "redirect"}, "127.0.0.1:22") << "redirect";
        // Marks belong to the engine: capture puts its own on every outbound, and the kill switch
        // accepts traffic marked 255. The note is checked for the mark, the key search in the slot
        // for both options.
        QTest::newRow("socket mark") << with({"outbounds", 0, "streamSettings", "sockopt"}, QJsonObject{{"mark", 255}, {"tproxy", "tproxy"}})
                                     << "sockopt.mark";
        QTest::newRow("send through") << with({"outbounds", 0, "sendThrough"}, "192.0.2.1") << "sendThrough";
        // Here the inbound is kept and only its address changes, so local programs can still use
        // it.
        QTest::newRow("inbound everywhere") << with({"inbounds", 0, "listen"}, "0.0.0.0") << "moved to 127.0.0.1";
    }
    void dropsWhatIsNotTheCallers()
    {
        QFETCH(QJsonObject, config);
        QFETCH(QString, note);
        BuiltCore built;
        QString error;
        QVERIFY2(buildCoreConfig(text(config), &built, &error), qPrintable(error));
        QVERIFY2(built.notes.join('\n').contains(note), qPrintable(built.notes.join('\n')));
        QCOMPARE(built.config.value("log").toObject(), (QJsonObject{{"loglevel", "warning"}, {"access", "none"}}));
        QStringList keys, texts;
        walk(built.config, &keys, &texts);
        // Every row is checked against the full list of keys, whichever one it patched. Names must
        // match exactly and values do not count, so a tag with the value "api" would not fail
        // this.
        for (const QString &k : {"api", "stats", "reverse", "transport", "inboundDetour", "outboundDetour", "redirect",
                                 "mark", "tproxy", "sendThrough", "error", "observatory"})
            QVERIFY2(!keys.contains(k), qPrintable(k));
        // Holds for each inbound left in the result, the fixture's own two included: loopback
        // only, and socks or http only.
        for (const QJsonValue &in : built.config.value("inbounds").toArray()) {
            QCOMPARE(in.toObject().value("listen").toString(), QString("127.0.0.1"));
            QVERIFY(QStringList({"socks", "http"}).contains(in.toObject().value("protocol").toString()));
        }
    }

    // Refused: the caller hears which field, never its value.
    void refusesWhatReachesFilesAndSockets_data()
    {
        QTest::addColumn<QJsonObject>("config");
        // Part of the path the error must name, indices included, so the caller can find the
        // entry.
        QTest::addColumn<QString>("field");
        const QVariantList stream{"outbounds", 0, "streamSettings"};
        QTest::newRow("domain socket") << with(stream + QVariantList{"network"}, "domainsocket") << "outbounds[0].streamSettings.network";
        // The network is still "tcp" in this row, so the settings of a transport that is not
        // selected are enough for a refusal.
        QTest::newRow("ds settings") << with(stream + QVariantList{"dsSettings"}, QJsonObject{{"path", "/run/dbus/system_bus_socket"}})
                                     << "outbounds[0].streamSettings.dsSettings";
        // The fixture's security is "none", so a file name is refused even where TLS is not
        // switched on.
        QTest::newRow("certificate file") << with(stream + QVariantList{"tlsSettings", "certificates", 0, "certificateFile"}, "/etc/shadow")
                                          << "certificates[0].certificateFile";
        QTest::newRow("key file") << with(stream + QVariantList{"xtlsSettings", "certificates", 0, "keyFile"}, "/root/key")
                                  << "certificates[0].keyFile";
        // Replaces a list in which "geosite:private" is accepted; the "ext:" prefix, which names a
        // file to read from, is what gets this one refused.
        QTest::newRow("ext domain list") << with({"routing", "rules", 0, "domain"}, QJsonArray{"ext:/etc/shadow:x"}) << "routing.rules[0].domain";
        QTest::newRow("ext ip list") << with({"routing", "rules", 1, "ip"}, QJsonArray{"ext:passwd:root"}) << "routing.rules[1].ip";
        QTest::newRow("ext dns domains") << with({"dns"}, QJsonObject{{"servers", QJsonArray{QJsonObject{{"address", "1.1.1.1"}, {"domains", QJsonArray{"ext:a:b"}}}}}})
                                         << "dns.servers[0].domains";
        // What follows the percent sign of an IPv6 address is a scope id and can be free text.
        // This row and the next show that it is refused whatever it holds, even a plain interface
        // name.
        QTest::newRow("scope id") << with({"outbounds", 0, "settings", "vnext", 0, "address"}, "::2%x;include\"/etc/shadow\";")
                                  << "vnext[0].address";
        QTest::newRow("plain scope id") << with({"outbounds", 0, "settings", "vnext", 0, "address"}, "fe80::1%eth0") << "vnext[0].address";
        QTest::newRow("rule text") << with({"outbounds", 0, "settings", "vnext", 0, "address"}, "1.2.3.4; flush ruleset") << "vnext[0].address";
        QTest::newRow("unix path") << with({"outbounds", 0, "settings", "vnext", 0, "address"}, "/run/dbus/system_bus_socket") << "vnext[0].address";
        // Digits and dots would pass as the labels of a host name, so an all-numeric name that is
        // no valid address must be turned down separately.
        QTest::newRow("bad octets") << with({"outbounds", 0, "settings", "vnext", 0, "address"}, "999.1.1.1") << "vnext[0].address";
        // A port given as text is fine when it is a number, as "8443" is in
        // keepsOtherProtocolsAndTransports; trailing text makes it invalid.
        QTest::newRow("no port") << with({"outbounds", 0, "settings", "vnext", 0, "port"}, "443; drop") << "vnext[0].port";
        QTest::newRow("dns server file") << with({"dns"}, QJsonObject{{"servers", QJsonArray{"file:///etc/shadow"}}}) << "dns.servers[0]";
        QTest::newRow("unknown protocol") << with({"outbounds", 1, "protocol"}, "loopback") << "outbounds[1].protocol";
        QTest::newRow("unknown network") << with(stream + QVariantList{"network"}, "splithttp") << "streamSettings.network";
    }
    void refusesWhatReachesFilesAndSockets()
    {
        QFETCH(QJsonObject, config);
        QFETCH(QString, field);
        BuiltCore built;
        QString error;
        QVERIFY(!buildCoreConfig(text(config), &built, &error));
        QVERIFY2(error.contains(field), qPrintable(error));
        // Fragments of the values used in the rows, all checked in each row. The percent sign
        // covers both scope ids and would also catch a QString placeholder left unfilled in the
        // message.
        for (const QString &value : {"/etc/shadow", "/root", "system_bus_socket", "flush", "passwd", "%"})
            QVERIFY2(!error.contains(value), qPrintable(error));
    }

    void hostNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::newRow("name") << "de1.corvane.example" << true;
        QTest::newRow("trailing dot") << "vpn.example." << true;
        QTest::newRow("ipv4") << "203.0.113.7" << true;
        QTest::newRow("ipv6") << "2001:db8::1" << true;
        // Brackets are allowed around an IPv6 address only; the last row puts them around a name
        // and expects false.
        QTest::newRow("bracketed ipv6") << "[2001:db8::1]" << true;
        QTest::newRow("mapped") << "::ffff:192.0.2.1" << true;
        QTest::newRow("scope") << "fe80::1%lo" << false;
        QTest::newRow("short dotted") << "1.2.3" << false;
        QTest::newRow("blank") << "a b" << false;
        QTest::newRow("quote") << "a\"b" << false;
        QTest::newRow("brace") << "a}" << false;
        QTest::newRow("empty label") << "a..b" << false;
        // A DNS label may have at most 63 characters, and this one has 64.
        QTest::newRow("long label") << QString(64, 'a') + ".example" << false;
        // 127 times two characters makes 254, the final dot included. Each label is a single
        // letter and a trailing dot is accepted above, so only the total length can be the cause.
        QTest::newRow("too long") << QString("a.").repeated(127) << false;
        QTest::newRow("bracketed name") << "[vpn.example]" << false;
    }
    void hostNames()
    {
        // The fetched variable hides the helper function text() inside this slot.
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QCOMPARE(isHostOrAddress(text), ok);
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc file has to be included because the
// class with Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(CoreBuilderTest)
#include "core_builder_test.moc"
