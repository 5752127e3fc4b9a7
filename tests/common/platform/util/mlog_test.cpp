// Module logs: per-module rings on the heap or in a named section, spilled into an attached
// file when full, behind a per-module manager.
#include "common/platform/util/mlog_mgr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/platform/util/shared_memory.h"
#include "common/platform/util/thread_base.h"
#include "msg_test_support.h"
#include "support/temp_dir.h"

namespace mlog_test {

using miravon::test::read_file;
using miravon::test::temp_dir;
using tvn::mlog_file;

// The ring's parts as for_each hands them, oldest first.
std::vector<std::string> parts(mlog_file& ring, int* rc = nullptr) {
    std::vector<std::string> out;
    // The lambda captures nothing, so it converts to the plain function pointer that for_each
    // takes; the vector travels through the void* argument instead. The bytes are copied with
    // their length, so an empty part still adds an empty string and zero bytes inside a part
    // survive.
    const int r = ring.for_each(&out, [](void* c, const uint8_t* d, uint32_t n) {
        static_cast<std::vector<std::string>*>(c)->emplace_back(reinterpret_cast<const char*>(d), n);
    });
    if (rc) *rc = r;
    return out;
}

// Joins the parts in the order for_each gives them, so a wrapped ring reads as one text from its
// oldest byte to its newest. A ring that is empty or not open yields "", since the result code is
// dropped here.
std::string joined(mlog_file& ring) {
    std::string all;
    for (const auto& p : parts(ring))
        all += p;
    return all;
}

int write(mlog_file& ring, const std::string& s) {
    return ring.write(s.data(), static_cast<uint32_t>(s.size()));
}

// The process id keeps two test processes that run at once from opening each other's sections.
std::string unique_name(const char* what) {
    return std::string("miravon-test-mlog-") + what + "-" + std::to_string(getpid());
}

TEST(mlog_ring, writes_wrap_to_offset_0) {
    struct write_case {
        const char* name;
        std::vector<std::string> records;
        // The result of the last record alone; results of earlier records are overwritten in the
        // loop.
        int last_rc;
        uint32_t position;
        bool wrapped;
        std::vector<std::string> parts;
    };
    // Traced for a ring of 10: "abcdefgh" fills offsets 0 to 7, then "ijklm" puts "ij" at 8 and 9
    // and "klm" at 0 to 2. The position is 3 and the oldest byte left is "d" at offset 3, hence
    // the parts "defghij" and "klm". A record that ends exactly at the end sets the position to 0
    // and counts as wrapped, so the second part is there but empty. A record longer than the ring
    // is refused whole with 2.
    const write_case cases[] = {
        {"fits", {"abc", "de"}, 0, 5, false, {"abcde"}},
        {"exactly the room left wraps", {"abcdef", "ghij"}, 0, 0, true, {"abcdefghij", ""}},
        {"continues at the start", {"abcdefgh", "ijklm"}, 0, 3, true, {"defghij", "klm"}},
        {"longer than the ring", {"abcdefghijk"}, 2, 0, false, {}},
        {"the whole ring", {"abcdefghij"}, 0, 0, true, {"abcdefghij", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mlog_file ring;
        ASSERT_EQ(ring.open(10, nullptr, true), 0);
        int r = -1;
        for (const auto& rec : c.records)
            r = write(ring, rec);
        EXPECT_EQ(r, c.last_rc);
        EXPECT_EQ(ring.position(), c.position);
        EXPECT_EQ(ring.wrapped(), c.wrapped);
        EXPECT_EQ(parts(ring), c.parts);
    }
}

TEST(mlog_ring, results_without_a_ring_or_content) {
    mlog_file ring;
    EXPECT_EQ(write(ring, "x"), 9);
    EXPECT_EQ(ring.keep_last(0), 9);
    // Starts at a value that is not among the expected results, so the check also shows that
    // parts() stored a code.
    int r = -1;
    parts(ring, &r);
    EXPECT_EQ(r, 9);
    ASSERT_EQ(ring.open(10, nullptr, true), 0);
    EXPECT_EQ(ring.open(20, nullptr, true), 0) << "already open";
    EXPECT_EQ(ring.capacity(), 10u) << "nothing changed";
    EXPECT_TRUE(parts(ring, &r).empty());
    EXPECT_EQ(r, 7) << "never wrapped and empty";
    EXPECT_EQ(ring.for_each(nullptr, nullptr), 2);
    // With overwriting off, a record must end before the last byte of the ring. Eight bytes are
    // in, and "ij" would end at 8 + 2 = 10, exactly the capacity, so it is refused although it
    // would fit. Filling the ring to the brim would count as a wrap.
    ring.set_no_overwrite(true);
    ASSERT_EQ(write(ring, "abcdefgh"), 0);
    EXPECT_EQ(write(ring, "ij"), 8) << "would reach the end";
    EXPECT_EQ(joined(ring), "abcdefgh") << "nothing written";
    EXPECT_EQ(ring.close(), 0);
    EXPECT_EQ(ring.capacity(), 0u);
    EXPECT_EQ(write(ring, "x"), 9);
}

// Checks that keep_last leaves the newest n bytes at offset 0, clears the wrapped flag and zeroes
// what follows. When it returns 2 the ring keeps its content.
TEST(mlog_ring, keep_last_moves_the_newest_bytes_to_the_start) {
    struct keep_case {
        const char* name;
        std::vector<std::string> records;
        uint32_t n;
        int rc;
        std::string kept;
    };
    // The limit differs with the state. A ring that has not wrapped must hold more than n bytes,
    // so 6 of 6 gives 2, while a wrapped ring accepts its full capacity of 10. In the wrapped
    // cases the position is 3, so the newest five bytes lie in two pieces, "ij" at offsets 8 and 9
    // and "klm" at 0 to 2, and have to be joined in the right order.
    const keep_case cases[] = {
        {"not wrapped", {"abcdef"}, 2, 0, "ef"},
        {"not wrapped, nothing", {"abcdef"}, 0, 0, ""},
        {"not wrapped, all of it", {"abcdef"}, 6, 2, "abcdef"},
        {"wrapped, across the end", {"abcdefgh", "ijklm"}, 5, 0, "ijklm"},
        {"wrapped, all of it", {"abcdefgh", "ijklm"}, 10, 0, "defghijklm"},
        {"wrapped, more than the ring", {"abcdefgh", "ijklm"}, 11, 2, "defghijklm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mlog_file ring;
        ASSERT_EQ(ring.open(10, nullptr, true), 0);
        for (const auto& rec : c.records)
            write(ring, rec);
        EXPECT_EQ(ring.keep_last(c.n), c.rc);
        EXPECT_EQ(joined(ring), c.kept);
        // On a refusal the flag and the old bytes stay, so the cleared state is checked for
        // successful calls only. For n = 10 the tail is empty and the comparison is between two
        // empty strings.
        if (c.rc == 0) {
            EXPECT_FALSE(ring.wrapped());
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring.data()) + c.n, 10 - c.n),
                      std::string(10 - c.n, '\0'))
                << "the rest is cleared";
        }
    }
}

// Another mapping of the same name sees the header and the bytes; a later open of the name
// continues at the stored position.
TEST(mlog_ring, a_named_ring_is_shared_through_its_section) {
    const std::string name = unique_name("shared");
    mlog_file ring;
    ASSERT_EQ(ring.open(16, name.c_str(), true), 0);
    EXPECT_TRUE(ring.shared());
    ASSERT_EQ(write(ring, "0123456789"), 0);
    // Six of the eight bytes go to offsets 10 to 15 and "gh" lands on offsets 0 and 1, over the
    // old "01".
    ASSERT_EQ(write(ring, "abcdefgh"), 0);  // wraps: position 2

    tvn::shared_memory reader;
    // 21 is the 16 bytes of the ring plus a header of 5: one byte for the wrapped flag and four
    // for the position, lowest byte first. Other users of the section read this layout, so a
    // change to it breaks them.
    ASSERT_EQ(reader.open(name.c_str(), 21, false), 0);
    const uint8_t* v = reader.view();
    EXPECT_EQ(v[0], 1) << "wrapped";
    EXPECT_EQ(v[1] | v[2] << 8 | v[3] << 16 | static_cast<uint32_t>(v[4]) << 24, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v) + 5, 16), "gh23456789abcdef");

    mlog_file again;  // another user of the section while its creator holds it
    ASSERT_EQ(again.open(16, name.c_str(), false), 0);
    EXPECT_EQ(again.position(), 2u);
    EXPECT_TRUE(again.wrapped());
    // The second user writes at the stored position 2 and moves it to 4. Both are then read
    // through the first mapping, which shows that neither ring keeps a private copy of the
    // position or the bytes.
    ASSERT_EQ(write(again, "XY"), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v) + 5, 4), "ghXY");
    EXPECT_EQ(v[1], 4);

    // A position that does not fit the ring is not trusted.
    uint8_t* header = reader.view();
    // The position was 4, so its two upper bytes are zero and the header now says 0xffff = 65535,
    // far past a ring of 16. The next open must start at 0 rather than write outside the section.
    header[1] = 0xff;
    header[2] = 0xff;
    mlog_file third;
    ASSERT_EQ(third.open(16, name.c_str(), false), 0);
    EXPECT_EQ(third.position(), 0u);
}

TEST(mlog_ring, a_named_section_that_is_too_small_is_left_alone_for_a_heap_ring) {
    const std::string name = unique_name("small");
    tvn::shared_memory small;
    // A ring of 1024 needs 1024 + 5 bytes of section, and this one has 64. The fill pattern makes
    // a stray write to the header or the bytes visible.
    ASSERT_EQ(small.open(name.c_str(), 64, true), 0);
    std::fill(small.view(), small.view() + 64, 0x5a);
    mlog_file ring;
    // The open still succeeds, because a heap ring takes the place of the section; the warning is
    // the one sign of it besides shared(), so its exact text is checked below.
    const std::string logged =
        msg_test::logged_during([&] { EXPECT_EQ(ring.open(1024, name.c_str(), false), 0); });
    EXPECT_FALSE(ring.shared());
    EXPECT_EQ(ring.capacity(), 1024u);
    // 1000 bytes would run far past the 64 of the section if the ring still pointed there.
    ASSERT_EQ(write(ring, std::string(1000, 'w')), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.view()), 64), std::string(64, '\x5a'))
        << "the section was written";
    EXPECT_NE(logged.find("\tWARNING\tmlog_file::open the existing section is smaller than the ring, logging "
                          "to the heap, name = " +
                          name + ", length = 1024\n"),
              std::string::npos)
        << logged;

    // The fall back to the heap is for a section that exists but is too small. A name that has no
    // section fails with 9 when creating one is not allowed.
    mlog_file missing;
    EXPECT_EQ(missing.open(16, (name + "-none").c_str(), false), 9) << "no section and none to be made";
}

TEST(mlog_logger, a_full_ring_spills_into_the_attached_file_oldest_part_first) {
    temp_dir dir;
    const std::string path = dir.path() + "/module.log";
    tvn::mlog_logger log;
    ASSERT_EQ(log.open(10, nullptr, true, false), 0);
    ASSERT_EQ(log.write("abcdefgh", 8), 0);
    ASSERT_EQ(log.write("ijklm", 5), 0);  // wrapped before the file came: defghij + klm
    // Attaching a file turns overwriting off, so from here a record that would reach the end makes
    // the logger flush the ring first and then write.
    log.attach_file(path.c_str());
    ASSERT_TRUE(log.file_attached());
    EXPECT_TRUE(log.ring().no_overwrite());
    // The position is 3, and 3 + 7 = 10 reaches the end. The ten old bytes therefore go to the
    // file, the older part "defghij" before "klm", and the record then starts an empty ring at
    // offset 0.
    EXPECT_EQ(log.write("nopqrst", 7), 0) << "the ring went to the file and was emptied";
    EXPECT_EQ(read_file(path), "defghijklm");
    EXPECT_EQ(joined(log.ring()), "nopqrst") << "the record is the ring's first content";
    // 7 + 2 = 9 stays below 10, so nothing is flushed. The next record would end at 13 and pushes
    // out the nine bytes "nopqrstuv".
    EXPECT_EQ(log.write("uv", 2), 0);
    EXPECT_EQ(log.write("wxyz", 4), 0);
    EXPECT_EQ(read_file(path), "defghijklmnopqrstuv") << "a ring that never wrapped spills in one part";
    EXPECT_EQ(joined(log.ring()), "wxyz");
    log.detach_file();
    EXPECT_FALSE(log.ring().no_overwrite());
    EXPECT_EQ(log.file_path(), "");
    // Without a file the full ring wraps again, and the last check shows that the bytes it
    // overwrites do not reach the old file.
    EXPECT_EQ(log.write("0123456789", 10), 0) << "overwrites again";
    EXPECT_EQ(read_file(path), "defghijklmnopqrstuv");
}

TEST(mlog_logger, a_file_that_takes_nothing_leaves_the_ring_as_it_was) {
    tvn::mlog_logger log;
    ASSERT_EQ(log.open(10, nullptr, true, false), 0);
    // On Linux /dev/full can be opened for writing, but a write to it fails with "no space left".
    // That gives an attached file whose flush fails, without filling a disk.
    log.attach_file("/dev/full");
    ASSERT_TRUE(log.file_attached());
    ASSERT_EQ(log.write("abcdefgh", 8), 0);
    EXPECT_EQ(log.flush_to_file(), 22);
    // 8 + 3 = 11 needs a flush, which fails, so the record is refused and the old bytes stay.
    // Emptying the ring before the file has taken the bytes would lose them here.
    EXPECT_EQ(log.write("ijk", 3), 8) << "refused: the flush failed";
    EXPECT_EQ(joined(log.ring()), "abcdefgh");
    EXPECT_EQ(log.close(0), 0);
    EXPECT_FALSE(log.file_attached());
}

TEST(mlog_logger, the_default_limiter_passes_20_records_of_one_code) {
    // The last argument of open is the only difference between the two loggers: it turns the
    // limiter on.
    tvn::mlog_logger limited, unlimited;
    ASSERT_EQ(limited.open(4096, nullptr, true, true), 0);
    ASSERT_EQ(unlimited.open(4096, nullptr, true, false), 0);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(limited.write_limited(7, "r", 1), 0) << i;
    }
    // Tokens are counted by code, so code 7 running out does not hold back code 8. The refused
    // record leaves no byte in the ring: the text is 20 times "r" and then "s".
    EXPECT_EQ(limited.write_limited(7, "r", 1), 8) << "the 21st";
    EXPECT_EQ(limited.write_limited(8, "s", 1), 0) << "another code";
    EXPECT_EQ(joined(limited.ring()), std::string(20, 'r') + "s");
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(unlimited.write_limited(7, "r", 1), 0) << i;
    }
    EXPECT_EQ(limited.close(0), 0);
    EXPECT_EQ(limited.limiter().max_tokens(), 20) << "closing restores the default";
}

TEST(mlog_mgr, operations_by_module) {
    // A manager of its own, so nothing here touches the modules of the process-wide one that the
    // later tests use.
    tvn::mlog_mgr_impl mgr;
    // A real callback, so the 5 below can come only from the missing module and not from a null
    // callback.
    const auto nothing = [](void*, const uint8_t*, uint32_t) {};
    EXPECT_EQ(mgr.write(3, "x", 1), 5);
    EXPECT_EQ(mgr.write_limited(3, 1, "x", 1), 5);
    EXPECT_EQ(mgr.for_each(3, nullptr, nothing), 5);
    EXPECT_EQ(mgr.close(3, 1), 0) << "nothing to close";
    mgr.keep_last(3, 0);  // no module: nothing happens
    EXPECT_EQ(mgr.open(3, 64, nullptr, true, true), 0);
    EXPECT_EQ(mgr.write(3, "first", 5), 0);
    EXPECT_EQ(mgr.open(3, 128, nullptr, true, true), 10);
    EXPECT_EQ(mgr.find(3)->ring().capacity(), 64u) << "the existing ring stays";
    // The name has no section and creating one is not allowed, so the logger's open fails with 9.
    // A failed logger left in the map would turn the next open of module 4 into 10.
    EXPECT_EQ(mgr.open(4, 16, (unique_name("none")).c_str(), false, true), 9);
    EXPECT_EQ(mgr.find(4), nullptr) << "a logger that did not open is not kept";
    EXPECT_EQ(mgr.write(3, "second", 6), 0);
    // The ring holds "firstsecond", 11 bytes, and keeps the last 6.
    mgr.keep_last(3, 6);
    EXPECT_EQ(joined(mgr.find(3)->ring()), "second");
    EXPECT_EQ(mgr.close(3, 1), 0);
    EXPECT_EQ(mgr.find(3), nullptr);
    EXPECT_EQ(mgr.write(3, "x", 1), 5);
}

TEST(mlog_mgr, module_names_and_shared_names) {
    const char* names[] = {"App",     "Video",      "Audio",      "ScreenShare",  "UI",     "PhoneUI",
                           "Common",  "WebService", "Annotation", "SipPhone",     "TP",     "UTIL",
                           "GMVHost", "GMVShare",   "CORVANE",    "HQZ",          "Sarvo",  "KRV",
                           "VXB",     "QLCoder",    "QoS",        "Troubleshoot", "Miravon"};
    // The 23 numbers from 0 to 22 have names of their own, and numbers on either side fall back to
    // "VEXO". Only five of them have a section name; for the others get_log_module_shared_name
    // gives null, so a caller has to check it.
    for (int32_t m = 0; m < 23; ++m) {
        EXPECT_STREQ(tvn::get_log_module_name(m), names[m]) << m;
        const bool shared = m == 5 || m == 9 || m == 12 || m == 13 || m == 22;
        EXPECT_EQ(tvn::get_log_module_shared_name(m) != nullptr, shared) << m;
    }
    EXPECT_STREQ(tvn::get_log_module_name(23), "VEXO");
    EXPECT_STREQ(tvn::get_log_module_name(-1), "VEXO");
}

TEST(mlog_mgr, mlog_open_sizes_its_rings) {
    // The first flag asks for a shared ring of 1 MiB, the second lets it be created. Module 3 has
    // no section name, so it gets the shared size on the heap. Without the first flag, as for
    // module 6 below, the ring is 100 MiB.
    ASSERT_EQ(tvn::mlog_open(3, true, true), 0);
    EXPECT_EQ(tvn::mlog_open(3, true, true), 10);
    tvn::mlog_guard_t guard;
    auto* mgr = static_cast<tvn::mlog_mgr_impl*>(tvn::get_mlog_mgr());
    mlog_file& shared_without_name = mgr->find(3)->ring();
    EXPECT_EQ(shared_without_name.capacity(), 1048576u);
    EXPECT_FALSE(shared_without_name.shared()) << "module 3 has no section name";
    ASSERT_EQ(tvn::mlog_open(6, false, true), 0);
    EXPECT_EQ(mgr->find(6)->ring().capacity(), 104857600u);
    // The reference to module 3's ring is not used again after this close, since closing removes
    // the logger from the manager.
    EXPECT_EQ(tvn::mlog_close(3, 1), 0);
    EXPECT_EQ(tvn::mlog_close(6, 1), 0);
    EXPECT_EQ(mgr->find(3), nullptr);
}

TEST(mlog_mgr, mlog_write_stores_one_tagged_line_per_record) {
    struct record_case {
        int32_t module;
        int32_t type;
        int32_t code;
        const char* s[5];
        const char* tag_and_level;
        const char* text;
    };
    // Strings that are null, or left out of the initializer and so null, are skipped without
    // leaving empty braces: of five, only "b" and "e" are printed. Module 40 has no name, so the
    // tag says "VEXO" while the text keeps the number 40.
    const record_case cases[] = {
        {22, 0, 7, {"first", "second"}, "Miravon\t%\tINFO", "<<22 : 7>>{{first}}{{second}}\n"},
        {20, 1, -3, {nullptr, "b", nullptr, nullptr, "e"}, "QoS\t%\tWARNING", "<<20 : -3>>{{b}}{{e}}\n"},
        {40, 2, 0, {}, "VEXO\t%\tERROR", "<<40 : 0>>\n"},
    };
    // The ids are those of the calling thread, so the records have to be written from the thread
    // that builds this string.
    const std::string ids =
        "[" + std::to_string(getpid()) + ":" + std::to_string(tvn::calling_thread_id()) + "]";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        tvn::mlog_write(c.module, c.type, c.code, c.s[0], c.s[1], c.s[2], c.s[3], c.s[4]);
        tvn::mlog_guard_t guard;
        auto* mgr = static_cast<tvn::mlog_mgr_impl*>(tvn::get_mlog_mgr());
        ASSERT_NE(mgr->find(c.module), nullptr) << "opened by the write";
        EXPECT_EQ(mgr->find(c.module)->ring().capacity(), 1048576u);
        EXPECT_FALSE(mgr->find(c.module)->ring().shared());
        std::string expect = c.tag_and_level;
        expect.replace(expect.find('%'), 1, ids);
        // The whole ring is compared, not its last line, so modules 22, 20 and 40 must not have
        // been written earlier in the same process. The time in front varies and is cut off first.
        EXPECT_EQ(msg_test::after_local_time(joined(mgr->find(c.module)->ring()), '\t'),
                  expect + "\t" + c.text);
    }
}

TEST(mlog_mgr, a_forbidden_manager_is_not_made_again_and_writes_go_nowhere) {
    // Forbidding the manager lasts for the rest of the process, so it happens in the child that
    // EXPECT_EXIT starts. The child reports through its exit code. destroy_mlog_mgr(false) lets
    // the next get_mlog_mgr build a new manager; with true it stays null, and open and close still
    // return 0 so callers need no special case.
    EXPECT_EXIT(
        {
            tvn::mlog_write(1, 0, 1, "kept");
            tvn::destroy_mlog_mgr(false);
            const bool recreated = tvn::get_mlog_mgr() != nullptr;
            tvn::destroy_mlog_mgr(true);
            tvn::mlog_write(1, 0, 2, "lost");
            const bool ok = recreated && tvn::get_mlog_mgr() == nullptr &&
                            tvn::mlog_open(1, false, true) == 0 && tvn::mlog_close(1, 1) == 0;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
