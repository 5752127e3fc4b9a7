/*
 * Checks the message that tells a tunnel which hop lies behind it, first as raw bytes and then as
 * the data of a prepared local context. The second test relies on the layout the first one spells
 * out: the target starts at byte 9 and the retry count comes last.
 */
#include "common/platform/net/tunnel_request.h"

#include <gtest/gtest.h>

#include <string>

#include "common/platform/util/msg_db.h"
#include "net_test_support.h"

namespace tunnel_request_test {

// The string is sized and zeroed first and the copied count is not checked, so a short read would
// show as zero bytes at the end.
std::string bytes_of(const tvn::msg_db_t* chain) {
    std::string out(chain->length(), '\0');
    uint32_t copied = 0;
    const_cast<tvn::msg_db_t*>(chain)->read(out.data(), chain->length(), &copied, false);
    return out;
}

TEST(tunnel_request, names_the_hop_behind_the_tunnel_before_the_carried_data) {
    tvn::msg_db_t* carried = tvn::msg_db_t::alloc(3);
    uint32_t written = 0;
    carried->write("abc", 3, &written);
    tvn::msg_db_t* request = tvn::make_tunnel_request("host:1234", 0x01020304, carried);
    // The explicit counts 9 and 8 are needed because a string built from a bare literal would stop
    // at its first zero byte. Numbers are big-endian, as the length 9 and 0x01020304 show.
    const std::string expect = std::string("\x43\0\0\0\0\0\0\0\x09", 9) + "host:1234" +
                               std::string("\0\0\0\x01\x01\x02\x03\x04", 8) + "abc";
    EXPECT_EQ(bytes_of(request), expect);  // 1 + 4 + 4 + 9 + 4 + 4 = 26 bytes, then the data
    request->release();

    // A target that leaves no room in the 1024-byte block: only the first byte.
    request = tvn::make_tunnel_request(std::string(1010, 'x'), 1, nullptr);
    // The fixed fields take 17 bytes, and 17 + 1010 = 1027 is over 1024.
    EXPECT_EQ(bytes_of(request), "\x43");
    request->release();
    carried->release();
}

TEST(tunnel_request, the_local_context_carries_it_for_the_second_remote_context) {
    auto local = net_test::ctx("tcp_tunnel://0.0.0.0:0");
    auto remote = net_test::ctx("tcp://127.0.0.1:8080");
    tvn::ref_auto_ptr<tvn::socket_ctx_t> prepared;
    EXPECT_EQ(tvn::prepare_tunnel_context(local, remote, &prepared), 2);  // nothing behind the tunnel

    auto behind = net_test::ctx("tcp://10.0.0.1:443");
    behind->m_retries = 7;
    remote->m_next = behind;
    ASSERT_EQ(tvn::prepare_tunnel_context(local, remote, &prepared), 0);
    ASSERT_NE(prepared.get(), local.get());
    EXPECT_EQ(local->m_data, nullptr);  // the original is left alone
    const std::string sent = bytes_of(prepared->m_data);
    const std::string url = behind->m_url;
    // Nothing is carried here, so the size is the 17 fixed bytes and the URL.
    ASSERT_EQ(sent.size(), 17 + url.size());
    EXPECT_EQ(sent.substr(9, url.size()), url);
    // The last byte is the low byte of the retry count set above.
    EXPECT_EQ(sent.back(), 7);
}

}  // namespace
