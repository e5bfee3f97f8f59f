/*
 * Prepares the core to run under a non-root account with a chosen set of capabilities. A name or
 * number is first resolved to a uid and gid; dropToCoreUser then switches the calling process to
 * them, and any step it cannot accept ends that process. The launch arguments are rewritten when
 * the program carries file capabilities, because executing such a file clears the ambient set that
 * dropToCoreUser raises.
 */
#include "core_user.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <elf.h>
#include <cstring>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace corvane::engine {

std::optional<CoreIdentity> resolveCoreUser(const QString &nameOrUid, QString *error)
{
    bool numeric = false;
    const uint number = nameOrUid.toUInt(&numeric);
    if (numeric) {
        if (number == 0) {
            *error = QStringLiteral("the core must not run as root");
            return std::nullopt;
        }
        // A number is taken as both uid and gid without a passwd lookup: "990" gives uid 990 and
        // gid 990.
        return CoreIdentity{uid_t(number), gid_t(number)};
    }
    const QByteArray name = nameOrUid.toLocal8Bit();
    errno = 0;
    const passwd *pw = name.isEmpty() ? nullptr : ::getpwnam(name.constData());
    if (!pw) {
        *error = QStringLiteral("the system user \"%1\" does not exist (the package creates it; "
                                "--core-user names another)").arg(nameOrUid);
        return std::nullopt;
    }
    if (pw->pw_uid == 0) {
        *error = QStringLiteral("the core must not run as root (\"%1\" is uid 0)").arg(nameOrUid);
        return std::nullopt;
    }
    return CoreIdentity{pw->pw_uid, pw->pw_gid};
}

// Bit n stands for capability n, the form dropToCoreUser takes: bits 12 and 10 give 0x1400.
std::uint64_t coreCapabilities()
{
    // Transparent sockets and socket marks; and ports below 1024, since a
    // captured UDP flow is answered from a socket bound to the address and
    // port it was sent to (DNS on 53, NTP on 123): without the right, the
    // answer leaves from another port and a connected socket, as a resolver
    // uses, never sees it.
    return (std::uint64_t(1) << CAP_NET_ADMIN) | (std::uint64_t(1) << CAP_NET_BIND_SERVICE);
}

namespace {

[[noreturn]] void failChild(const char *what)
{
    // Saved first, since the writes below may change errno. The "fatal" in the prefix is a word
    // looksLikeError matches in core_output.cpp.
    const int err = errno;
    const char prefix[] = "fatal: cannot run the core as its own user: ";
    (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!::write(STDERR_FILENO, what, std::strlen(what));
    const char *reason = ::strerrordesc_np(err);
    if (reason) {
        (void)!::write(STDERR_FILENO, ": ", 2);
        (void)!::write(STDERR_FILENO, reason, std::strlen(reason));
    }
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(126);
}

} // namespace

void dropToCoreUser(const CoreIdentity &identity, std::uint64_t capabilities) noexcept
{
    // Cut the bounding set while we still may; a service manager that already
    // cut it (and took the right to cut it further) leaves nothing to do.
    for (int cap = 0; cap <= 63; ++cap) {
        if (capabilities & (std::uint64_t(1) << cap))
            continue;
        // EINVAL means the kernel knows no capability with this number, as the loop runs past the
        // last one; EPERM means the right to cut the set is already gone.
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL && errno != EPERM)
            failChild("bounding set");
    }
    // Without this flag, leaving uid 0 would clear the permitted set and the capset below would
    // have nothing to grant from.
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        failChild("keep capabilities");
    // Groups go before the user: changing the uid empties the effective set, and with it the right
    // to change groups. Setting the real, effective and saved ids together leaves no root id to
    // switch back to.
    if (::setgroups(0, nullptr) != 0)
        failChild("supplementary groups");
    if (::setresgid(identity.gid, identity.gid, identity.gid) != 0)
        failChild("group");
    if (::setresuid(identity.uid, identity.uid, identity.uid) != 0)
        failChild("user");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int i = 0; i < 2; ++i) {
        // Version 3 of the interface splits the mask into two 32-bit words: 0x1400 lands in
        // data[0] and data[1] stays 0.
        const auto word = std::uint32_t(capabilities >> (32 * i));
        data[i].effective = data[i].permitted = data[i].inheritable = word;
    }
    if (::syscall(SYS_capset, &header, data) != 0)
        failChild("capabilities");
    // A capability can be raised as ambient only while it is both permitted and inheritable, so
    // this follows capset. The ambient set is what a non-root process keeps when it executes a
    // program without file capabilities.
    for (int cap = 0; cap <= 63; ++cap) {
        if ((capabilities & (std::uint64_t(1) << cap))
            && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
            failChild("ambient capabilities");
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        failChild("no new privileges");
    if (::getuid() == 0 || ::geteuid() == 0)
        failChild("still root");
}

namespace {

// The dynamic loader named in a 64-bit ELF program's PT_INTERP.
QString elfInterpreter(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    Elf64_Ehdr header{};
    // The entry size must equal Elf64_Phdr because the loop below steps by that size; the cap on
    // entries bounds the loop.
    if (file.read(reinterpret_cast<char *>(&header), sizeof header) != qint64(sizeof header)
        || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64
        || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 256)
        return QString();
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (!file.seek(qint64(header.e_phoff) + i * qint64(sizeof ph))
            || file.read(reinterpret_cast<char *>(&ph), sizeof ph) != qint64(sizeof ph))
            return QString();
        // The seek comes last in the condition, so reaching the read means the file is positioned
        // at the interpreter path. Two bytes is the shortest path, "/" and its NUL.
        if (ph.p_type != PT_INTERP || ph.p_filesz < 2 || ph.p_filesz > 4096 || !file.seek(qint64(ph.p_offset)))
            continue;
        QByteArray interp = file.read(qint64(ph.p_filesz));
        if (interp.endsWith('\0'))
            interp.chop(1);
        return interp.startsWith('/') ? QFile::decodeName(interp) : QString();
    }
    return QString();
}

} // namespace

// An empty result with error set means refusal; an empty args list also comes back empty, but
// leaves error alone.
QStringList coreLaunchArguments(const QStringList &args, QString *error)
{
    if (args.isEmpty())
        return args;
    const QString program = args.constFirst().contains(u'/') ? args.constFirst()
                                                             : QStandardPaths::findExecutable(args.constFirst());
    if (program.isEmpty())
        return args;  // QProcess reports the missing program
    const QByteArray native = QFile::encodeName(program);
    // A zero size only asks for the attribute's length; a negative result, as when there is none,
    // keeps the arguments unchanged.
    if (::getxattr(native.constData(), "security.capability", nullptr, 0) < 0)
        return args;
    const QString loader = elfInterpreter(program);
    if (loader.isEmpty()) {
        *error = QStringLiteral("the core \"%1\" carries file capabilities and has no dynamic loader to run it "
                                "with only the engine's").arg(program);
        return {};
    }
    // The loader becomes the executed file and maps the program itself, so the program's file
    // capabilities play no part in the exec. With "core" found at /usr/bin/core, {"core", "run"}
    // becomes {loader, "--argv0", "core", "/usr/bin/core", "run"}, and the program still sees
    // "core" as its own name.
    return QStringList{loader, QStringLiteral("--argv0"), args.constFirst(), program} + args.mid(1);
}

} // namespace corvane::engine
