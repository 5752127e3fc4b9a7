/*
 * Checks the network error numbers from two sides: numbers turned into names, with or without the
 * net:: prefix, and errno values turned into those numbers. Both tests walk a table of pairs and
 * print the failing input, so a new case is one more row.
 */
#include "common/include/vxvtls/cert/net_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace net_errors_test {

using vx_x509_verify::map_system_error;
using vx_x509_verify::net_error_short_name;
using vx_x509_verify::net_error_to_string;

TEST(net_errors, numbers_name_themselves_and_unknown_ones_say_so) {
    // A hole in the numbering, such as -209 between -200 and -214, must give the unknown name and
    // not a neighbour's.
    const struct {
        int number;
        const char* name;
    } cases[] = {
        {0, "OK"},
        {-1, "ERR_IO_PENDING"},
        {-27, "ERR_BLOCKED_BY_RESPONSE"},
        {-200, "ERR_CERT_COMMON_NAME_INVALID"},
        {-214, "ERR_CERT_END"},
        {-369, "ERR_TEMPORARY_BACKOFF"},
        {-806, "ERR_DNS_SORT_ERROR"},
        {-209, "ERR_<unknown>"},  // gaps inside a group
        {-128, "ERR_<unknown>"},
        {-99, "ERR_<unknown>"},
        {-807, "ERR_<unknown>"},
        {1, "ERR_<unknown>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net_error_short_name(c.number), c.name) << c.number;
    EXPECT_EQ(net_error_to_string(-200), "net::ERR_CERT_COMMON_NAME_INVALID");
    EXPECT_EQ(net_error_to_string(0), "net::OK");
}

TEST(net_errors, system_errors_map_to_their_network_numbers_and_others_fail) {
    // ENOTEMPTY and -1 fall to the general -2. ECONNRESET and EPIPE share -101, so a result can't
    // be turned back into one errno.
    const struct {
        int os_error;
        int net;
    } cases[] = {
        {0, 0},           {ENOENT, -6},    {EACCES, -10},        {ECONNRESET, -101},
        {EPIPE, -101},    {ETIMEDOUT, -7}, {ECONNREFUSED, -102}, {EADDRINUSE, -147},
        {EMSGSIZE, -142}, {EAGAIN, -1},    {EHOSTUNREACH, -109}, {EADDRNOTAVAIL, -108},
        {ENOTCONN, -15},  {EISCONN, -23},  {ENOMEM, -13},        {ENOBUFS, -2},
        {ENOTEMPTY, -2},  {-1, -2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(map_system_error(c.os_error), c.net) << c.os_error;
}

}  // namespace
