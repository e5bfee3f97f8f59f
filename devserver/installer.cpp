/*
 * Produces repeatable installer bytes from a name, along with their hash and signature. The same
 * bytes should go to sha256Hex() and signDigestBase64(), as any difference breaks the match.
 * Signing and publisherPublicKeyBase64() share one key, so the published key verifies the
 * signatures made here.
 */
#include "installer.h"

#include <QCryptographicHash>

#include <openssl/evp.h>

namespace devserver {

namespace {

constexpr int installerBytes = 256 * 1024;

// A fixed development key: anyone can sign with it, so only test and demo
// clients are ever configured to trust it.
const unsigned char kSeed[32] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b,
                                 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                                 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40};

EVP_PKEY *devKey()
{
    // Created on first use and kept for the whole process, so callers must not free it.
    static EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, sizeof kSeed);
    return key;
}

} // namespace

QByteArray installerContent(const QString &name)
{
    QByteArray bytes("MZ");
    bytes.reserve(installerBytes);
    const QByteArray seed = name.toUtf8();
    // An empty name falls back to a zero byte, otherwise the loop would never end. "app" gives
    // "MZappapp...", cut to 262144 bytes.
    while (bytes.size() < installerBytes)
        bytes += seed.isEmpty() ? QByteArray(1, '\0') : seed;
    bytes.truncate(installerBytes);
    return bytes;
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Signs the 32-byte SHA-256 digest, not the content, so a verifier must hash first. Returns an
// empty string on failure.
QString signDigestBase64(const QByteArray &bytes)
{
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    QByteArray sig(64, '\0');
    size_t len = sig.size();
    // Ed25519 requires the digest type to be null.
    const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, devKey()) == 1
        && EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &len,
                          reinterpret_cast<const unsigned char *>(digest.constData()), digest.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? QString::fromLatin1(sig.left(int(len)).toBase64()) : QString();
}

QString publisherPublicKeyBase64()
{
    QByteArray pub(32, '\0');
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(devKey(), reinterpret_cast<unsigned char *>(pub.data()), &len);
    return QString::fromLatin1(pub.toBase64());
}

} // namespace devserver
