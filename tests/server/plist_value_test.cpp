/*
 * Exercises the parts of the property-list library that both formats share: base64 text, dates,
 * the choice of a reader, and the writers' handling of types and files. Most tests walk a table of
 * cases under SCOPED_TRACE, so a failure names its row. The base64 tests go through two small
 * wrappers that turn the library's buffers into strings. The zone tests change the process-wide TZ
 * variable and put it back, so they must not overlap with other code that reads local time.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "plist_test_util.h"
#include "server/plist.h"

namespace plist_value_test {

using namespace plist_test;
using Plist::Date;
using Plist::Value;

std::string encode(const std::string& bytes) {
    // Starting from leftover text proves that base64_encode replaces the string instead of
    // appending; the zero-byte case expects an empty result even so.
    std::string text = "stale";
    Plist::base64_encode(bytes.data(), bytes.size(), text);
    return text;
}

std::string decode(const char* text) {
    const Plist::Data d = Plist::base64_decode(text);
    // Building from iterators keeps zero bytes, so data that begins with one, as the length cases
    // do, is compared whole.
    return std::string(d.begin(), d.end());
}

TEST(plist_base64, breaks_lines_after_every_18_full_groups) {
    struct length_case {
        size_t bytes;
        size_t chars;
        const char* ends_with;
    };
    // A full line is 18 groups, 54 bytes in and 72 characters plus CR LF out, hence 74. The break
    // follows at once, even when no data is left: 108 bytes give 2 * 74 = 148, and 110 add one
    // padded group for 152.
    const length_case cases[] = {
        {0, 0, ""},       {1, 4, "=="},   {2, 4, "="},        {3, 4, ""},
        {54, 74, "\r\n"}, {55, 78, "=="}, {108, 148, "\r\n"}, {110, 152, "="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string in;
        // An odd factor makes the low bytes differ for all 110 positions, covering zero and values
        // above 127.
        for (size_t i = 0; i < c.bytes; ++i)
            in += static_cast<char>(i * 37);
        const std::string text = encode(in);
        EXPECT_EQ(text.size(), c.chars);
        EXPECT_TRUE(text.ends_with(c.ends_with));
        // Without a break the whole length stands in for its position, so the check then also
        // demands at most 72 characters.
        EXPECT_EQ(text.find("\r\n") == std::string::npos ? text.size() : text.find("\r\n"),
                  std::min<size_t>(text.size(), 72));
        EXPECT_EQ(decode(text.c_str()), in);
    }
    EXPECT_EQ(encode("Man"), "TWFu");
    // These bits split into 62, 63 and 60, which reaches the last two symbols of the alphabet.
    EXPECT_EQ(encode(std::string("\xFB\xFF", 2)), "+/8=");
}

TEST(plist_base64, decoding_skips_foreign_characters_and_stops_at_padding) {
    struct decode_case {
        const char* name;
        const char* text;
        std::string bytes;
    };
    // Bytes come out only when a group completes or padding closes it. In "TWFuTQ" the trailing TQ
    // is therefore lost, while "TQ=" yields M at the first padding sign and whatever follows is
    // ignored.
    const decode_case cases[] = {
        {"plain", "TWFu", "Man"},
        {"blanks and line breaks", " T W\r\nF\tu ", "Man"},
        {"missing padding drops the last group", "TWFuTQ", "Man"},
        {"= as 1st of a group", "TWFu=TWFu", "Man"},
        {"= as 2nd of a group", "TWFuT=Fu", "Man"},
        {"= as 3rd emits one byte", "TWFuTQ=x", "ManM"},
        {"= as 4th emits two bytes", "TWFuTWE=TWFu", "ManMa"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.text), c.bytes);
    }
}

// Runs f in each of several zones, given as POSIX TZ rules so no zone database is needed.
template <class F>
void in_zones(F f) {
    const char* saved = std::getenv("TZ");
    // The text is copied because setenv may invalidate the pointer from getenv; afterwards the
    // pointer serves only as a was-it-set flag.
    const std::string restore = saved ? saved : "";
    // POSIX offsets count westward, so EST5 is behind UTC and IST-5:30 ahead. The last rule has a
    // daylight shift of just half an hour and a summer that spans the new year.
    for (const char* tz :
         {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30", "LHST-10:30LHDT-11,M10.1.0,M4.1.0"}) {
        SCOPED_TRACE(tz);
        setenv("TZ", tz, 1);
        tzset();
        f(tz);
    }
    if (saved) {
        setenv("TZ", restore.c_str(), 1);
    } else {
        // An unset TZ means the system's default zone, which an empty string would not restore.
        unsetenv("TZ");
    }
    tzset();
}

TEST(plist_date, utc_fields_and_text_are_the_same_in_every_zone) {
    in_zones([](const char*) {
        // The arguments run month, day, year, then the time; the final true marks them as UTC.
        // This moment is the zero point of reference_seconds.
        const Date reference(1, 1, 2001, 0, 0, 0, true);
        EXPECT_EQ(reference.epoch_seconds(), 978307200);
        EXPECT_EQ(reference.reference_seconds(), 0.0);
        EXPECT_EQ(reference.to_text(), "2001-01-01T00:00:00Z");
        Date parsed;
        parsed.from_text("2024-07-04T13:05:09Z");
        EXPECT_EQ(parsed.epoch_seconds(), 1720098309);
        EXPECT_EQ(parsed.to_text(), "2024-07-04T13:05:09Z");
    });
}

TEST(plist_date, local_fields_use_the_zone) {
    in_zones([](const char* tz) {
        if (std::string(tz) != "IST-5:30") return;  // a zone without daylight saving
        // Half past five in a zone 5:30 ahead of UTC is midnight UTC, the same instant as the
        // reference date.
        EXPECT_EQ(Date(1, 1, 2001, 5, 30, 0, false).epoch_seconds(), 978307200);
    });
}

TEST(plist_date, reference_seconds_truncate_toward_zero) {
    struct ref_case {
        double x;
        int64_t seconds;
    };
    // Truncation applies to the sum, not to the offset: 978307200 - 0.5 is 978307199.5 and becomes
    // 978307199. Cutting -0.5 to 0 first would give 978307200.
    for (const auto& c : {ref_case{-0.5, 978307199}, ref_case{1.9, 978307201}, ref_case{-1.9, 978307198},
                          ref_case{0.0, 978307200}}) {
        SCOPED_TRACE(c.x);
        Date d;
        d.set_reference_seconds(c.x);
        EXPECT_EQ(d.epoch_seconds(), c.seconds);
    }
    Date d;
    EXPECT_THROW(d.set_reference_seconds(NAN), Plist::Error);
    // 1e19 exceeds the 64-bit range of about 9.22e18, whereas 1e18 below still fits and fails only
    // when turned into text.
    EXPECT_THROW(d.set_reference_seconds(1e19), Plist::Error);
    d.set_reference_seconds(1e18);  // beyond any calendar year the platform can print
    EXPECT_THROW(d.to_text(), Plist::Error);
}

TEST(plist_date, compares_and_rejects_what_it_cannot_represent) {
    const Date a(1, 1, 2001, 0, 0, 0, true), b(1, 1, 2001, 0, 0, 1, true);
    EXPECT_EQ(Date::compare(a, b), -1);
    EXPECT_EQ(Date::compare(b, a), 1);
    EXPECT_EQ(Date::compare(a, a), 0);
    EXPECT_TRUE(a < b && b > a && a == a && !(a == b));
    EXPECT_EQ(b.seconds_since(a), 1);
    const Date now;
    // The two clock reads happen at different moments, so a few seconds of slack are allowed.
    EXPECT_LE(std::abs(now.epoch_seconds() - static_cast<int64_t>(std::time(nullptr))), 5);

    EXPECT_THROW(Date(INT_MAX, 1, INT_MAX, 0, 0, 0, true), Plist::Error);
    Date d;
    EXPECT_THROW(d.from_text("2001-01-01"), Plist::Error);
    EXPECT_NO_THROW(Date(12, 31, 1969, 23, 59, 59, true));  // -1 is a time, not a failure
}

TEST(plist_parse, chooses_the_reader_by_the_first_eight_bytes) {
    // This value must survive the failing parses below, which the last check confirms.
    Value v = int64_t{5};
    EXPECT_EQ(parse_error(""), "Plist: Empty plist data");
    EXPECT_THROW(Plist::parse(nullptr, 4, v), Plist::Error);
    EXPECT_TRUE(parse_error("bplist0").starts_with("Plist: XML parsed with error "));
    // With all eight bytes present the binary reader takes over and fails for want of a trailer;
    // one byte fewer, or another version digit, sends the input to the XML reader.
    EXPECT_EQ(parse_error("bplist00"), "Out of bounds getRange");
    EXPECT_TRUE(parse_error("bplist01" + std::string(40, '\0')).starts_with("Plist: XML"));
    // A failed parse leaves the value as it was.
    EXPECT_THROW(Plist::parse("<plist><uid/></plist>", 21, v), Plist::Error);
    EXPECT_EQ(boost::any_cast<int64_t>(v), 5);
}

TEST(plist_parse, reads_a_stream_from_its_beginning) {
    std::vector<char> list;
    Plist::write_binary(list, Value(std::string("stream")));
    std::istringstream in(std::string(list.begin(), list.end()));
    Value v;
    Plist::parse_stream(in, v);
    EXPECT_EQ(boost::any_cast<std::string>(v), "stream");

    std::istringstream empty;
    // Catching by hand allows the message to be compared; EXPECT_THROW checks only the type.
    try {
        Plist::parse_stream(empty, v);
        ADD_FAILURE() << "no error";
    } catch (const Plist::Error& e) {
        EXPECT_STREQ(e.what(), "Can't read zero length data");
    }
}

TEST(plist_write, refuses_types_outside_the_model) {
    struct type_case {
        const char* name;
        Value value;
        const char* message;
    };
    // Acceptance goes by the stored type, not the value: 7u is refused although it would fit a
    // signed integer. For a nested value the message names the inner type, spelled as libstdc++
    // demangles it.
    const type_case cases[] = {
        {"empty value", Value(), "Plist Error: Can't serialize type void"},
        {"unsigned", Value(7u), "Plist Error: Can't serialize type unsigned int"},
        {"char", Value('c'), "Plist Error: Can't serialize type char"},
        {"nested wide string", Value(Plist::Array{Value(std::wstring(L"w"))}),
         "Plist Error: Can't serialize type std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, "
         "std::allocator<wchar_t> >"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> out;
        using writer = void (*)(std::vector<char>&, const Value&);
        // Naming the pointer type gives both list elements one type, so each case runs through
        // both writers and must raise the same message.
        for (const writer write : {writer{&Plist::write_binary}, writer{&Plist::write_xml}}) {
            try {
                write(out, c.value);
                ADD_FAILURE() << "no error";
            } catch (const Plist::Error& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Stream-buffer iterators copy raw bytes without skipping whitespace, and a file that fails to
    // open reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(plist_write, files_hold_exactly_the_list) {
    // The process id keeps simultaneous runs out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("plist_files_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const Value v = Plist::Dictionary{{"k", Value(std::string("v"))}};
    std::vector<char> binary, xml;
    Plist::write_binary(binary, v);
    Plist::write_xml(xml, v);

    Plist::write_binary_file((dir / "a.plist").string(), v);
    EXPECT_EQ(read_file(dir / "a.plist"), std::string(binary.begin(), binary.end()));
    const std::string ascii_dir = dir.string();
    // Widening character by character is right only for an ASCII temporary path. The accented
    // letter must arrive on disk as the UTF-8 bytes C3 A9.
    Plist::write_xml_file(std::wstring(ascii_dir.begin(), ascii_dir.end()) + L"/\u00e9.plist", v);
    EXPECT_EQ(read_file(dir / "\xC3\xA9.plist"), std::string(xml.begin(), xml.end()));
    // A path that cannot be opened raises nothing and writes nothing.
    EXPECT_NO_THROW(Plist::write_binary_file((dir / "missing" / "b.plist").string(), v));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    // A value that cannot be written leaves an existing file alone.
    EXPECT_THROW(Plist::write_binary_file((dir / "a.plist").string(), Value()), Plist::Error);
    // Opening for writing would truncate the file, so this holds only if the value is serialized
    // before the file is opened.
    EXPECT_EQ(read_file(dir / "a.plist"), std::string(binary.begin(), binary.end()));
    std::filesystem::remove_all(dir);
}

}  // namespace
