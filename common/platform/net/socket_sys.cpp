/*
 * Translates between Linux socket conventions and the Windows numbers the library keeps everywhere
 * else. Error codes go one way, from errno to Windows; address families and stored addresses go
 * both ways. The functions hold no state, so they can be called in any order, but get_last_errno()
 * reads the thread's errno and must run before another call overwrites it. A value with no
 * counterpart passes through unchanged instead of being reported as a failure.
 */
#include "common/platform/net/socket_sys.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace tvn {

int to_wsa_error(int sys_errno) {
    switch (sys_errno) {
        case 0:
            return 0;
        case EINTR:
            return wsa::eintr;
        case EBADF:
            return wsa::ebadf;
        case EACCES:
            return wsa::eacces;
        // Two errno values share one Windows number here, so the mapping can't be reversed; ENFILE
        // and ENOMEM below are folded in the same way.
        case EPERM:
            return wsa::eacces;
        case EFAULT:
            return wsa::efault;
        case EINVAL:
            return wsa::einval;
        case EMFILE:
            return wsa::emfile;
        case ENFILE:
            return wsa::emfile;
        // On Linux this is 11, which becomes 10035; is_would_block() accepts both, so translated
        // and raw values compare alike.
        case EAGAIN:
            return wsa::ewouldblock;
#if EWOULDBLOCK != EAGAIN
        // Compiled only where the two values differ, since equal case labels would not build.
        case EWOULDBLOCK:
            return wsa::ewouldblock;
#endif
        case EINPROGRESS:
            return wsa::einprogress;
        case EALREADY:
            return wsa::ealready;
        case ENOTSOCK:
            return wsa::enotsock;
        case EDESTADDRREQ:
            return wsa::edestaddrreq;
        case EMSGSIZE:
            return wsa::emsgsize;
        case EPROTOTYPE:
            return wsa::eprototype;
        case ENOPROTOOPT:
            return wsa::enoprotoopt;
        case EPROTONOSUPPORT:
            return wsa::eprotonosupport;
        case ESOCKTNOSUPPORT:
            return wsa::esocktnosupport;
        case EOPNOTSUPP:
            return wsa::eopnotsupp;
        case EPFNOSUPPORT:
            return wsa::epfnosupport;
        case EAFNOSUPPORT:
            return wsa::eafnosupport;
        case EADDRINUSE:
            return wsa::eaddrinuse;
        case EADDRNOTAVAIL:
            return wsa::eaddrnotavail;
        case ENETDOWN:
            return wsa::enetdown;
        case ENETUNREACH:
            return wsa::enetunreach;
        case ENETRESET:
            return wsa::enetreset;
        case ECONNABORTED:
            return wsa::econnaborted;
        case ECONNRESET:
            return wsa::econnreset;
        case ENOBUFS:
            return wsa::enobufs;
        case ENOMEM:
            return wsa::enobufs;
        case EISCONN:
            return wsa::eisconn;
        case ENOTCONN:
            return wsa::enotconn;
        // Writing after the connection's send side is gone: Windows reports a shut-down socket.
        case EPIPE:
            return wsa::eshutdown;
        case ESHUTDOWN:
            return wsa::eshutdown;
        case ETOOMANYREFS:
            return wsa::etoomanyrefs;
        case ETIMEDOUT:
            return wsa::etimedout;
        case ECONNREFUSED:
            return wsa::econnrefused;
        case ELOOP:
            return wsa::eloop;
        case ENAMETOOLONG:
            return wsa::enametoolong;
        case EHOSTDOWN:
            return wsa::ehostdown;
        case EHOSTUNREACH:
            return wsa::ehostunreach;
        default:
            // Passing the value on makes a second translation harmless: ECONNRESET gives 10054,
            // and 10054 comes back as 10054.
            return sys_errno;
    }
}

int get_last_errno() {
    return to_wsa_error(errno);
}

int to_system_family(int32_t family) {
    if (family == family_inet) return AF_INET;
    // The library's 23 becomes the system's AF_INET6, which is 10 on Linux.
    if (family == family_inet6) return AF_INET6;
    return family;
}

int32_t from_system_family(int family) {
    if (family == AF_INET) return family_inet;
    if (family == AF_INET6) return family_inet6;
    return family;
}

socklen_t to_system_addr(const uint8_t* stored, sockaddr_storage* out) {
    // Clears the whole structure, so the bytes after a 16-byte IPv4 address are zero.
    std::memset(out, 0, sizeof(*out));
    uint16_t family = 0;
    // Copied bytewise because stored is a plain byte pointer with no promised alignment.
    std::memcpy(&family, stored, sizeof(family));
    if (family == family_inet6) {
        std::memcpy(out, stored, sizeof(sockaddr_in6));
        // Must follow the copy, which has just put the library's 23 into the family field.
        out->ss_family = AF_INET6;
        return sizeof(sockaddr_in6);
    }
    // Any family other than 23 ends up here and leaves as AF_INET with length 16.
    std::memcpy(out, stored, sizeof(sockaddr_in));
    out->ss_family = AF_INET;
    return sizeof(sockaddr_in);
}

uint32_t from_system_addr(const sockaddr* addr, socklen_t length, uint8_t* stored) {
    // Done before the checks, so each return of 0 leaves 28 zero bytes.
    std::memset(stored, 0, addr_storage_size);
    if (!addr) return 0;
    uint32_t size = 0;
    // The length test keeps the copy below from reading past a truncated address, which gives 0
    // like an unknown family.
    if (addr->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        size = sizeof(sockaddr_in);
    } else if (addr->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        size = sizeof(sockaddr_in6);
    } else {
        return 0;
    }
    std::memcpy(stored, addr, size);
    const auto family = static_cast<uint16_t>(from_system_family(addr->sa_family));
    // Overwrites only the first two bytes, so a system family of 10 is stored as 23; port and
    // address stay in network byte order.
    std::memcpy(stored, &family, sizeof(family));
    return size;
}

}  // namespace tvn
