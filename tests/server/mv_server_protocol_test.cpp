// The server-protocol registry: entries and their protocol objects per connection, the
// second connection of a sender, the port-5000 list, the probe entry and the media session
// it creates, opens, steers and clears.
#include "server/mv_server_protocol.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/platform/net/transport.h"
#include "support/recording_liveplay.h"

namespace mv_server_protocol_test {

using transport_ref = tvn::ref_auto_ptr<tvn::protocol_transport_t>;

// Transports without sockets: the registry only tells them apart.
std::vector<transport_ref> transports(size_t n) {
    // The vector holds the references, so a test keeps it in a local for as long as it passes the
    // raw pointers from get() to the registry.
    std::vector<transport_ref> out;
    for (size_t i = 0; i < n; ++i)
        out.emplace_back(tvn::protocol_transport_t::create(nullptr));
    return out;
}

// A receiver the tests know only by its address; it drops whatever audio it is given and returns
// 0.
struct decoded_audio final : liveplay_data_it {
    int32_t audio_item(const liveplay_audio_item&) override { return 0; }
};

using miravon::test::recording_liveplay;

// The downcast is unchecked: it holds only while the fixture's recording scope makes the registry
// create recording sessions. With no session it yields null, so callers test the result before
// using it.
recording_liveplay* session_of(mv_server_protocol& registry) {
    return static_cast<recording_liveplay*>(registry.liveplay());
}

std::string repeated(const std::string& piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += piece;
    return s;
}

// The registry is one object for the whole process, so what a test leaves in it is there for the
// next. The probe entry even survives clear(true), hence its own close call before and after each
// test.
class registry_test : public ::testing::Test {
protected:
    void SetUp() override { registry.close_probe_entry(); }
    void TearDown() override { registry.close_probe_entry(); }
    // A media session that no render node opened.
    recording_liveplay* make_session() {
        // The result is not looked at; callers check the returned pointer instead.
        registry.start_liveplay(nullptr, nullptr);
        return session_of(registry);
    }
    // Being a member, the scope is in force before SetUp runs and ends only after TearDown.
    miravon::test::recording_liveplay_scope recording;
    mv_server_protocol& registry = mv_server_protocol::get_instance();
};

TEST_F(registry_test, a_created_entry_owns_a_protocol_object_bound_to_the_media_session) {
    ASSERT_NE(make_session(), nullptr);
    auto t = transports(1);
    // The leading 5 counts the characters after it, the length-prefixed form of DNS TXT data.
    // Single characters instead of a string literal keep a terminating zero out of sizeof, which
    // is 6 here.
    static const uint8_t airplay_txt[] = {5, 'a', '=', 'b', 'c', 'd'};
    mv_txt_info txt;
    txt.txt = {{"srvname", "Vexo-x"}, {"model", "AppleTV3,2"}};
    txt.airplay.assign(airplay_txt, airplay_txt + sizeof airplay_txt);
    decoded_audio pcm;
    ASSERT_TRUE(registry.add_control_connection(t[0].get(), &txt, &pcm, true));

    air_negotiation* protocol = registry.find_protocol(t[0].get());
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->pcm_receiver(), &pcm);
    air_session* record = protocol->session();
    ASSERT_NE(record, nullptr);
    // This is why the session is made before the connection is added: the entry's record is
    // expected to point at it.
    EXPECT_EQ(record->sink, registry.liveplay());
    EXPECT_EQ(record->txt_info, txt.txt);
    EXPECT_EQ(record->airplay_txt, txt.airplay);
    EXPECT_TRUE(record->raop_txt.empty());
    // The entry has one connection and an unused place for a second. A lookup that compared null
    // with that empty place would wrongly return this protocol object.
    EXPECT_EQ(registry.find_protocol(nullptr), nullptr) << "empty transport fields never match";
}

TEST_F(registry_test, a_second_connection_attaches_to_the_last_entry_only_once) {
    auto t = transports(4);
    EXPECT_FALSE(registry.add_control_connection(t[0].get(), nullptr, nullptr, false)) << "no entry yet";
    ASSERT_TRUE(registry.add_control_connection(t[0].get(), nullptr, nullptr, true));
    // Two entries are needed to tell "the last" from "the first" when the next connection
    // attaches.
    ASSERT_TRUE(registry.add_control_connection(t[1].get(), nullptr, nullptr, true));
    EXPECT_TRUE(registry.add_control_connection(t[2].get(), nullptr, nullptr, false));
    EXPECT_EQ(registry.find_protocol(t[2].get()), registry.find_protocol(t[1].get())) << "the last entry's";
    EXPECT_NE(registry.find_protocol(t[2].get()), registry.find_protocol(t[0].get()));
    // The first entry still has a free place, but only the last one is considered, so the call
    // fails and the transport stays unknown to the registry.
    EXPECT_FALSE(registry.add_control_connection(t[3].get(), nullptr, nullptr, false)) << "it has a second";
    EXPECT_EQ(registry.find_protocol(t[3].get()), nullptr);
    EXPECT_EQ(registry.control_entry_count(), 2u);
}

TEST_F(registry_test, an_entry_lives_until_its_last_connection_is_removed) {
    auto t = transports(3);
    ASSERT_TRUE(registry.add_control_connection(t[0].get(), nullptr, nullptr, true));
    ASSERT_TRUE(registry.add_control_connection(t[1].get(), nullptr, nullptr, false));
    // Looked up through the second connection and kept, to show below that losing the first one
    // does not replace the object.
    air_negotiation* protocol = registry.find_protocol(t[1].get());
    ASSERT_NE(protocol, nullptr);

    registry.remove(t[0].get());
    EXPECT_EQ(registry.control_entry_count(), 1u);
    EXPECT_EQ(registry.find_protocol(t[0].get()), nullptr);
    EXPECT_EQ(registry.find_protocol(t[1].get()), protocol) << "the second still finds it";

    registry.remove(t[2].get());  // in no list: nothing happens
    EXPECT_EQ(registry.control_entry_count(), 1u);

    registry.remove(t[1].get());
    EXPECT_EQ(registry.control_entry_count(), 0u);
    EXPECT_EQ(registry.find_protocol(t[1].get()), nullptr);
}

TEST_F(registry_test, port_5000_entries_pair_up_and_are_found_first) {
    auto t = transports(4);
    // This call takes no flag for new or attached: the list decides by whether its last entry has
    // a free place. The three adds give the entries {t0, t1} and {t2}.
    registry.add_airplay_connection(t[0].get(), nullptr, nullptr);
    registry.add_airplay_connection(t[1].get(), nullptr, nullptr);  // the first entry's second
    EXPECT_EQ(registry.airplay_entry_count(), 1u);
    air_negotiation* shared = registry.find_protocol(t[0].get());
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(registry.find_protocol(t[1].get()), shared);
    registry.add_airplay_connection(t[2].get(), nullptr, nullptr);  // a new entry
    EXPECT_EQ(registry.airplay_entry_count(), 2u);

    // A transport in both lists finds the port-5000 entry.
    ASSERT_TRUE(registry.add_control_connection(t[0].get(), nullptr, nullptr, true));
    // The control entry just made has a protocol object of its own, so getting the shared one
    // proves the order of the search. That control entry is also the one still counted at the end
    // of the test.
    EXPECT_EQ(registry.find_protocol(t[0].get()), shared);

    // Of a pair, a leaving transport is marked gone and the entry stays; then it goes.
    registry.remove_airplay(t[0].get());
    EXPECT_EQ(registry.find_protocol(t[1].get()), shared);
    EXPECT_EQ(registry.airplay_entry_count(), 2u);
    registry.remove_airplay(t[1].get());
    // The pair {t0, t1} is gone and {t2} is left.
    EXPECT_EQ(registry.airplay_entry_count(), 1u);

    // remove() looks in the port-5000 list only for a transport no control entry has.
    registry.remove(t[2].get());
    EXPECT_EQ(registry.airplay_entry_count(), 0u);
    EXPECT_EQ(registry.control_entry_count(), 1u);
}

TEST_F(registry_test, the_probe_entry_is_made_once_without_media_session_and_outlives_clear) {
    EXPECT_EQ(registry.probe_protocol(), nullptr);
    // A session exists on purpose: the null sink below then shows that the probe entry is not
    // given one even when there is one to give.
    ASSERT_NE(make_session(), nullptr);
    ASSERT_TRUE(registry.open_probe_entry(nullptr));
    air_negotiation* probe = registry.probe_protocol();
    ASSERT_NE(probe, nullptr);
    ASSERT_NE(probe->session(), nullptr);
    EXPECT_EQ(probe->session()->sink, nullptr);
    // True means that the entry exists, not that this call made it; the object stays the same.
    EXPECT_TRUE(registry.open_probe_entry(nullptr));
    EXPECT_EQ(registry.probe_protocol(), probe);
    registry.clear(true);
    EXPECT_EQ(registry.probe_protocol(), probe);
    registry.close_probe_entry();
    EXPECT_EQ(registry.probe_protocol(), nullptr);
}

TEST_F(registry_test, the_media_session_is_created_opened_steered_and_cleared) {
    // Nothing may call through this pointer, since there is only an int behind it. It serves to be
    // passed on and compared.
    int node = 0;  // a render node only by its address
    auto* render = reinterpret_cast<Corvane::IVideoInput*>(&node);
    EXPECT_FALSE(registry.open_liveplay(render, u"/c/")) << "no session yet";
    EXPECT_FALSE(registry.control_liveplay(liveplay_control::audio_device, &node));
    // The counter runs on across tests, so only differences from this starting value mean
    // anything.
    const int32_t made = registry.sessions_made();

    ASSERT_TRUE(registry.start_liveplay(render, u"/cache/\u00e9/"));
    EXPECT_EQ(registry.sessions_made(), made + 1);
    recording_liveplay* session = session_of(registry);
    ASSERT_NE(session, nullptr);
    // The folder goes in as UTF-16 and arrives as UTF-8: the unit 00e9 becomes the bytes c3 a9.
    // Comparing the whole list also fixes the order, the folder before the open.
    EXPECT_EQ(session->calls.lines(), (std::vector<std::string>{"control 8 /cache/\xc3\xa9/", "open 2"}));
    EXPECT_TRUE(session->is_open());
    ASSERT_TRUE(registry.start_liveplay(render, nullptr));
    EXPECT_EQ(registry.sessions_made(), made + 1) << "one session at a time";

    // The control takes a pointer to the number, and the recorded line shows the value 3 read
    // through it.
    int32_t device = 3;
    session->calls.clear();
    EXPECT_TRUE(registry.control_liveplay(liveplay_control::audio_device, &device));
    EXPECT_EQ(session->calls.lines(), std::vector<std::string>{"control 11 3"});

    // Cleared without destroying: the same session, closed, opens again.
    auto t = transports(1);
    ASSERT_TRUE(registry.add_control_connection(t[0].get(), nullptr, nullptr, true));
    // With false the entries go and the session is closed, but its object stays, so the local
    // pointer may still be used in the next lines.
    registry.clear(false);
    EXPECT_EQ(registry.control_entry_count(), 0u);
    EXPECT_EQ(session_of(registry), session);
    EXPECT_FALSE(session->is_open());
    EXPECT_TRUE(registry.open_liveplay(render, nullptr));
    EXPECT_TRUE(session->is_open());

    // Destroyed: nothing to steer until a start makes a new one.
    registry.clear(true);
    // From here on the old session pointer must not be used, as its object is gone.
    EXPECT_EQ(registry.liveplay(), nullptr);
    EXPECT_FALSE(registry.control_liveplay(liveplay_control::audio_device, &device));
    registry.close_liveplay();  // harmless without one
    ASSERT_TRUE(registry.start_liveplay(render, nullptr));
    // Two for the whole test: the first start and this one. Neither the repeated start nor the
    // reopening after clear(false) counts.
    EXPECT_EQ(registry.sessions_made(), made + 2);
}

TEST_F(registry_test, the_cache_folder_reaches_the_session_as_at_most_259_bytes_of_whole_characters) {
    recording_liveplay* session = make_session();
    ASSERT_NE(session, nullptr);
    // 129 two-byte characters are 258 bytes; a 130th would pass 259 and is dropped whole.
    for (size_t n : {129u, 130u}) {
        SCOPED_TRACE(n);
        // Both rounds use the same session, so the earlier calls must go for at(0) to be this
        // round's folder.
        session->calls.clear();
        const std::u16string folder(n, u'\u00e9');
        registry.open_liveplay(nullptr, folder.c_str());
        EXPECT_EQ(session->calls.lines().at(0), "control 8 " + repeated("\xc3\xa9", 129));
    }
}

TEST_F(registry_test, a_window_record_is_a_one_entry_observer_list) {
    int node = 0;
    auto* render = reinterpret_cast<Corvane::IVideoInput*>(&node);
    liveplay_observer_list record;
    // The count tells how many places of the array are in use; only the first is filled here.
    record.count = 1;
    record.observers[0] = render;
    EXPECT_FALSE(registry.control_liveplay(liveplay_control::attach_observers, &record)) << "no session";
    ASSERT_NE(make_session(), nullptr);
    session_of(registry)->calls.clear();
    EXPECT_TRUE(registry.control_liveplay(liveplay_control::attach_observers, &record));
    EXPECT_TRUE(registry.control_liveplay(liveplay_control::detach_observers, &record));
    // How a pointer is printed is up to the standard library, so the expected text is streamed,
    // not written out. Each line then reads control number, observer count, address.
    std::ostringstream node_text;
    node_text << static_cast<const void*>(render);
    EXPECT_EQ(session_of(registry)->calls.lines(),
              (std::vector<std::string>{"control 6 1 " + node_text.str(), "control 7 1 " + node_text.str()}));
}

}  // namespace
