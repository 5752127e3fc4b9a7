// The media session and its direct-play engine: the observers it keeps and attaches, its
// controls and results, the built-in notice picture, and the picture cache on disk. A
// framework double stands for the receiver video source and shows what reached it.
#include "liveplay/liveplay_t.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "os/resources/resources.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"
#include "video_framework_double.h"

namespace media_session_test {

using namespace miravon::test;
namespace fs = std::filesystem;

// Drives a live-play session from outside: each fixture test opens it with an observer, pushes
// items, then compares return codes with what arrived in the source double's queue and which files
// lie in the cache folder. The helpers build the argument structures and drain the queue, so the
// tests themselves state just inputs and results. Session, framework double and temporary folder
// are shared within one test and built afresh for the next. Order matters throughout: pushes need
// an open session, and close ends both the engine and the cached pictures, so what is kept must be
// checked before it.
class media_session : public ::testing::Test {
protected:
    void SetUp() override {
        // The member is const, so a local copy supplies the writable characters that data() has to
        // hand over here.
        std::string folder = cache;
        session.control(liveplay_control::cache_folder, folder.data());
    }

    // The list is filled from slot 0 with count as the write position, so it reaches the session
    // packed. The return value is the session's own, which lets callers assert on it.
    int32_t open(std::initializer_list<Corvane::IVideoInput*> observers, int32_t media_type = 2) {
        liveplay_config config;
        config.media_type = media_type;
        for (auto* o : observers)
            config.observers.observers[config.observers.count++] = o;
        return session.open(&config);
    }
    // Sends the list under a raw code: the merge test below shows 6 adding observers and 7
    // removing them. The list is a local, so it ends with the call.
    int32_t control(int32_t code, std::initializer_list<Corvane::IVideoInput*> observers) {
        liveplay_observer_list list;
        for (auto* o : observers)
            list.observers[list.count++] = o;
        return session.control(code, &list);
    }
    int32_t push(int32_t media_type, const std::vector<uint8_t>& data, int64_t time) {
        liveplay_item_info info;
        info.timestamp = time;
        liveplay_item item;
        item.media_type = media_type;
        item.info = &info;
        // An empty vector becomes a null pointer with length 0, so "no data" looks the same
        // whatever data() would return for an empty vector.
        item.data = data.empty() ? nullptr : data.data();
        item.length = static_cast<int32_t>(data.size());
        return session.push(&item);
    }
    // Leaving data out asks for a picture by name alone, which the session can answer just from
    // its cache. Giving data supplies the bytes to store, to show, or both, as the flags say.
    int32_t picture(const char* name, int32_t flags, const std::string& data = "") {
        liveplay_item_info info;
        info.name = name;
        // Taking the length of a null string is undefined, so a null name is passed on with length
        // 0. This lets the name test send null through the same helper.
        info.name_length = name ? static_cast<int32_t>(std::char_traits<char>::length(name)) : 0;
        info.flags = flags;
        liveplay_item item;
        item.media_type = liveplay_media::jpeg;
        item.info = &info;
        item.data = data.empty() ? nullptr : reinterpret_cast<const uint8_t*>(data.data());
        item.length = static_cast<int32_t>(data.size());
        return session.push(&item);
    }
    // The observers the session keeps, in order.
    std::vector<Corvane::IVideoInput*> kept() {
        const liveplay_observer_list list = session.observers();
        return std::vector<Corvane::IVideoInput*>(list.observers, list.observers + list.count);
    }
    // The payloads that reached the source since the last call, in order.
    std::vector<std::string> shown() {
        // Payloads are copied out first, because the second loop hands the packets back to the
        // plug-in and their bytes must not be read after that. Clearing comes last, since the
        // release loop still needs the records. A test that calls this twice in a row sees an
        // empty result the second time.
        std::vector<std::string> out;
        if (source_double* s = framework.source()) {
            for (const auto& r : s->queue) {
                const auto p = r.payload();
                out.emplace_back(p.begin(), p.end());
            }
            for (const auto& r : s->queue)
                s->plugin->release_packet(const_cast<uint8_t*>(r.bytes.data()), static_cast<uint32_t>(r.bytes.size()));
            s->queue.clear();
        }
        return out;
    }
    // The names of the files in the cache folder, sorted.
    std::vector<std::string> files(const std::string& folder) {
        std::vector<std::string> names;
        // With an error code, a folder that does not exist gives an empty range instead of an
        // exception. An empty result therefore does not prove that the folder exists; a test that
        // cares must check that separately.
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(folder, ignored))
            names.push_back(e.path().filename().string());
        // Directory order is unspecified, so sorting is what allows comparison with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are destroyed in reverse order: the session goes first, while the framework and the
    // temporary folder it works with still exist. Moving session above either of them would break
    // that.
    framework_double framework;  // outlives the session
    temp_dir dir;
    const std::string cache = dir / "cache/";
    ns_liveplay::liveplay_t session;
};

TEST_F(media_session, observer_lists_merge_and_stay_packed) {
    std::vector<Corvane::IVideoInput*> fifteen_more;
    // Nodes 4 to 18 are fifteen new observers. Added to the three kept by then they would make 18,
    // so two must be turned away.
    for (int i = 4; i < 19; ++i)
        fifteen_more.push_back(node(i));
    struct merge_step {
        const char* name;
        int32_t code;
        std::vector<Corvane::IVideoInput*> request;
        int32_t count;  // the request's count; -1: its size
        std::vector<int> expect;
    };
    // The steps run on one session and each starts from the list the previous one left, so they
    // cannot be reordered or removed singly. No engine is open here: the list is kept by the
    // session itself.
    const merge_step steps[] = {
        {"attach three", 6, {node(0), node(1), node(2)}, -1, {0, 1, 2}},
        {"null entries are skipped, known ones kept once", 6, {node(1), nullptr, node(3)}, -1, {0, 1, 2, 3}},
        {"detach packs the rest in order", 7, {node(1)}, -1, {0, 2, 3}},
        {"count 17 changes nothing", 6, {node(9)}, 17, {0, 2, 3}},
        {"count 0 changes nothing", 7, {node(0)}, 0, {0, 2, 3}},
        {"16 at most", 6, {}, -2, {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"a removal from a full list leaves 15 packed", 7, {node(5)}, -1,
         {0, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        liveplay_observer_list list;
        const auto& request = s.count == -2 ? fifteen_more : s.request;
        for (size_t i = 0; i < request.size() && i < 16; ++i)
            list.observers[i] = request[i];
        // Both negative markers take the request's size, here 15 for -2; 0 and 17 go through
        // unchanged, because they are the cases under test.
        list.count = s.count < 0 ? static_cast<int32_t>(std::min<size_t>(request.size(), 16)) : s.count;
        EXPECT_EQ(session.control(s.code, &list), 0) << "control always answers 0";
        std::vector<Corvane::IVideoInput*> expect;
        for (int i : s.expect)
            expect.push_back(node(i));
        EXPECT_EQ(kept(), expect);
    }
}

TEST_F(media_session, calls_answer_as_the_session_defines_them) {
    EXPECT_EQ(push(liveplay_media::h264, {1}, 1), liveplay_rc::not_supported) << "no engine before open";
    EXPECT_EQ(push(liveplay_media::notice, {}, 0), liveplay_rc::not_supported);
    EXPECT_EQ(session.control(liveplay_control::attach_observers, nullptr), 0);
    int32_t volume = 9;
    EXPECT_EQ(session.control(99, &volume), 0);
    double value = 7.5;
    EXPECT_EQ(session.set_property(1, &value), liveplay_rc::not_supported);
    // The null pointer is what is refused here; the next call, with a valid pointer, answers 0 and
    // yet writes nothing, which the starting value 7.5 makes visible.
    EXPECT_EQ(session.get_property(1, nullptr), liveplay_rc::bad_argument);
    EXPECT_EQ(session.get_property(2, &value), 0);
    EXPECT_EQ(value, 7.5) << "left as it was";

    ASSERT_EQ(open({node(0)}), 0);
    struct push_case {
        const char* name;
        int32_t media_type;
        bool with_info;
        int32_t expect;
    };
    // Types 0 and -3 are refused as unsupported, while type 5 gets the different answer
    // bad_argument because this opening set up no audio sink. The last two rows differ in the info
    // pointer alone, which pins the refusal on it.
    const push_case cases[] = {
        {"type 0", 0, true, liveplay_rc::not_supported},
        {"negative type", -3, true, liveplay_rc::not_supported},
        {"audio without an audio sink", 5, true, liveplay_rc::bad_argument},
        {"video without info", liveplay_media::h264, false, liveplay_rc::bad_argument},
        {"video", liveplay_media::h264, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        liveplay_item_info info;
        liveplay_item item;
        item.media_type = c.media_type;
        item.info = c.with_info ? &info : nullptr;
        const uint8_t data[] = {0, 0, 0, 1, 9, 0xf0};
        item.data = data;
        item.length = sizeof data;
        EXPECT_EQ(session.push(&item), c.expect);
    }
    EXPECT_EQ(session.close(), 0);
    EXPECT_EQ(push(liveplay_media::h264, {1}, 1), liveplay_rc::not_supported) << "no engine after close";
}

TEST_F(media_session, the_first_push_attaches_every_observer_once_per_opening) {
    EXPECT_EQ(control(6, {node(1)}), 0);  // kept for later: no engine yet
    ASSERT_EQ(open({node(0)}), 0);
    source_double* first = framework.source();
    ASSERT_NE(first, nullptr);
    // Opening connects the observer from its own configuration and not yet node 1, which was kept
    // earlier; that one waits for the first push.
    EXPECT_EQ(framework.calls, (std::vector<std::string>{"connect " + framework.name(first, node(0))}));
    framework.calls.clear();

    const std::vector<uint8_t> unit = {0, 0, 0, 1, 9, 0xf0};
    ASSERT_EQ(push(liveplay_media::h264, unit, 40), 0);
    EXPECT_EQ(framework.calls, (std::vector<std::string>{"connect " + framework.name(first, node(1))}));
    ASSERT_EQ(push(liveplay_media::h264, unit, 80), 0);
    ASSERT_EQ(open({node(0)}), 0);  // again without close: the sink stays
    ASSERT_EQ(push(liveplay_media::h264, unit, 120), 0);
    // The log was last cleared before the first push, so the single entry is that push's
    // connection of node 1. Two further pushes and a second open have added none.
    EXPECT_EQ(framework.calls.size(), 1u) << "later pushes attach nothing";
    // One push came after the second open, and the units queued before it are still there.
    EXPECT_EQ(shown().size(), 3u);

    // After close the kept observers are attached again, to a new source.
    ASSERT_EQ(session.close(), 0);
    EXPECT_TRUE(first->released);
    // Cleared after close, so that whatever closing logged does not mix with the connections of
    // the new opening.
    framework.calls.clear();
    ASSERT_EQ(open({node(0)}), 0);
    ASSERT_EQ(push(liveplay_media::h264, unit, 40), 0);
    source_double* second = framework.source();
    EXPECT_EQ(framework.calls, (std::vector<std::string>{"connect " + framework.name(second, node(0)),
                                                          "connect " + framework.name(second, node(1))}));
    // The kept order differs from the connection order: node 1 was kept before the first open, so
    // it leads, though node 0 connects first. Opening three times with node 0 has not listed it
    // twice.
    EXPECT_EQ(kept(), (std::vector<Corvane::IVideoInput*>{node(1), node(0)}));
    // Called for its side effect: it hands the queued packet back to the plug-in before the test
    // ends.
    shown();
}

// The end of the video stream goes through the engine to the video sink, which has the
// decoders give up what they hold and waits for the source as long as the value says.
TEST_F(media_session, the_end_of_the_video_stream_reaches_the_video_sink_with_its_wait) {
    // The value travels by address. The source double records the 700 it is given, which shows
    // that it arrives unchanged.
    uint32_t bound = 700;
    EXPECT_EQ(session.control(liveplay_control::end_of_stream, &bound), 0) << "no engine yet";
    ASSERT_EQ(open({node(0)}), 0);
    source_double* source = framework.source();
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(push(liveplay_media::h264, {0, 0, 0, 1, 9, 0xf0}, 40), 0);
    EXPECT_EQ(session.control(liveplay_control::end_of_stream, nullptr), 0);
    EXPECT_EQ(source->idle_waits, 0) << "without a value, nothing";
    EXPECT_EQ(session.control(liveplay_control::end_of_stream, &bound), 0);
    // The count goes from 0 to 1 here, so neither the call before open nor the one with a null
    // value caused a wait.
    EXPECT_EQ(source->idle_waits, 1);
    EXPECT_EQ(source->last_idle_bound, 700u);
    EXPECT_TRUE(source->queue.empty()) << "the unit and the end went through the plug-in";
}

TEST_F(media_session, the_notice_shows_the_built_in_picture) {
    const auto notice = os::resources::jpg(200);
    ASSERT_FALSE(notice.empty());
    ASSERT_EQ(open({node(0)}), 0);
    liveplay_item item;  // no info, no data: the sender's text is not read
    item.media_type = liveplay_media::notice;
    item.info = nullptr;
    ASSERT_EQ(session.push(&item), 0);
    ASSERT_EQ(session.push(&item), 0);
    source_double* source = framework.source();
    // The queue is read directly instead of through shown(), which would empty it and leave
    // deliver_all nothing to decode.
    ASSERT_EQ(source->queue.size(), 2u);
    // The item went in as a notice and comes out as an ordinary jpeg record, so the receiving side
    // needs no notice type of its own.
    EXPECT_EQ(source->queue[0].record().media_type, liveplay_media::jpeg);
    EXPECT_EQ(source->queue[0].payload(), std::vector<uint8_t>(notice.begin(), notice.end()));
    EXPECT_TRUE(files(cache).empty()) << "shown, never cached";

    const auto pictures = source->deliver_all();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(std::vector<uint32_t>(pictures[0].region, pictures[0].region + 4),
              (std::vector<uint32_t>{0, 0, 400, 400}));
    EXPECT_EQ(pictures[0].full_range, 1u);
    // Placed after the checks that need no outside tool, so those still run where ffmpeg is
    // absent.
    if (!have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    const auto reference =
        ffmpeg_frame_md5s(MIRAVON_SOURCE_DIR "/os/resources/images/notice_unsupported.jpg", "yuvj420p");
    ASSERT_EQ(reference.size(), 1u);
    // The reference is decoded from the image in the source tree, the delivered picture from
    // resource 200. Both must hold the same image, so a change to one has to be made to the other.
    EXPECT_EQ(md5_hex(visible_planes(pictures[0].bytes, 400, 400, 400, 400)), reference[0]);
}

TEST_F(media_session, pictures_are_kept_16_at_most_the_least_recently_used_going_first) {
    ASSERT_EQ(open({node(0)}), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) {
        names.push_back("p" + std::to_string(100 + i));
        ASSERT_EQ(picture(names.back().c_str(), liveplay_picture::store, "jpeg " + names.back()), 0);
    }
    EXPECT_TRUE(shown().empty()) << "stored only";
    EXPECT_EQ(files(cache).size(), 16u);

    // Shown by name, the oldest becomes the newest; the next new name evicts the second.
    ASSERT_EQ(picture("p100", liveplay_picture::show), 0);
    EXPECT_EQ(shown(), std::vector<std::string>{"jpeg p100"}) << "read back from its file";
    ASSERT_EQ(picture("p116", liveplay_picture::store | liveplay_picture::show, "jpeg p116"), 0);
    EXPECT_EQ(shown(), std::vector<std::string>{"jpeg p116"});
    const auto left = files(cache);
    EXPECT_EQ(left.size(), 16u);
    EXPECT_EQ(std::count(left.begin(), left.end(), "p101.tmp"), 0) << "its file is deleted";
    EXPECT_EQ(std::count(left.begin(), left.end(), "p100.tmp"), 1);
    EXPECT_EQ(picture("p101", liveplay_picture::show), liveplay_rc::not_cached);

    // A name already cached is not written again; a file cut short is not shown.
    write_file(cache + "p102.tmp", std::string("JPEG P102"));
    EXPECT_EQ(picture("p102", liveplay_picture::store, "other bytes"), 0);
    ASSERT_EQ(picture("p102", liveplay_picture::show), 0);
    EXPECT_EQ(shown(), std::vector<std::string>{"JPEG P102"});
    // Five bytes stand where nine were stored, so the read fails and nothing reaches the source.
    write_file(cache + "p103.tmp", std::string("short"));
    EXPECT_EQ(picture("p103", liveplay_picture::show), liveplay_rc::out_of_range);
    EXPECT_TRUE(shown().empty());

    // Shown with its bytes, a picture is not cached.
    ASSERT_EQ(picture("p200", liveplay_picture::show, "jpeg p200"), 0);
    EXPECT_EQ(shown(), std::vector<std::string>{"jpeg p200"});
    EXPECT_EQ(picture("p200", liveplay_picture::show), liveplay_rc::not_cached);

    ASSERT_EQ(session.close(), 0);
    EXPECT_TRUE(files(cache).empty()) << "close deletes every picture";
    // Needed beside the check above, because files() would also be empty if the folder were gone.
    EXPECT_TRUE(fs::is_directory(cache)) << "and keeps the folder";
}

TEST_F(media_session, a_picture_name_must_be_a_plain_file_name) {
    ASSERT_EQ(open({node(0)}), 0);
    struct name_case {
        const char* name;
        int32_t expect;
    };
    // Separators, a colon, the exact name ".." and an empty or null name are refused. Dots inside
    // a longer name are harmless, so "a..b" and "..." pass.
    const name_case cases[] = {
        {nullptr, liveplay_rc::bad_argument}, {"", liveplay_rc::bad_argument},
        {"..", liveplay_rc::bad_argument},    {"../up", liveplay_rc::bad_argument},
        {"a/b", liveplay_rc::bad_argument},   {"..\\up", liveplay_rc::bad_argument},
        {"c:d", liveplay_rc::bad_argument},   {"/abs", liveplay_rc::bad_argument},
        {"a..b", 0},                          {"...", 0},
        {"AssetKey-1F2E.jpg", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "null");
        EXPECT_EQ(picture(c.name, liveplay_picture::store | liveplay_picture::show, "jpeg"), c.expect);
    }
    // The suffix .tmp is added to the full name, so "..." becomes "....tmp" and a .jpg ending
    // stays. The order is by character code: dot, capitals, small letters.
    EXPECT_EQ(files(cache), (std::vector<std::string>{"....tmp", "AssetKey-1F2E.jpg.tmp", "a..b.tmp"}));
    // A name such as "../up", if it were followed, would leave its file in this parent folder.
    EXPECT_EQ(files(dir.path()), std::vector<std::string>{"cache"}) << "nothing written beside the folder";
    EXPECT_EQ(shown().size(), 3u);
}

TEST_F(media_session, the_cache_folder_changes_at_the_next_open) {
    ASSERT_EQ(open({node(0)}), 0);
    std::string other = dir / "other/";
    ASSERT_EQ(session.control(liveplay_control::cache_folder, other.data()), 0);
    ASSERT_EQ(picture("a", liveplay_picture::store, "1"), 0);
    // The new folder was named while the session was open, yet this picture still goes to the old
    // one.
    EXPECT_EQ(files(cache), std::vector<std::string>{"a.tmp"});
    ASSERT_EQ(session.close(), 0);
    ASSERT_EQ(open({node(0)}), 0);
    ASSERT_EQ(picture("b", liveplay_picture::store, "2"), 0);
    EXPECT_EQ(files(other), std::vector<std::string>{"b.tmp"});
}

// A plain TEST without the fixture, whose SetUp would name a folder and hide the default. The
// environment variable is set before the session is built, so the default falls inside the
// temporary folder and not in the real user's cache.
TEST(media_session_default, pictures_go_to_the_users_cache_folder_until_the_core_names_one) {
    temp_dir dir;
    scoped_env xdg("XDG_CACHE_HOME", dir / "xdg");
    framework_double framework;
    ns_liveplay::liveplay_t session;
    EXPECT_EQ(session.cache_folder(), dir / "xdg/Vexo/cache/");
    liveplay_config config;
    config.media_type = 2;
    config.observers.count = 1;
    config.observers.observers[0] = node(0);
    ASSERT_EQ(session.open(&config), 0);
    liveplay_item_info info;
    info.name = "first";
    info.flags = liveplay_picture::store;
    liveplay_item item;
    item.media_type = liveplay_media::jpeg;
    item.info = &info;
    const uint8_t data[] = {0xff, 0xd8};
    item.data = data;
    item.length = sizeof data;
    ASSERT_EQ(session.push(&item), 0);
    EXPECT_TRUE(fs::exists(dir / "xdg/Vexo/cache/first.tmp"));
    EXPECT_FALSE(fs::exists("first.tmp")) << "never beside the working directory";
    // The mask keeps the nine read, write and execute bits; equality with owner_all means group
    // and others have none.
    EXPECT_EQ(fs::status(dir / "xdg/Vexo/cache").permissions() & fs::perms::all, fs::perms::owner_all)
        << "the folder is the user's alone";
}

}  // namespace
