#pragma once

#include <QByteArray>
#include <QString>

namespace devserver {

// The stand-in installers behind "/downloads/<name>": fixed size, content
// derived from the name, signed with the development publisher key.
QByteArray installerContent(const QString &name);

// Lower-case hex SHA-256 and the base64 Ed25519 signature of the raw SHA-256
// digest, made with the development publisher key.
QString sha256Hex(const QByteArray &bytes);
QString signDigestBase64(const QByteArray &bytes);

// The development publisher's public key, base64 of the raw 32 bytes.
QString publisherPublicKeyBase64();

} // namespace devserver
