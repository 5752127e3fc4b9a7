/*
 * Checks the socket wrapper against the real kernel: sockets are built from contexts or around
 * descriptors opened here, then getsockopt, fcntl or a plain peer socket shows what actually
 * happened. Open, bind, close and option calls return 0 or a small positive code, whereas the
 * transfer calls return a byte count or -1 and leave the reason in errno. That reason is read
 * through tvn::get_last_errno, which translates it into Windows socket numbers, so it must be read
 * before another call can overwrite errno.
 */
#include "common/platform/net/socket_base.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/util/msg_test_support.h"
#include "net_test_support.h"

namespace socket_base_test {

using net_test::ctx;
using net_test::fd_t;
using net_test::get_int_opt;
using tvn::make_ref;
using tvn::ref_auto_ptr;
using tvn::socket_base_t;

// Both routes to a translated number must agree: the direct call and the one through errno.
// Numbers without a mapping come back unchanged, such as ENOENT, and so do those that are already
// Windows numbers, such as 10054.
TEST(socket_errors, system_errors_read_as_windows_socket_numbers) {
    const struct {
        int sys;
        int wsa;
    } cases[] = {
        {0, 0},
        {EAGAIN, 10035},
        {EINPROGRESS, 10036},
        {EALREADY, 10037},
        {EMSGSIZE, 10040},
        {EADDRINUSE, 10048},
        {ENETRESET, 10052},
        {ECONNABORTED, 10053},
        {ECONNRESET, 10054},
        {ENOTCONN, 10057},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {EHOSTUNREACH, 10065},
        {EPIPE, 10058},
        {10054, 10054},
        {ENOENT, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sys);
        EXPECT_EQ(tvn::to_wsa_error(c.sys), c.wsa);
        // Set after the first expectation and directly before the read, because library calls in
        // between may change errno.
        errno = c.sys;
        EXPECT_EQ(tvn::get_last_errno(), c.wsa);
    }
    // EAGAIN is 11 on Linux, so the raw and the translated number are both recognised. A connect
    // in progress (10036) counts as would-block too, but 10037 does not.
    for (int e : {11, 10035, 10036})
        EXPECT_TRUE(tvn::is_would_block(e)) << e;
    for (int e : {0, 10054, 10037, 17})
        EXPECT_FALSE(tvn::is_would_block(e)) << e;
}

TEST(socket_base_options, accepted_tcp_sockets_get_64k_buffers_and_created_ones_keep_the_system_sizes) {
    // An untouched socket supplies the system's default buffer sizes, which differ between
    // machines and so cannot be written down as numbers.
    fd_t plain(::socket(AF_INET, SOCK_STREAM, 0));
    auto [client, accepted] = net_test::tcp_pair();
    // Noted before release() gives the descriptor away. The number stays usable for the option
    // queries as long as the adopting object keeps it open.
    const int fd = accepted.get();
    auto adopted = make_ref<socket_base_t>(accepted.release(), ctx("tcp://127.0.0.1:0"), nullptr, false);
    // Linux reports twice the size asked for (room for its own bookkeeping).
    EXPECT_EQ(get_int_opt(fd, SOL_SOCKET, SO_RCVBUF), 2 * socket_base_t::accepted_buffer_size);
    EXPECT_EQ(get_int_opt(fd, SOL_SOCKET, SO_SNDBUF), 2 * socket_base_t::accepted_buffer_size);
    EXPECT_EQ(get_int_opt(fd, IPPROTO_TCP, TCP_NODELAY), 1);

    auto created = make_ref<socket_base_t>(ctx("tcp://0.0.0.0:0"), ctx("tcp://127.0.0.1:1"));
    ASSERT_TRUE(created->is_open());
    EXPECT_EQ(get_int_opt(created->fd(), SOL_SOCKET, SO_SNDBUF),
              get_int_opt(plain.get(), SOL_SOCKET, SO_SNDBUF));
    EXPECT_EQ(get_int_opt(created->fd(), SOL_SOCKET, SO_RCVBUF),
              get_int_opt(plain.get(), SOL_SOCKET, SO_RCVBUF));
    EXPECT_EQ(get_int_opt(created->fd(), IPPROTO_TCP, TCP_NODELAY), 1);

    // Flag 0x2 in the local context leaves Nagle's algorithm on, so TCP_NODELAY reads 0 here and 1
    // above.
    auto nagle = make_ref<socket_base_t>(ctx("tcp://0.0.0.0:0", 0x2), nullptr);
    EXPECT_EQ(get_int_opt(nagle->fd(), IPPROTO_TCP, TCP_NODELAY), 0);
}

// The limit is set on the bare descriptor first, and constructing the wrapper then adjusts it: 1
// and 32 become 64, while 128 and 200 stay.
TEST(socket_base_options, ttl_is_raised_to_64_and_never_lowered) {
    const struct {
        int family;
        int type;
        int ttl;
        int expected;
    } cases[] = {
        {AF_INET, SOCK_STREAM, 32, 64}, {AF_INET, SOCK_DGRAM, 1, 64},      {AF_INET, SOCK_DGRAM, 128, 128},
        {AF_INET6, SOCK_DGRAM, 32, 64}, {AF_INET6, SOCK_STREAM, 200, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + "/" + std::to_string(c.type) + " ttl " +
                     std::to_string(c.ttl));
        const int level = c.family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
        const int option = c.family == AF_INET6 ? IPV6_UNICAST_HOPS : IP_TTL;
        const int fd = ::socket(c.family, c.type, 0);
        ASSERT_EQ(setsockopt(fd, level, option, &c.ttl, sizeof(c.ttl)), 0);
        // The text is an IPv4 address even for the IPv6 rows. They pass only if the IPv6 hop limit
        // is raised in spite of the IPv4 context.
        const char* url = c.type == SOCK_STREAM ? "tcp://0.0.0.0:0" : "udp://0.0.0.0:0";
        auto s = make_ref<socket_base_t>(fd, ctx(url), nullptr, false);
        EXPECT_EQ(get_int_opt(fd, level, option), c.expected);
    }
    auto closed = make_ref<socket_base_t>(-1, ctx("udp://0.0.0.0:0"), nullptr, false);
    EXPECT_EQ(closed->ensure_ttl(), 9);
}

// Walks through the state codes: 2 for a missing local context, 9 when there is no open
// descriptor, 10 for opening twice. A second close() answers 9 and does not touch the descriptor
// number, which the system may have given to someone else by then.
TEST(socket_base_lifecycle, open_bind_and_close_report_their_states) {
    auto s = make_ref<socket_base_t>(nullptr, nullptr);
    EXPECT_EQ(s->open(nullptr, nullptr), 2);
    EXPECT_EQ(s->bind(), 9);
    EXPECT_EQ(s->close(), 9);

    auto local = ctx("udp://127.0.0.1:0");
    EXPECT_EQ(s->open(local, nullptr), 0);
    EXPECT_EQ(s->open(local, nullptr), 10);
    EXPECT_EQ(s->bind(), 0);
    EXPECT_NE(local->m_port, 0);  // the port the system chose comes back into the context
    EXPECT_EQ(local->m_port, net_test::local_port(s->fd()));
    EXPECT_EQ(local->update_port(), local->m_port);
    // Kept because the object forgets the number on close. The fcntl failure then proves that the
    // kernel closed the descriptor.
    const int fd = s->fd();
    EXPECT_EQ(s->close(), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(s->close(), 9);

    // A host name is no literal address, so this context is unresolved and bind() has nothing to
    // bind to.
    auto unresolved = make_ref<socket_base_t>(ctx("udp://somehost:0"), nullptr);
    EXPECT_EQ(unresolved->bind(), 9);

    // A peer of the other address version decides the socket's family.
    auto v4_local = ctx("udp://0.0.0.0:0");
    // The caller's own context is changed here: its address version goes from 1 to 2 because the
    // peer ::1 is IPv6. Keep this in mind before sharing one local context between sockets.
    auto v6 = make_ref<socket_base_t>(v4_local, ctx("udp://::1:9"));
    EXPECT_EQ(v4_local->m_addr_ver, 2);
    EXPECT_EQ(get_int_opt(v6->fd(), SOL_SOCKET, SO_DOMAIN), AF_INET6);
}

TEST(socket_base_lifecycle, a_held_descriptor_is_only_forgotten_and_a_tls_session_is_owned) {
    fd_t fd(::socket(AF_INET, SOCK_DGRAM, 0));
    {
        // The last argument, true, marks the descriptor as held elsewhere. It is passed with
        // get(), not release(), so fd_t stays the owner and neither close() nor the destructor may
        // close it.
        auto s = make_ref<socket_base_t>(fd.get(), ctx("udp://0.0.0.0:0"), nullptr, true);
        EXPECT_EQ(s->close(), 0);
        EXPECT_FALSE(s->is_open());
    }
    EXPECT_NE(fcntl(fd.get(), F_GETFD), -1);

    SSL_CTX* tls = SSL_CTX_new(TLS_method());
    ASSERT_NE(tls, nullptr);
    auto s = make_ref<socket_base_t>(ctx("tcp://0.0.0.0:0"), nullptr);
    EXPECT_EQ(s->attach_ssl(SSL_new(tls)), 0);
    SSL* second = SSL_new(tls);
    // Ownership passes only when attach_ssl returns 0. The refused session still belongs to the
    // caller, which has to free it.
    EXPECT_EQ(s->attach_ssl(second), 12);
    SSL_free(second);
    EXPECT_EQ(s->close(), 0);  // frees the session (the leak check would see it otherwise)
    EXPECT_EQ(s->ssl(), nullptr);
    SSL_CTX_free(tls);
}

// The mark comes from the local context and not from the option value: `unused` is 0, yet a tos of
// 46 puts 46 << 2 = 184 on the socket. The shift skips the two low bits of the header byte,
// leaving six for the mark, so 64 is out of range and gives 999. Without a peer the call gives 12.
// Both failures leave the socket at 0.
TEST(socket_base_qos, the_type_of_service_marks_the_ip_header_by_the_local_context) {
    const struct {
        int32_t tos;
        bool peer;
        int result;
        int ip_tos;  // what the socket carries afterwards
    } cases[] = {
        {46, true, 0, 46 << 2}, {40, true, 0, 40 << 2}, {56, true, 0, 56 << 2},
        {0, true, 0, 0},        {46, false, 12, 0},     {64, true, 999, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tos) + (c.peer ? " with peer" : " without peer"));
        auto local = ctx("udp://0.0.0.0:0");
        local->set_tos(c.tos, false);
        auto s = make_ref<socket_base_t>(local, c.peer ? ctx("udp://127.0.0.1:9") : nullptr);
        int unused = 0;
        EXPECT_EQ(s->set_opt(IPPROTO_IP, IP_TOS, &unused, sizeof(unused), false), c.result);
        EXPECT_EQ(get_int_opt(s->fd(), IPPROTO_IP, IP_TOS), c.ip_tos);
    }
    const std::string log = msg_test::log_contents();
    EXPECT_NE(log.find("socket_base_t::set_opt QOSSetFlow successful to, is_connected = false SOCKET_CTX:["),
              std::string::npos);
    EXPECT_NE(log.find("socket_base_t::set_opt QOSSetFlow failed to"), std::string::npos);

    // IPv6 sockets carry the mark as their traffic class.
    auto local6 = ctx("udp://::1:0");
    local6->set_tos(46, true);
    auto s6 = make_ref<socket_base_t>(local6, ctx("udp://::1:9"));
    // A null value of length 0 is accepted, as the value is not used. The request names the IPv4
    // option, but on this socket the mark lands in IPV6_TCLASS.
    EXPECT_EQ(s6->set_opt(IPPROTO_IP, IP_TOS, nullptr, 0, true), 0);
    EXPECT_EQ(get_int_opt(s6->fd(), IPPROTO_IPV6, IPV6_TCLASS), 46 << 2);

    // Marking again leaves the earlier flow first.
    auto local = ctx("udp://0.0.0.0:0");
    local->set_tos(46, false);
    auto s = make_ref<socket_base_t>(local, ctx("udp://127.0.0.1:9"));
    ASSERT_EQ(s->set_opt(IPPROTO_IP, IP_TOS, nullptr, 0, false), 0);
    // The context is read again on each call, so changing it after the socket was made is enough
    // to clear the mark.
    local->set_tos(0, false);
    ASSERT_EQ(s->set_opt(IPPROTO_IP, IP_TOS, nullptr, 0, false), 0);
    EXPECT_EQ(get_int_opt(s->fd(), IPPROTO_IP, IP_TOS), 0);
}

TEST(socket_base_io, gathered_writes_and_datagrams_reach_the_peer) {
    auto [client, accepted] = net_test::tcp_pair();
    auto s = make_ref<socket_base_t>(client.release(), ctx("tcp://127.0.0.1:0"), nullptr, false);
    char a[] = "one ", b[] = "two ", c[] = "three";
    // The lengths leave out the terminators: 4 + 4 + 5 = 13. The zeroed `got` supplies the
    // terminator for the string comparison.
    iovec parts[] = {{a, 4}, {b, 4}, {c, 5}};
    EXPECT_EQ(s->sendv(parts, 3), 13);
    char got[32] = {};
    ASSERT_TRUE(net_test::wait_readable(accepted.get()));
    EXPECT_EQ(::recv(accepted.get(), got, sizeof(got), 0), 13);
    EXPECT_STREQ(got, "one two three");

    ASSERT_EQ(::send(accepted.get(), "back", 4, 0), 4);
    ASSERT_TRUE(net_test::wait_readable(s->fd()));
    EXPECT_EQ(s->recv(got, sizeof(got)), 4);
    EXPECT_EQ(s->recv(nullptr, 4), -1);
    ::shutdown(accepted.get(), SHUT_WR);
    // The peer's half close also makes the socket readable, and recv then reports the end of the
    // stream as 0, distinct from the -1 for a null buffer.
    ASSERT_TRUE(net_test::wait_readable(s->fd()));
    EXPECT_EQ(s->recv(got, sizeof(got)), 0);

    fd_t receiver = net_test::bound_loopback(SOCK_DGRAM);
    auto sender = make_ref<socket_base_t>(
        ctx("udp://0.0.0.0:0"),
        ctx("udp://127.0.0.1:" + std::to_string(net_test::local_port(receiver.get()))));
    // The three parts must leave as one datagram, since the single recv below expects all 13 bytes
    // at once.
    EXPECT_EQ(sender->sendtov(parts, 3), 13);
    ASSERT_TRUE(net_test::wait_readable(receiver.get()));
    std::memset(got, 0, sizeof(got));
    EXPECT_EQ(::recv(receiver.get(), got, sizeof(got), 0), 13);
    EXPECT_STREQ(got, "one two three");
    auto nowhere = make_ref<socket_base_t>(ctx("udp://0.0.0.0:0"), nullptr);
    EXPECT_EQ(nowhere->sendtov(parts, 3), -1);
}

TEST(socket_base_io, oversized_datagrams_fail_whole_and_the_next_one_arrives_with_its_sender) {
    auto local = ctx("udp://127.0.0.1:0", 1);
    auto s = make_ref<socket_base_t>(local, nullptr);
    ASSERT_EQ(s->bind(), 0);
    fd_t peer = net_test::bound_loopback(SOCK_DGRAM);
    sockaddr_in to = net_test::loopback4(local->m_port);
    const std::vector<char> big(3000, 'x');
    ASSERT_EQ(::sendto(peer.get(), big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              3000);
    ASSERT_EQ(::sendto(peer.get(), "small", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 5);

    std::vector<char> room(4096);
    uint8_t from[28] = {};
    int32_t from_length = 16;
    ASSERT_TRUE(net_test::wait_readable(s->fd()));
    // recvfrom takes no buffer length, so the caller must provide room for a full read of 2047
    // bytes. The 3000-byte datagram exceeds that and fails whole although `room` holds 4096, and
    // it is consumed: the next call returns "small".
    EXPECT_EQ(s->recvfrom(room.data(), from, &from_length), -1);
    EXPECT_EQ(tvn::get_last_errno(), tvn::wsa::emsgsize);
    EXPECT_EQ(s->recvfrom(room.data(), from, &from_length), 5);
    EXPECT_EQ(from_length, 16);
    ref_auto_ptr<tvn::socket_ctx_t> sender(
        tvn::socket_ctx_t::create(reinterpret_cast<sockaddr*>(from), 0, 0));
    EXPECT_EQ(sender->get_display_addr(), "127.0.0.1");
    EXPECT_EQ(sender->m_port, net_test::local_port(peer.get()));

    // An exactly 2047-byte datagram is whole.
    ASSERT_EQ(::sendto(peer.get(), big.data(), 2047, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 2047);
    ASSERT_TRUE(net_test::wait_readable(s->fd()));
    EXPECT_EQ(s->recv(room.data(), 2047), 2047);
}

TEST(socket_base_io, a_port_unreachable_report_is_not_a_receive_error) {
    uint16_t closed_port = 0;
    {
        // Binding and closing again yields a port number that nobody listens on, so a datagram
        // sent there is answered with port unreachable.
        fd_t gone = net_test::bound_loopback(SOCK_DGRAM);
        closed_port = net_test::local_port(gone.get());
    }
    auto s = make_ref<socket_base_t>(ctx("udp://0.0.0.0:0"), nullptr);
    sockaddr_in to = net_test::loopback4(closed_port);
    // Linux passes such a report on to a connected UDP socket, hence the direct connect on the
    // wrapper's descriptor.
    ASSERT_EQ(::connect(s->fd(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    // Without this the recv below could wait forever, because no datagram is coming once the
    // report has been swallowed.
    ASSERT_EQ(socket_base_t::set_nonblocking(s->fd()), 0);
    ASSERT_EQ(::send(s->fd(), "x", 1, 0), 1);
    // No events are requested, because poll reports POLLERR regardless.
    pollfd p{s->fd(), 0, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the port-unreachable report is pending
    ASSERT_TRUE(p.revents & POLLERR);
    char buffer[16];
    EXPECT_EQ(s->recv(buffer, sizeof(buffer)), -1);
    EXPECT_EQ(tvn::get_last_errno(), tvn::wsa::ewouldblock);
}

}  // namespace
