// The process log sink: the ring with its reserved head, dump and trim against a plain model
// of the byte stream, the named section, the rate limiter on an injected clock, and the log
// line that every statement writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/date_time.h"
#include "common/platform/util/log.h"
#include "common/platform/util/mem_log_file.h"
#include "common/platform/util/rate_limiter.h"
#include "common/platform/util/shared_memory.h"
#include "os/shm.h"

namespace log_sink_test {

using tvn::mem_log_file;

// Joins the pieces that dump hands out into one string and, when asked, reports how many there
// were. The context travels through the void pointer, because the callback itself captures
// nothing.
std::string dumped(mem_log_file& sink, int* calls = nullptr) {
    struct ctx {
        std::string text;
        int calls = 0;
    } c;
    EXPECT_EQ(sink.dump(&c,
                        [](void* p, const char* data, uint32_t length) {
                            auto* c = static_cast<ctx*>(p);
                            c->text.append(data, length);
                            ++c->calls;
                        }),
              0);
    if (calls) *calls = c.calls;
    return c.text;
}

// What the ring must show after `stream` was written: everything while it fits; once it has
// wrapped, the first `reserved` bytes, then the newest capacity − reserved bytes.
std::string model_dump(const std::string& stream, uint32_t capacity, uint32_t reserved) {
    // A stream of exactly capacity bytes already counts as wrapped, hence the strict comparison.
    if (stream.size() < capacity) return stream;
    // With capacity 1000, reserved 250 and a stream of 2500 bytes, this is bytes 0 to 249 between
    // the two banners, then the last 750, from offset 1750 on. The bytes between are gone.
    return std::string(mem_log_file::begin_banner) + stream.substr(0, reserved) + mem_log_file::end_banner +
           stream.substr(stream.size() - (capacity - reserved));
}

// The process id keeps two runs of the tests from sharing a section. Two calls with the same word
// give the same name, which is what lets a test open one section several times.
std::string unique_name(const char* what) {
    return "miravon-test-" + std::string(what) + "-" + std::to_string(::getpid());
}

TEST(log_sink, default_ring_keeps_its_first_two_mebibytes) {
    mem_log_file sink;
    // 8 MiB, of which the first quarter is the reserved head.
    ASSERT_EQ(sink.capacity(), 8388608u);
    EXPECT_EQ(sink.reserved(), 2097152u);
    std::string first;
    char line[64];
    // Writes 9 MiB, one more than the ring holds. The extra MiB goes behind the 2 MiB head, so the
    // position ends at 2097152 + 1048576 = 3145728.
    for (uint64_t written = 0, i = 0; written < 9437184;) {
        const int n = std::snprintf(line, sizeof line, "line %08llu\n", static_cast<unsigned long long>(i++));
        // The last line is cut so that the total is exactly 9437184; a whole line would push the
        // position past the expected value.
        const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(n, 9437184 - written));
        ASSERT_EQ(sink.write(0, 3, line, len), 0);
        // Collects at least the first 2 MiB of the stream, which is all that the comparison at the
        // end reads.
        if (first.size() < 2097152) first.append(line, len);
        written += len;
    }
    EXPECT_TRUE(sink.wrapped());
    EXPECT_EQ(sink.position(), 3145728u);
    EXPECT_EQ(std::memcmp(sink.data(), first.data(), 2097152), 0);
}

TEST(log_sink, ring_agrees_with_a_model_of_the_stream) {
    // A fixed seed gives the same writes on every run, so a failure can be repeated from its write
    // number.
    std::mt19937 rng(5);
    for (uint32_t capacity : {1000u, 4096u}) {
        mem_log_file sink(capacity);
        const uint32_t reserved = capacity / 4;
        EXPECT_EQ(sink.reserved(), reserved);
        std::string stream;
        int calls = 0;
        EXPECT_EQ(dumped(sink, &calls), "");
        EXPECT_EQ(calls, 1) << "an empty ring is one call of length 0";
        for (int i = 0; i < 400; ++i) {
            // Most writes are 0 to 39 bytes long. Every fiftieth may be up to three times the
            // capacity less one, so a single write can go round the ring more than once.
            std::string text(rng() % (i % 50 == 49 ? 3 * capacity : 40), '\0');
            for (auto& ch : text)
                ch = static_cast<char>('a' + rng() % 26);
            ASSERT_EQ(sink.write(0, 3, text.data(), static_cast<uint32_t>(text.size())), 0);
            stream += text;
            ASSERT_EQ(dumped(sink, &calls), model_dump(stream, capacity, reserved)) << "write " << i;
            // One piece while the stream fits. Once wrapped there are five: two banners, the
            // reserved head, and the area behind it in two parts, since its oldest byte lies at
            // the write position and not at its start.
            ASSERT_EQ(calls, stream.size() < capacity ? 1 : 5);
        }
    }
}

// The wrap happens within the write that fills the last byte, 600 + 400 = 1000, and does not wait
// for the next one.
TEST(log_sink, a_line_that_fills_the_room_exactly_wraps) {
    mem_log_file sink(1000);
    const std::string a(600, 'a'), b(400, 'b');
    sink.write(0, 3, a.data(), 600);
    EXPECT_FALSE(sink.wrapped());
    sink.write(0, 3, b.data(), 400);
    EXPECT_TRUE(sink.wrapped());
    EXPECT_EQ(sink.position(), 250u) << "continues after the reserved head";
    EXPECT_EQ(sink.data()[999], 'b');
    // The first write put 'a' in bytes 0 to 599. A 'b' here would mean that the second write went
    // on after the wrap with nothing left to store.
    EXPECT_EQ(sink.data()[250], 'a') << "nothing more was written";
}

TEST(log_sink, keep_newest_moves_the_newest_bytes_to_the_start) {
    struct c {
        const char* name;
        uint32_t stream_length;
        uint32_t n;
        int rc;
    };
    // With 1000 bytes the head takes 250 and leaves an area of 750. Before a wrap n must be less
    // than what was written, so 700 of 700 is refused. After a wrap n may be the whole area, so
    // 750 passes and 751 does not.
    const c cases[] = {
        {"not wrapped", 700, 300, 0},
        {"not wrapped, all", 700, 700, 2},
        {"wrapped", 2500, 600, 0},
        {"wrapped, whole area", 2500, 750, 0},
        {"wrapped, more than the area", 2500, 751, 2},
        {"capacity", 2500, 1000, 2},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        mem_log_file sink(1000);
        std::string stream;
        // Ninety different characters in turn, so bytes taken from a slightly wrong offset do not
        // compare equal.
        for (uint32_t i = 0; i < t.stream_length; ++i)
            stream += static_cast<char>('!' + i % 90);
        sink.write(0, 3, stream.data(), t.stream_length);
        // Taken before the trim, so that a refused one can be shown to have left the ring as it
        // was.
        const std::string before = dumped(sink);
        ASSERT_EQ(sink.keep_newest(t.n), t.rc);
        if (t.rc != 0) {
            EXPECT_EQ(dumped(sink), before) << "a refused trim changes nothing";
            continue;
        }
        // After a trim the ring is like one that was only ever given the kept bytes: not wrapped,
        // with the position behind them and no banners in the dump.
        EXPECT_FALSE(sink.wrapped());
        EXPECT_EQ(sink.position(), t.n);
        EXPECT_EQ(dumped(sink), stream.substr(stream.size() - t.n));
        // The rest of the ring must be zero. With n = 600 that is 400 bytes, where the old stream
        // would otherwise still show.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sink.data()) + t.n, 1000 - t.n),
                  std::string(1000 - t.n, 0));
    }
}

TEST(log_sink, dump_refuses_a_missing_callback) {
    mem_log_file sink(1000);
    EXPECT_EQ(sink.dump(nullptr, nullptr), 2);
}

TEST(log_sink, named_ring_lives_in_the_section_behind_a_five_byte_header) {
    const std::string name = unique_name("named");
    mem_log_file sink(name.c_str(), 1000);
    ASSERT_TRUE(sink.shared());
    EXPECT_EQ(sink.capacity(), 1048576u) << "raised to 1 MiB";
    EXPECT_EQ(sink.reserved(), 262144u);
    // A second mapping of the same name, as another process would open it.
    os::shared_mapping::failure why;
    // Five bytes more than the ring, for the header in front of it. The mapping is not to create
    // the section, so it opens only because the sink already made it.
    auto other = os::shared_mapping::open(name, 1048576 + 5, false, &why);
    ASSERT_TRUE(other);
    const std::string text = "hello\n";
    sink.write(0, 3, text.data(), 6);
    const uint8_t* h = other->data();
    EXPECT_EQ(h[0], 0);
    // Byte 0 is the wrapped flag and bytes 1 to 4 hold the position, lowest byte first. The
    // position counts from the start of the ring, not of the section, so it is 6 here and not 11.
    EXPECT_EQ(h[1] | h[2] << 8 | h[3] << 16 | h[4] << 24, 6);
    EXPECT_EQ(std::memcmp(h + 5, "hello\n", 6), 0);
    // Fills exactly the room left after the first 6 bytes, so the ring wraps and the position
    // moves to the end of the reserved quarter, 262144.
    const std::string big(1048576 - 6, 'x');
    sink.write(0, 3, big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(h[0], 1) << "wrapped";
    EXPECT_EQ(h[1] | h[2] << 8 | h[3] << 16 | h[4] << 24, 262144);

    // A later sink over the same section continues at the stored position.
    mem_log_file again(name.c_str(), 1000);
    ASSERT_TRUE(again.shared());
    EXPECT_TRUE(again.wrapped());
    EXPECT_EQ(again.position(), 262144u);
}

// Before a wrap a position must lie below the capacity, otherwise it becomes 0. After a wrap it
// must also lie behind the reserved head, so 100 becomes 262144, while 300000 is kept. Any flag
// other than 0 counts as wrapped, as the 7 shows.
TEST(log_sink, header_positions_outside_the_ring_are_not_trusted) {
    struct c {
        uint8_t wrapped;
        uint32_t position;
        bool expect_wrapped;
        uint32_t expect_position;
    };
    const c cases[] = {
        {0, 1048576, false, 0}, {0, 0xFFFFFFFF, false, 0}, {1, 100, true, 262144}, {7, 300000, true, 300000}};
    for (const auto& t : cases) {
        const std::string name = unique_name("header");
        os::shared_mapping::failure why;
        auto section = os::shared_mapping::open(name, 1048576 + 5, true, &why);
        ASSERT_TRUE(section);
        // The header is filled in before the sink opens the section, because the sink takes over
        // its state when it is built.
        section->data()[0] = t.wrapped;
        for (int i = 0; i < 4; ++i)
            section->data()[1 + i] = static_cast<uint8_t>(t.position >> (8 * i));
        mem_log_file sink(name.c_str(), 1048576);
        ASSERT_TRUE(sink.shared());
        EXPECT_EQ(sink.wrapped(), t.expect_wrapped);
        EXPECT_EQ(sink.position(), t.expect_position);
        // A write must still work from the position the sink settled on.
        EXPECT_EQ(sink.write(0, 3, "abc", 3), 0);
    }
}

TEST(log_sink, smaller_existing_section_is_left_alone) {
    const std::string name = unique_name("small");
    os::shared_mapping::failure why;
    // Far less than the 1 MiB and five bytes that the sink needs.
    auto section = os::shared_mapping::open(name, 4096, true, &why);
    ASSERT_TRUE(section);
    // A pattern over the whole section, header included, so a single byte changed by the sink
    // shows up below.
    std::memset(section->data(), 0x5A, 4096);

    mem_log_file sink(name.c_str(), 1000);
    EXPECT_FALSE(sink.shared());
    EXPECT_TRUE(sink.section_too_small());
    ASSERT_NE(sink.data(), nullptr) << "a heap ring instead";
    EXPECT_EQ(sink.capacity(), 1048576u);
    // Twice the ring's capacity, so every place behind the reserved head is written at least once,
    // and the head too on the first pass.
    const std::string big(2 * 1048576, 'y');
    sink.write(0, 3, big.data(), static_cast<uint32_t>(big.size()));
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(section->data()[i], 0x5A) << "byte " << i;

    // As the process sink, the fall-back is told in the log.
    mem_log_file::restart(true);
    // After the restart this call builds a new process sink, here over the small section, so the
    // fall-back is taken again and this time logged.
    mem_log_file* process = mem_log_file::instance(name.c_str(), 1000);
    ASSERT_NE(process, nullptr);
    EXPECT_FALSE(process->shared());
    const std::string text = dumped(*process);
    // The tabs around the level tie the match to a real WARNING line and not to the words in some
    // other text.
    EXPECT_NE(text.find("\tWARNING\tmem_log_file::instance the existing section is smaller"),
              std::string::npos)
        << text;
    // Drops the sink built for this section, so the tests that follow do not log into it.
    mem_log_file::restart(true);
}

// The results of open are 0 for success, 2 for a missing name, 14 for a section that does not
// exist and may not be created, and 10 for an object that is already open.
TEST(log_sink, shared_memory_open_results) {
    const std::string name = unique_name("open");
    tvn::shared_memory m;
    EXPECT_EQ(m.open(nullptr, 64, true), 2);
    EXPECT_EQ(m.open(name.c_str(), 64, false), 14) << "absent and not to be created";
    // A failed open leaves the object without a name and free to be opened, as the next call does.
    EXPECT_EQ(m.name(), "");
    ASSERT_EQ(m.open(name.c_str(), 64, true), 0);
    EXPECT_TRUE(m.created());
    EXPECT_EQ(m.name(), name);
    EXPECT_EQ(m.size(), 64u);
    EXPECT_EQ(m.mapped_size(), 64u);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(m.view()[i], 0) << "created zero-filled";
    // A mark to be read through the second mapping, which proves that both see the same memory.
    m.view()[3] = 42;
    EXPECT_EQ(m.open("other", 64, true), 10);
    EXPECT_EQ(m.name(), name) << "an open object stays as it was";

    tvn::shared_memory reader;
    ASSERT_EQ(reader.open(name.c_str(), 64, false), 0);
    EXPECT_FALSE(reader.created());
    EXPECT_EQ(reader.view()[3], 42);
    tvn::shared_memory larger;
    // Asks for 128 bytes of a section that has 64. The open succeeds, so a caller has to go by
    // mapped_size and not by the size it asked for.
    ASSERT_EQ(larger.open(name.c_str(), 128, true), 0);
    EXPECT_EQ(larger.mapped_size(), 64u) << "never mapped beyond the existing section";
    // reader and larger are still open at this point. Closing the creator is enough to take the
    // name away, so the last open finds nothing.
    m.close();
    EXPECT_EQ(m.view(), nullptr);
    EXPECT_EQ(tvn::shared_memory().open(name.c_str(), 64, false), 14) << "the creator removed the name";
}

TEST(log_sink, process_sink_lifecycle) {
    mem_log_file::restart(true);
    mem_log_file* sink = mem_log_file::instance();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(mem_log_file::instance(), sink);
    EXPECT_EQ(sink->capacity(), 8388608u);
    TVN_LOG(INFO, "first");
    // The sink held nothing before, so this is the length of the one line written.
    const uint32_t after_first = sink->position();
    EXPECT_GT(after_first, 0u);
    EXPECT_EQ(mem_log_file::keep_last(after_first + 1), 2);
    // "first" and its newline are 6 bytes, so the time, the ids and the level in front of them are
    // cut off.
    EXPECT_EQ(mem_log_file::keep_last(6), 0);
    EXPECT_EQ(dumped(*sink), "first\n");

    // After this, instance answers null with or without arguments, and keep_last answers 9, until
    // restart is called.
    mem_log_file::shutdown();
    EXPECT_EQ(mem_log_file::instance(), nullptr);
    EXPECT_EQ(mem_log_file::instance("x", 1), nullptr);
    EXPECT_EQ(mem_log_file::keep_last(0), 9);
    // Logging with no sink must return quietly, since statements may still run while the process
    // shuts down.
    TVN_LOG(ERROR, "nothing happens");
    mem_log_file::restart(false);
    sink = mem_log_file::instance();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->position(), 0u) << "a new, empty sink";
    mem_log_file::restart(true);
}

// One log line: month/day/year hour:minute:second:millisecond without leading zeros, VEXO,
// [pid:tid], level, then the text. (Parsed by hand: the parts and their separators are
// fixed, and every number must be decimal without a leading zero.)
struct parsed_line {
    uint32_t numbers[9];  // month, day, year, hour, minute, second, millisecond, pid, tid
    std::string level;
    std::string text;
};

// Moves i past the digits and gives their value. On failure i may already have moved, which does
// no harm because parse_line gives up on the line.
bool take_number(const std::string& s, size_t& i, uint32_t* out) {
    const size_t begin = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    // At most ten digits, the length of the largest 32-bit number. A lone "0" is accepted and "05"
    // is not.
    if (i == begin || i - begin > 10 || (s[begin] == '0' && i - begin > 1)) return false;
    *out = static_cast<uint32_t>(std::stoul(s.substr(begin, i - begin)));
    return true;
}

// Steps over literal only if it stands at i. When fewer characters are left than literal has, the
// comparison fails and i stays where it is.
bool take(const std::string& s, size_t& i, const char* literal) {
    if (s.compare(i, std::strlen(literal), literal) != 0) return false;
    i += std::strlen(literal);
    return true;
}

std::optional<parsed_line> parse_line(const std::string& s) {
    parsed_line p;
    size_t i = 0;
    // Entry k is what must follow number k, so the process id ends at ":" and the thread id at "]"
    // and a tab.
    const char* after[9] = {"/", "/", " ", ":", ":", ":", "\tVEXO\t[", ":", "]\t"};
    for (int k = 0; k < 9; ++k) {
        if (!take_number(s, i, &p.numbers[k]) || !take(s, i, after[k])) return std::nullopt;
    }
    const size_t tab = s.find('\t', i);
    if (tab == std::string::npos || s.empty() || s.back() != '\n') return std::nullopt;
    p.level = s.substr(i, tab - i);
    if (p.level != "FATAL" && p.level != "ERROR" && p.level != "WARNING" && p.level != "INFO")
        return std::nullopt;
    // Leaves out the tab and the final newline. The last character is known to be a newline, so
    // the tab lies before it and the length cannot go below zero.
    p.text = s.substr(tab + 1, s.size() - tab - 2);
    return p;
}

// Each line keeps its newline. A last piece without one is returned as well, and parse_line then
// rejects it, so a cut line does not pass unnoticed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (size_t begin = 0; begin < text.size();) {
        const size_t end = text.find('\n', begin);
        out.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin));
        begin = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Good for comparing only, not a real time. Months count as 32 days and years as 13 months, more
// than either can reach, so a later date always gives a larger number.
uint64_t as_ms(const tvn::date_time_t& t) {
    return ((((uint64_t(t.year) * 13 + t.month) * 32 + t.day) * 24 + t.hour) * 60 + t.minute) * 60000 +
           t.second * 1000 + t.millisecond;
}

TEST(log_line, statements_write_the_one_line_format) {
    mem_log_file::restart(true);
    struct object {
        int m_status = -5;
    } obj;
    tvn::date_time_t before, after;
    // Taken before the first statement and again after the last, so every line's time must lie
    // between the two.
    before.now_local(true);
    TVN_LOG(ERROR, "async_socket_mt::close "
                       << ", m_status = " << obj.m_status << ", flag = " << true
                       << ", this = " << static_cast<const void*>(&obj));
    TVN_LOG(WARNING, "thread_mgr_t::spawn "
                         << ", m_name = " << std::string("vexo.user") << ", ratio = " << 0.5f);
    TVN_LOG(INFO, "helper "
                      << ", n = " << uint64_t(18446744073709551615ull));
    // The test runs on after this, so a FATAL statement only logs and does not end the process.
    TVN_LOG(FATAL, "x");
    after.now_local(true);

    char address[32];
    // A pointer is printed as 0x and sixteen hexadecimal digits, with zeros in front.
    std::snprintf(address, sizeof address, "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&obj)));
    // The texts also fix how values are printed: a bool as a word, a float with two decimals, and
    // the largest 64-bit number unsigned.
    const std::vector<std::pair<std::string, std::string>> expect = {
        {"ERROR", "async_socket_mt::close , m_status = -5, flag = true, this = " + std::string(address)},
        {"WARNING", "thread_mgr_t::spawn , m_name = vexo.user, ratio = 0.50"},
        {"INFO", "helper , n = 18446744073709551615"},
        {"FATAL", "x"},
    };
    const auto lines = lines_of(dumped(*mem_log_file::instance()));
    ASSERT_EQ(lines.size(), expect.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto p = parse_line(lines[i]);
        ASSERT_TRUE(p) << lines[i];
        const auto* n = p->numbers;
        // The line starts with month, day and year while the struct starts with the year, hence
        // the order 2, 0, 1. The last field stays 0 because as_ms does not read it.
        const tvn::date_time_t t{uint16_t(n[2]), uint16_t(n[0]), uint16_t(n[1]), uint16_t(n[3]),
                                 uint16_t(n[4]), uint16_t(n[5]), uint16_t(n[6]), 0};
        EXPECT_LE(as_ms(before), as_ms(t));
        EXPECT_LE(as_ms(t), as_ms(after));
        EXPECT_EQ(n[7], static_cast<uint32_t>(::getpid()));
        EXPECT_EQ(n[8], static_cast<uint32_t>(::gettid()));
        EXPECT_EQ(p->level, expect[i].first);
        EXPECT_EQ(p->text, expect[i].second);
    }
    mem_log_file::restart(true);
}

// The limit covers the whole line, time and ids included, so fewer than 2048 of the 3000 letters
// remain and the closing newline is lost with the rest.
TEST(log_line, a_long_statement_is_cut_at_2048_characters) {
    mem_log_file::restart(true);
    const std::string longer(3000, 'z');
    TVN_LOG(INFO, "cls::m " << longer.c_str());
    const std::string text = dumped(*mem_log_file::instance());
    EXPECT_EQ(text.size(), 2048u);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.substr(text.size() - 10), std::string(10, 'z'));
    mem_log_file::restart(true);
}

// Eight threads write 500 short lines each. The 4000 lines stay far below the 8 MiB of the ring,
// so it does not wrap and every line can be counted.
TEST(log_line, lines_of_many_threads_never_interleave) {
    mem_log_file::restart(true);
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                TVN_LOG(INFO, "worker::run "
                                  << ", t = " << t << ", i = " << i);
        });
    }
    for (auto& th : threads)
        th.join();
    const auto lines = lines_of(dumped(*mem_log_file::instance()));
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        const auto p = parse_line(line);
        ASSERT_TRUE(p) << line;
        int t = -1, i = -1, end = 0;
        // The %n stores how many characters were read and is not counted in the result, so 2 means
        // that both numbers were found. The next check uses it to rule out anything after them.
        ASSERT_EQ(std::sscanf(p->text.c_str(), "worker::run , t = %d, i = %d%n", &t, &i, &end), 2) << line;
        ASSERT_EQ(static_cast<size_t>(end), p->text.size()) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // next holds the number expected from each thread. Lines of different threads may come in
        // any order, but within one thread none may be missing, repeated or moved.
        EXPECT_EQ(i, next[t]++) << "each thread's lines in order";
    }
    mem_log_file::restart(true);
}

// A clock the test moves by hand.
uint64_t g_now = 0;
// Gives milliseconds. The limiter reads the time through this function alone, so minutes pass only
// when a test changes g_now.
uint64_t fake_clock() {
    return g_now;
}
constexpr uint64_t kMinute = 60000;

TEST(rate_limiter, twenty_at_once_then_by_the_minute) {
    g_now = 1700000000000;
    tvn::rate_limiter limiter(fake_clock);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(limiter.check(0, 7)) << i;
    EXPECT_FALSE(limiter.check(0, 7));
    EXPECT_TRUE(limiter.check(0, 8)) << "another key has its own bucket";
    EXPECT_TRUE(limiter.check(1, 7));

    // One millisecond short of 4 minutes. Only whole minutes count, and 3 of them refill nothing.
    // This refused check does not restart the wait either, or the one a millisecond later would
    // fail too.
    g_now += 3 * kMinute + 59999;
    EXPECT_FALSE(limiter.check(0, 7)) << "nothing within the quiet minutes";
    g_now += 1;  // 4 minutes after the first record
    EXPECT_TRUE(limiter.check(0, 7));
    EXPECT_FALSE(limiter.check(0, 7));

    g_now += 13 * kMinute;
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(limiter.check(0, 7)) << "full again after 13 minutes, " << i;
    EXPECT_FALSE(limiter.check(0, 7));

    // The times are unsigned, so a plain difference would come out huge and look like a full
    // refill; the check must still refuse.
    g_now -= 60 * kMinute;
    EXPECT_FALSE(limiter.check(0, 7)) << "a clock that went back refills nothing";
}

// Twice the minutes give four times the records: 6 minutes bring 4 and 12 bring 16. From 13 on the
// bucket is full at 20, and 1000 minutes bring no more.
TEST(rate_limiter, refill_grows_with_the_square_of_the_minutes) {
    tvn::rate_limiter limiter(fake_clock);
    EXPECT_EQ(limiter.full_refill_minutes(), 13);
    const std::pair<int, int> table[] = {{0, 0}, {3, 0},   {4, 1},   {5, 2},
                                         {6, 4}, {12, 16}, {13, 20}, {1000, 20}};
    for (const auto& [minutes, tokens] : table)
        EXPECT_EQ(limiter.refill_for(minutes), tokens) << minutes;

    // The same through check: after 6 quiet minutes, exactly 4 more records pass.
    g_now = 0;
    // Uses up the bucket at time 0, so whatever passes later comes from the refill alone.
    for (int i = 0; i < 20; ++i)
        limiter.check(2, 2);
    g_now += 6 * kMinute;
    int passed = 0;
    // Stops at the first refusal, so passed is the exact number of records that the refill
    // allowed.
    while (limiter.check(2, 2))
        ++passed;
    EXPECT_EQ(passed, 4);
}

TEST(rate_limiter, set_reconfigures_and_forgets) {
    g_now = 0;
    tvn::rate_limiter limiter(fake_clock);
    // One more than the 20 a bucket holds, so the key is certainly empty when the limiter is set
    // anew.
    for (int i = 0; i < 21; ++i)
        limiter.check(0, 1);
    // With -1 nothing is limited: 1000 records pass at one moment, for a key that had just run
    // out.
    limiter.set(-1, 3);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(limiter.check(0, 1));
    // A bucket of 2. The key passes twice and is then refused, so neither its earlier use nor the
    // unlimited time counts against it.
    limiter.set(2, 1);
    EXPECT_TRUE(limiter.check(0, 1)) << "keys were forgotten";
    EXPECT_TRUE(limiter.check(0, 1));
    EXPECT_FALSE(limiter.check(0, 1));
    g_now += 2 * kMinute;  // full refill after isqrt(2 / 1) = 1 minute
    EXPECT_TRUE(limiter.check(0, 1));
}

}  // namespace
