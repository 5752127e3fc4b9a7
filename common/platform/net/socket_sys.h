// The socket library's boundary with the system. The library speaks in Windows socket
// numbers: error codes (10035 would block, 10054 reset, …) and the address family 23 for
// IPv6 stay the numbers every comparison, result and log line uses. They are translated
// here, and only here, at the system call.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace tvn {

// Windows socket error numbers that the library compares with.
namespace wsa {
inline constexpr int eintr = 10004;
inline constexpr int ebadf = 10009;
inline constexpr int eacces = 10013;
inline constexpr int efault = 10014;
inline constexpr int einval = 10022;
inline constexpr int emfile = 10024;
inline constexpr int ewouldblock = 10035;
inline constexpr int einprogress = 10036;
inline constexpr int ealready = 10037;
inline constexpr int enotsock = 10038;
inline constexpr int edestaddrreq = 10039;
inline constexpr int emsgsize = 10040;
inline constexpr int eprototype = 10041;
inline constexpr int enoprotoopt = 10042;
inline constexpr int eprotonosupport = 10043;
inline constexpr int esocktnosupport = 10044;
inline constexpr int eopnotsupp = 10045;
inline constexpr int epfnosupport = 10046;
inline constexpr int eafnosupport = 10047;
inline constexpr int eaddrinuse = 10048;
inline constexpr int eaddrnotavail = 10049;
inline constexpr int enetdown = 10050;
inline constexpr int enetunreach = 10051;
inline constexpr int enetreset = 10052;
inline constexpr int econnaborted = 10053;
inline constexpr int econnreset = 10054;
inline constexpr int enobufs = 10055;
inline constexpr int eisconn = 10056;
inline constexpr int enotconn = 10057;
inline constexpr int eshutdown = 10058;
inline constexpr int etoomanyrefs = 10059;
inline constexpr int etimedout = 10060;
inline constexpr int econnrefused = 10061;
inline constexpr int eloop = 10062;
inline constexpr int enametoolong = 10063;
inline constexpr int ehostdown = 10064;
inline constexpr int ehostunreach = 10065;
}  // namespace wsa

// The Windows number of a system errno value. Numbers of 10000 and above are already
// Windows numbers and pass unchanged, as do errno values without a Windows counterpart.
int to_wsa_error(int sys_errno);

// The calling thread's last socket error as a Windows number.
int get_last_errno();

// 11, 10036 and 10035 all mean "would block" throughout the library.
constexpr bool is_would_block(int error) {
    return error == 11 || error == wsa::einprogress || error == wsa::ewouldblock;
}

// Address families as the library stores them, in contexts and in their 28-byte address
// storage.
inline constexpr int32_t family_inet = 2;
inline constexpr int32_t family_inet6 = 23;
inline constexpr uint32_t addr_storage_size = 28;

// The system's family for the library's (and back); anything else passes unchanged.
int to_system_family(int32_t family);
int32_t from_system_family(int family);

// A stored address (family in the library's numbering, 16 or 28 bytes) as the system
// takes it; returns the length to pass to the call.
socklen_t to_system_addr(const uint8_t* stored, sockaddr_storage* out);
// A system address into the library's storage (28 bytes, zero-filled); returns 16, 28, or
// 0 for a family that is neither IPv4 nor IPv6 (storage left zero).
uint32_t from_system_addr(const sockaddr* addr, socklen_t length, uint8_t* stored);

}  // namespace tvn
