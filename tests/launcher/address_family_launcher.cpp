// Runs a program under the address-family restriction of the packaged unit
// (RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX): socket(2) for any other family fails with
// EAFNOSUPPORT, as under systemd's filter. Usage: address_family_launcher PROGRAM [ARGUMENT...]; the
// program replaces the launcher in the same process.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <seccomp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool Restrict()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return false;
    const auto refuse = [filter](scmp_compare op, int family) {
        return seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                                SCMP_A0(op, static_cast<scmp_datum_t>(family))) == 0;
    };
    bool made = refuse(SCMP_CMP_GT, AF_INET6);
    for (int family = 0; made && family < AF_INET6; ++family) {
        if (family != AF_UNIX && family != AF_INET) made = refuse(SCMP_CMP_EQ, family);
    }
    made = made && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return made;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    if (!Restrict()) {
        std::fprintf(stderr, "%s: cannot install the address family filter\n", argv[0]);
        return 127;
    }
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 127;
}
