/*
 * Takes the utility log through two lives, in module 13 with a heap ring and then in module 22
 * with a shared one, and judges both by what can be read back. ring_text copies a ring out as
 * text, and line_texts picks this process's lines with a given tag from that copy. The order of
 * the tests matters: the first expects a log that has not been opened yet, and the second ends
 * with the log manager gone.
 */
#include "app/process_log.h"
#include "app/gmv_util_log.h"
#include "app/gmv_util_settings.h"
#include "common/platform/util/mlog_mgr.h"
#include "os/shm.h"
#include "os/sysinfo.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <string>

namespace process_log_test {

// The module's ring as text, oldest first; empty when the module is not open.
std::string ring_text(int32_t module) {
    std::string text;
    // Held until the return, so fetching the manager and walking its ring happen under one guard.
    tvn::mlog_guard_t hold;
    tvn::it_mlog_mgr* mgr = tvn::get_mlog_mgr();
    if (mgr == nullptr) return text;
    // The callback captures nothing, so the string it appends to travels through the context
    // pointer.
    mgr->for_each(module, &text, [](void* context, const uint8_t* data, uint32_t length) {
        static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
    });
    return text;
}

// What follows the prefix "<time>\t<tag>\t[pid:tid]\tINFO\t" of every line with this tag.
std::vector<std::string> line_texts(const std::string& ring, const std::string& tag) {
    std::vector<std::string> texts;
    // A shared ring can hold lines of other processes, so the pid is part of the match; the colon
    // keeps pid 71 from matching 712.
    const std::string prefix = "\t" + tag + "\t[" + std::to_string(getpid()) + ":";
    for (size_t at = 0; (at = ring.find(prefix, at)) != std::string::npos;) {
        const size_t level = ring.find("\tINFO\t", at);
        const size_t end = ring.find('\n', at);
        // A level found past the newline belongs to a later line, and a missing newline means an
        // unfinished line; either one ends the scan with the texts gathered so far.
        if (level == std::string::npos || end == std::string::npos || level > end) break;
        // The level mark is 6 characters long: with the mark at 40 and the newline at 59, the text
        // is the 13 characters from 46.
        texts.push_back(ring.substr(level + 6, end - level - 6));
        at = end;
    }
    return texts;
}

// Runs first in this file: the shared utility log below ends the module logs for good.
TEST(utility_log, writes_cut_lines_into_its_module_ring_only_while_open) {
    gmv_static_util_wrapper& w = gmv_static_util_wrapper::instance();
    ASSERT_EQ(w.module(), -1);
    gmv_util_log_open("/nonexistent-miravon-base", 3);
    EXPECT_EQ(w.module(), -1) << "type 3 opens nothing";
    gmv_util_log_printf("nothing %d", 1);
    EXPECT_EQ(w.line_counter(), 0u);
    EXPECT_EQ(gmv_util_settings::instance().base_folder(), "/nonexistent-miravon-base");
    EXPECT_EQ(gmv_util_settings::instance().module_path(), os::executable_path());
    EXPECT_EQ(gmv_util_settings::instance().module_file_name(), "vx_app_tests");

    gmv_util_log_open(nullptr, 0);
    ASSERT_EQ(w.module(), 13);
    EXPECT_FALSE(w.shared());
    gmv_util_log_open(nullptr, 1);
    EXPECT_EQ(w.module(), 13) << "a second start while open does nothing";

    gmv_util_log_printf("first %s %d", "line", 42);
    gmv_util_log_printf("%s", std::string(2000, 'x').c_str());
    // A null text adds no line, so the counter stays at 2.
    gmv_util_log_write(nullptr);
    EXPECT_EQ(w.line_counter(), 2u);
    const std::vector<std::string> texts = line_texts(ring_text(13), "GMVShare");
    ASSERT_EQ(texts.size(), 2u) << ring_text(13);
    EXPECT_EQ(texts[0], "first line 42");
    EXPECT_EQ(texts[1], std::string(1024, 'x')) << "cut to 1024 characters";

    gmv_util_log_close();
    EXPECT_EQ(w.module(), -1);
    EXPECT_EQ(ring_text(13), "") << "closing closes the module's ring";
    gmv_util_log_printf("after close");
    // ring_text is also empty when there is no manager, so this check makes the empty ring below
    // mean a closed module.
    ASSERT_NE(tvn::get_mlog_mgr(), nullptr) << "a heap utility log leaves the manager in place";
    EXPECT_EQ(ring_text(13), "");
}

TEST(process_log, start_up_opens_the_shared_miravon_ring_and_attaches_no_empty_log) {
    EXPECT_EQ(process_logger().file_name(), "") << "the process logger has no base name";
    process_logger().log(3, 0, 0, "dropped");
    EXPECT_FALSE(process_logger().initialised());
    EXPECT_EQ(process_log_attachment(), "");
    auto traffic = make_transport_traffic_logger();
    traffic->log(3, 0, 0, "dropped too: no logs folder is chosen");
    EXPECT_FALSE(traffic->initialised());

    process_log_start();
    gmv_static_util_wrapper& w = gmv_static_util_wrapper::instance();
    ASSERT_EQ(w.module(), 22);
    EXPECT_TRUE(w.shared());
    const std::string marker = "utility line of process " + std::to_string(getpid());
    gmv_util_log_printf("%s", marker.c_str());
    const std::vector<std::string> texts = line_texts(ring_text(22), "Miravon");
    EXPECT_NE(std::find(texts.begin(), texts.end(), marker), texts.end()) << ring_text(22);

    // Another mapping of the section sees the line: it is in the named section.
    os::shared_mapping::failure why{};
    const auto section =
        os::shared_mapping::open(tvn::get_log_module_shared_name(22), 5 + 1048576, false, &why);
    ASSERT_NE(section, nullptr);
    // The explicit length keeps zero bytes in the ring from ending the text early.
    const std::string content(reinterpret_cast<const char*>(section->data()) + 5, section->size() - 5);
    EXPECT_NE(content.find("INFO\t" + marker + "\n"), std::string::npos);

    process_log_stop();
    EXPECT_EQ(w.module(), -1);
    EXPECT_EQ(tvn::get_mlog_mgr(), nullptr) << "a shared utility log ends the module logs at its close";
}

}  // namespace
