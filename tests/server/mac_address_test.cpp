// The device MAC address comes from the first adapter that can carry the receiver's traffic:
// adapters that are down, loopbacks (by type, description or address) and adapters without a
// hardware address are passed over, wherever they stand in the list.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/mv_server.h"

namespace mac_address_test {

// Plain-value description of one adapter. The tests write their adapters as initializer lists of
// these, make_list turns each list into the linked list that mv_server::pick_mac_address walks,
// and the text that comes back tells which adapter was picked.
struct fake_adapter {
    const char* description;
    uint32_t type;
    uint32_t status;
    const char* ip;
    std::vector<uint8_t> mac;
};

std::unique_ptr<tvn::net_adaptors_t> make_list(const std::vector<fake_adapter>& adapters) {
    std::unique_ptr<tvn::net_adaptors_t> head;
    // Points at the empty link to fill next, first head and then the last node's next, so list
    // order is kept and an empty input returns a null head.
    std::unique_ptr<tvn::net_adaptors_t>* tail = &head;
    for (const auto& f : adapters) {
        auto a = std::make_unique<tvn::net_adaptors_t>();
        a->m_description = f.description;
        a->type = f.type;
        a->m_status = f.status;
        a->IP = f.ip;
        // Nothing bounds this copy, so a mac must fit the MAC array; an empty one copies nothing.
        std::copy(f.mac.begin(), f.mac.end(), a->MAC);
        *tail = std::move(a);
        tail = &(*tail)->next;
    }
    return head;
}

constexpr uint32_t kUp = 1, kDown = 2, kEthernet = 6, kLoopback = 24, kWifi = 71;
const std::vector<uint8_t> kMac = {0x02, 0xab, 0xcd, 0x01, 0x23, 0xef};
// Copies kMac during start-up, so it must stay defined below it.
const fake_adapter kGood = {"eth0", kEthernet, kUp, "192.0.2.7", kMac};

TEST(mac_address, first_adapter_that_qualifies) {
    struct mac_case {
        const char* name;
        std::vector<fake_adapter> list;
        bool found;
    };
    // Passed-over adapters with a hardware address have bytes unlike kMac, so a wrong pick shows
    // in the text and not just in the result.
    const mac_case cases[] = {
        {"a software loopback first", {{"lo", kLoopback, kUp, "127.0.0.1", {}}, kGood}, true},
        {"a loopback by description",
         {{"Software Loopback Interface 1", kEthernet, kUp, "10.9.9.9", {1, 2, 3, 4, 5, 6}}, kGood},
         true},
        {"a loopback by address", {{"veth", kEthernet, kUp, "127.0.0.1", {1, 2, 3, 4, 5, 6}}, kGood}, true},
        {"a down adapter first", {{"wlan0", kWifi, kDown, "198.51.100.2", {9, 9, 9, 9, 9, 9}}, kGood}, true},
        {"an adapter without MAC", {{"tun0", 131, kUp, "203.0.113.1", {}}, kGood}, true},
        {"a later good adapter is not taken",
         {kGood, {"eth1", kEthernet, kUp, "192.0.2.8", {7, 7, 7, 7, 7, 7}}},
         true},
        {"none qualifies",
         {{"lo", kLoopback, kUp, "127.0.0.1", {}}, {"eth1", kEthernet, kDown, "", {7, 7, 7, 7, 7, 7}}},
         false},
        {"an empty list", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = make_list(c.list);
        // Filled beforehand so that the cases that find nothing prove the output is emptied, not
        // left alone.
        std::string colons = "stale", plain = "stale";
        EXPECT_EQ(mv_server::pick_mac_address(list.get(), true, &colons), c.found);
        EXPECT_EQ(mv_server::pick_mac_address(list.get(), false, &plain), c.found);
        // Each byte gives two upper-case digits with its leading zero kept: 0x02 becomes "02",
        // 0xab "AB".
        EXPECT_EQ(colons, c.found ? "02:AB:CD:01:23:EF" : "");
        EXPECT_EQ(plain, c.found ? "02ABCD0123EF" : "");
    }
}

TEST(mac_address, only_the_first_six_bytes_make_the_mac) {
    const auto list =
        make_list({{"ib0", 1, kUp, "192.0.2.9", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}}});
    std::string text;
    ASSERT_TRUE(mv_server::pick_mac_address(list.get(), true, &text));
    EXPECT_EQ(text, "10:20:30:40:50:60");
    // Reuses the filled string, so the call must replace the old text, not append to it.
    ASSERT_TRUE(mv_server::pick_mac_address(list.get(), false, &text));
    EXPECT_EQ(text, "102030405060");
}

}  // namespace
