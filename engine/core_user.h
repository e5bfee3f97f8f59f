#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace corvane::engine {

// Who the system engine's core runs as: a system user of its own, never root,
// holding only the network capabilities it needs.
struct CoreIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
};

// A user name from the password database, or a numeric uid (its group the
// same number), for tests that have no such user.
std::optional<CoreIdentity> resolveCoreUser(const QString &nameOrUid, QString *error);

// Capability bits (1 << CAP_X) for dropToCoreUser(): CAP_NET_ADMIN and
// CAP_NET_BIND_SERVICE.
std::uint64_t coreCapabilities();

// In the forked child before exec: no supplementary groups, the identity's uid
// and gid, only `capabilities` left (as ambient ones, so they survive exec),
// the bounding set cut to them and no new privileges. Uses system calls only
// (it runs between fork and exec); on failure writes why to stderr and exits.
void dropToCoreUser(const CoreIdentity &identity, std::uint64_t capabilities) noexcept;

} // namespace corvane::engine

namespace corvane::engine {

// The program and arguments to start the core with. A program that carries
// file capabilities (Debian's v2ray has cap_net_bind_service) would lose the
// ambient ones at exec, or not start at all; it is run through its dynamic
// loader instead, which carries none, so it gets exactly what the engine
// gives. Empty with *error set when that is impossible.
QStringList coreLaunchArguments(const QStringList &args, QString *error);

} // namespace corvane::engine
