/*
 * Pins down the binary property list format byte by byte, for the writer and the reader. Writer
 * tests compare output with encodings worked out by hand; reader tests build lists object by
 * object with assemble, which allows forms the writer does not produce as well as broken ones. In
 * both, object 0 follows the 8-byte header, and the offset table and a 32-byte trailer close the
 * list. The later tests cover the limits that protect the reader: bounds, cycles, expansion of
 * shared objects and nesting depth.
 */
#include <gtest/gtest.h>

#include <boost/locale/encoding_errors.hpp>

#include <string>
#include <vector>

#include "plist_test_util.h"
#include "server/plist.h"

namespace plist_binary_test {

using namespace plist_test;
using Plist::Array;
using Plist::Date;
using Plist::Dictionary;
using Plist::Value;

// The trailer for a one-byte object: offset width 1 and reference width 1 at bytes 6 and 7, then
// three big-endian 8-byte numbers: object count 1, top object 0, and offset table at 9, which is
// the 8-byte header plus one object byte. The array has no terminator, so it is used with an
// explicit length of 32.
constexpr char kTrailerOneObject[] = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

TEST(binary_plist, empty_dictionary_is_42_exact_bytes) {
    // 0xD0 is the empty dictionary and 0x08 the offset table's single entry, pointing at it. That
    // makes 8 + 1 + 1 + 32 = 42 bytes.
    const std::string expected = std::string("bplist00\xD0\x08", 10) + std::string(kTrailerOneObject, 32);
    EXPECT_EQ(to_binary(Dictionary()), expected);
    EXPECT_EQ(expected.size(), 42u);
}

// Each value alone is object 0 at offset 8, so its encoding is the bytes from 8 up to the
// offset table.
std::string object_bytes(const Value& v) {
    // The last 8 trailer bytes hold the table position, big-endian. For a container the result
    // also includes the objects of its members, because they are written before the table.
    const std::string list = to_binary(v);
    size_t table = 0;
    for (size_t i = list.size() - 8; i < list.size(); ++i)
        table = table << 8 | static_cast<uint8_t>(list[i]);
    return list.substr(8, table - 8);
}

TEST(binary_plist, writes_each_kind_in_its_encoding) {
    struct encoding_case {
        const char* name;
        Value value;
        std::string encoding;
    };
    // The strings straddle the point where a count no longer fits in the marker's low four bits.
    // Up to 14 it sits there; from 15 the bits are F and an integer object follows, here 10 0F.
    // For text that is not ASCII the count is in UTF-16 units, so 14 letters of two UTF-8 bytes
    // each count as 14.
    std::string e14, e15, units14, units15;
    for (int i = 0; i < 14; ++i)
        e14 += "\xC3\xA9", units14 += bytes({0x00, 0xE9});
    e15 = e14 + "\xC3\xA9";
    units15 = units14 + bytes({0x00, 0xE9});
    // Integers take 1, 2 or 4 bytes as unsigned values, so 2^31 still fits in four; negative ones
    // take eight. Zero is the one real here written in four bytes, and -0.0 keeps eight so that
    // its sign survives.
    const encoding_case cases[] = {
        {"false", false, bytes({0x08})},
        {"true", true, bytes({0x09})},
        {"integer 0", int64_t{0}, bytes({0x10, 0x00})},
        {"integer 255", int64_t{255}, bytes({0x10, 0xFF})},
        {"integer 256", int64_t{256}, bytes({0x11, 0x01, 0x00})},
        {"integer 65536", int64_t{65536}, bytes({0x12, 0x00, 0x01, 0x00, 0x00})},
        {"integer 2^31", int64_t{2147483648}, bytes({0x12, 0x80, 0x00, 0x00, 0x00})},
        {"integer 2^32", int64_t{1} << 32, bytes({0x13, 0, 0, 0, 1, 0, 0, 0, 0})},
        {"integer -1", int64_t{-1}, bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"int widened", int{-2}, bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
        {"short widened", short{300}, bytes({0x11, 0x01, 0x2C})},
        {"real 1.0", 1.0, bytes({0x23, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {"real 0.0", 0.0, bytes({0x22, 0, 0, 0, 0})},
        {"real -0.0", -0.0, bytes({0x23, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        {"float widened", 0.5f, bytes({0x23, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0})},
        {"reference date", Date(1, 1, 2001, 0, 0, 0, true), bytes({0x33, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"data", Plist::Data{'a', 'b', 'c'},
         "\x43"
         "abc"},
        {"14 ascii", std::string(14, 'x'), "\x5E" + std::string(14, 'x')},
        {"15 ascii", std::string(15, 'x'), "\x5F\x10\x0F" + std::string(15, 'x')},
        {"empty string", std::string(), bytes({0x50})},
        // Non-ASCII text is exactly its UTF-16 units: no terminator, no cut at 255.
        {"one non-ascii", std::string("\xC3\xA9"), bytes({0x61, 0x00, 0xE9})},
        {"14 units", e14, "\x6E" + units14},
        {"15 units", e15, "\x6F\x10\x0F" + units15},
        {"surrogate pair", std::string("\xF0\x9F\x98\x80"), bytes({0x62, 0xD8, 0x3D, 0xDE, 0x00})},
        {"NUL inside", std::string("\xC3\xA9\0z", 4), bytes({0x63, 0x00, 0xE9, 0x00, 0x00, 0x00, 0x7A})},
        {"invalid UTF-8", std::string("a\x80"), bytes({0x62, 0x00, 0x61, 0xFF, 0xFD})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(object_bytes(c.value), c.encoding);
    }
}

TEST(binary_plist, long_non_ascii_string_keeps_every_unit) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "\xE4\xB8\xAD";  // U+4E2D
    const std::string obj = object_bytes(text);
    // 300 is 0x012C, so the count needs a two-byte integer: marker, 0x11 and two count bytes make
    // 4, then 300 units of two bytes make 600. The last unit therefore starts at 602.
    ASSERT_EQ(obj.size(), 4u + 600u);
    EXPECT_EQ(obj.substr(0, 4), bytes({0x6F, 0x11, 0x01, 0x2C}));
    EXPECT_EQ(obj.substr(602), bytes({0x4E, 0x2D}));
    EXPECT_EQ(boost::any_cast<std::string>(parse(to_binary(text))), text);
}

TEST(binary_plist, container_headers_and_counts) {
    Dictionary fifteen;
    for (char c = 'a'; c < 'a' + 15; ++c)
        fifteen[std::string(1, c)] = true;
    EXPECT_EQ(object_bytes(fifteen).substr(0, 3), bytes({0xDF, 0x10, 0x0F}));
    EXPECT_EQ(object_bytes(Array(14, true)).substr(0, 1), bytes({0xAE}));
    EXPECT_EQ(object_bytes(Array(15, true)).substr(0, 3), bytes({0xAF, 0x10, 0x0F}));
}

// The dictionary, the key a, the key b, the first array, x, the second array, y.
TEST(binary_plist, objects_are_numbered_depth_first_keys_before_values) {
    // The keys go in as b, a to show that the output is sorted. The value references are 3 and 5,
    // not 3 and 4, because the first array's member x is numbered 4 before the second array gets
    // its number.
    Dictionary d;
    d["b"] = Array{std::string("y")};
    d["a"] = Array{std::string("x")};
    const std::string expected =
        bytes({0xD2, 1, 2, 3, 5, 0x51, 'a', 0x51, 'b', 0xA1, 4, 0x51, 'x', 0xA1, 6, 0x51, 'y'});
    EXPECT_EQ(object_bytes(d), expected);
}

TEST(binary_plist, dictionary_order_never_depends_on_insertion) {
    Dictionary first, second;
    first["pk"] = std::string("key");
    first["salt"] = std::string("pepper");
    second["salt"] = std::string("pepper");
    second["pk"] = std::string("key");
    EXPECT_EQ(to_binary(first), to_binary(second));

    // Keys sort by byte value, so B (0x42) comes before a (0x61). The three equal values still get
    // separate numbers 4, 5 and 6: the writer does not merge them.
    Dictionary cased;
    cased["b"] = true;
    cased["a"] = true;
    cased["B"] = true;
    EXPECT_EQ(object_bytes(cased).substr(0, 7), bytes({0xD3, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(object_bytes(cased).substr(7, 6), bytes({0x51, 'B', 0x51, 'a', 0x51, 'b'}));
}

// Widths worked out by hand: an array of n - 1 zeros is a marker with a count, n - 1
// references and n - 1 two-byte integers.
TEST(binary_plist, reference_and_offset_widths_follow_the_object_count) {
    struct width_case {
        size_t objects;
        int ref_bytes;
        int offset_bytes;
    };
    // With 256 objects the highest reference is 255 and fits in one byte, but the objects take 3 +
    // 255 + 510 = 768 bytes, so the table starts at 776 and offsets need two. With 300 the
    // references need two bytes as well. With 70000 the table starts at 350009, past what two
    // bytes hold.
    for (const auto& c : {width_case{256, 1, 2}, width_case{300, 2, 2}, width_case{70000, 3, 3}}) {
        SCOPED_TRACE(c.objects);
        const std::string list = to_binary(Array(c.objects - 1, int64_t{0}));
        const std::string trailer = list.substr(list.size() - 32);
        EXPECT_EQ(trailer[6], c.offset_bytes);
        EXPECT_EQ(trailer[7], c.ref_bytes);
        EXPECT_EQ(trailer.substr(8, 8), be(c.objects, 8));
        // The table ends where the trailer begins, so its start follows from the list size. This
        // must agree with the position stored in the trailer.
        const size_t table = list.size() - 32 - c.objects * c.offset_bytes;
        EXPECT_EQ(trailer.substr(24, 8), be(table, 8));
        const Value back = parse(list);
        EXPECT_EQ(boost::any_cast<const Array&>(back).size(), c.objects - 1);
    }
}

// Picks values that a narrowing or sign mistake would change: both 64-bit extremes, -0.0, a count
// above 255 and text outside ASCII.
TEST(binary_plist, round_trips_every_kind) {
    Dictionary d;
    d["bool"] = true;
    d["ints"] = Array{int64_t{0}, int64_t{-1}, int64_t{255}, int64_t{1} << 40, INT64_MIN, INT64_MAX};
    d["reals"] = Array{0.0, -0.0, 1.5, -1e300};
    d["name"] = std::string("Vexo-J\xC3\xBCrgen");
    d["data"] = Plist::Data(300, '\x7F');
    d["date"] = Date(6, 18, 2024, 12, 30, 15, true);
    d["empty"] = Dictionary();
    d["nested"] = Array{Array{Dictionary{{"k", Value(std::string("v"))}}}};
    EXPECT_TRUE(same(parse(to_binary(d)), d));
}

TEST(binary_plist, reads_what_the_format_allows_beyond_our_writer) {
    struct read_case {
        const char* name;
        std::vector<std::string> objects;
        // The widths default to one byte; the last two cases override them.
        Value expected;
        int ref_bytes = 1;
        int offset_bytes = 1;
    };
    // Expected values follow the stored counts literally: a UTF-16 NUL inside the count stays in
    // the string. Of a 16-byte integer the high half is dropped, so a high half of 1 with a low
    // half of all ones reads as -1. An object referred to twice appears as a separate copy in both
    // places.
    const read_case cases[] = {
        {"UTF-16 with a terminator", {bytes({0x62, 0x00, 0xE9, 0x00, 0x00})}, std::string("\xC3\xA9\0", 3)},
        {"single-precision real", {bytes({0x22, 0x3F, 0x80, 0x00, 0x00})}, 1.0},
        {"one-byte integer unsigned", {bytes({0x10, 0xFF})}, int64_t{255}},
        {"four-byte integer unsigned", {bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF})}, int64_t{4294967295}},
        {"16-byte integer gives low 8 bytes",
         {bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
         int64_t{-1}},
        {"date with a fraction",
         {bytes({0x33, 0xBF, 0xE0, 0, 0, 0, 0, 0, 0})},
         [] {
             Date d;
             // The fraction is set directly because the constructor is given whole seconds
             // elsewhere; 0xBFE0 followed by zeros is the double -0.5.
             d.set_reference_seconds(-0.5);
             return Value(d);
         }()},
        {"shared key and value",
         {bytes({0xD2, 1, 2, 3, 3}), bytes({0x51, 'a'}), bytes({0x51, 'b'}), bytes({0x10, 7})},
         Dictionary{{"a", Value(int64_t{7})}, {"b", Value(int64_t{7})}}},
        {"shared container copied into each place",
         {bytes({0xD2, 1, 2, 3, 3}), bytes({0x51, 'a'}), bytes({0x51, 'b'}), bytes({0xA1, 4}), bytes({0x09})},
         Dictionary{{"a", Value(Array{true})}, {"b", Value(Array{true})}}},
        {"repeated key keeps the later value",
         {bytes({0xD2, 1, 1, 2, 3}), bytes({0x51, 'k'}), bytes({0x10, 1}), bytes({0x10, 2})},
         Dictionary{{"k", Value(int64_t{2})}}},
        {"count held in a wider integer", {bytes({0x5F, 0x11, 0x00, 0x02, 'h', 'i'})}, std::string("hi")},
        {"reference width 0 empties containers", {bytes({0xA2, 0x09})}, Array(), 0},
        {"wide offsets and references", {bytes({0xA1, 0, 0, 0, 0, 0, 1}), bytes({0x09})}, Array{true}, 6, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value v;
        ASSERT_NO_THROW(v = parse(assemble(c.objects, c.ref_bytes, c.offset_bytes)));
        EXPECT_TRUE(same(v, c.expected));
    }
}

TEST(binary_plist, reads_object_0_whatever_top_the_trailer_names) {
    std::string list = assemble({bytes({0xA1, 1}), bytes({0x09})});
    // The top object number fills the 8 bytes before the table position, so its lowest byte is the
    // ninth from the end. Object 1 is the boolean, yet the array at object 0 must come back.
    list[list.size() - 9] = 1;  // top object 1
    EXPECT_TRUE(same(parse(list), Array{true}));
}

TEST(binary_plist, invalid_utf16_raises_the_conversion_error) {
    // 0xD800 is a high surrogate without its partner. The exception comes from Boost.Locale and is
    // not a Plist::Error, so callers have to expect both. The writer differs: it replaces invalid
    // UTF-8 with U+FFFD.
    const std::string list = assemble({bytes({0x61, 0xD8, 0x00})});
    EXPECT_THROW(parse(list), boost::locale::conv::conversion_error);
}

// Hostile or broken lists: each raises its Plist::Error and never reads outside the input.
TEST(binary_plist, rejects_malformed_lists_with_their_errors) {
    const std::string bounds = "Out of bounds getRange";
    struct bad_case {
        const char* name;
        std::string list;
        std::string error;
    };
    // The intact list is 42 bytes, so a table position of 0x7F, or 127, lies beyond its end.
    std::string table_past_trailer = assemble({bytes({0x09})});
    table_past_trailer[table_past_trailer.size() - 1] = 0x7F;
    std::string zero_offset_width = assemble({bytes({0x09})});
    // The 26th byte from the end is byte 6 of the trailer, the offset width.
    zero_offset_width[zero_offset_width.size() - 26] = 0;
    // Each level doubles the copies, so reading it in full would yield 2^40 strings of 64 bytes
    // from a list of a few hundred bytes. No object refers back to itself, so the cycle check does
    // not catch it and the size limit has to.
    std::vector<std::string> bomb;  // 40 arrays, each referring twice to the next
    for (int i = 1; i <= 40; ++i)
        bomb.push_back(bytes({0xA2, i, i}));
    bomb.push_back(bytes({0x5F, 0x10, 0x40}) + std::string(64, 'z'));
    // The first two lists are too short for the 8-byte header plus 32-byte trailer; 39 is one byte
    // under. The replaced byte at 9 is the sole offset entry. The million-byte count has one byte
    // behind it, which has to be noticed before the count is used.
    const bad_case cases[] = {
        {"header alone", "bplist00", bounds},
        {"39 bytes", "bplist00" + std::string(31, '\0'), bounds},
        {"offset table past the trailer", table_past_trailer, bounds},
        {"offset width 0", zero_offset_width, "Plist: offset width is zero"},
        {"offset outside the objects", assemble({bytes({0x09})}).replace(9, 1, "\x7F"), bounds},
        {"reference without an entry", assemble({bytes({0xA1, 9})}), bounds},
        {"count past the end", assemble({bytes({0x5F, 0x12, 0x00, 0x10, 0x00, 0x00, 'a'})}), bounds},
        {"negative count", assemble({bytes({0x4F, 0x12, 0x80, 0x00, 0x00, 0x00})}), bounds},
        {"payload past the objects", assemble({bytes({0x13, 0x01})}), bounds},
        {"null byte", assemble({bytes({0x00})}), "Plist: null byte encountered, unsure how to parse"},
        {"fill byte", assemble({bytes({0x0F})}), "Plist: fill byte encountered, unsure how to parse"},
        {"unknown low marker", assemble({bytes({0x07})}), "Plist: unknown header \x07"},
        {"UID", assemble({bytes({0x80, 0x01})}), "This type is not supported"},
        {"set", assemble({bytes({0xC0})}), "This type is not supported"},
        {"integer key", assemble({bytes({0xD1, 1, 1}), bytes({0x10, 1})}),
         "Error parsing dictionary.  Key can't be parsed as a string"},
        {"array holding itself", assemble({bytes({0xA1, 0})}), "Plist: object refers to itself"},
        {"cycle through two", assemble({bytes({0xA1, 1}), bytes({0xD1, 2, 0}), bytes({0x51, 'k'})}),
         "Plist: object refers to itself"},
        {"shared containers that expand", assemble(bomb),
         "Plist: shared objects expand beyond the size limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_error(c.list), c.error);
    }
}

// Shared objects may expand a list to at most four times its size: an array of n references
// to one 64-byte data object (110 + n bytes) is read up to n = 6 (it costs 405 of 4 × 116)
// and refused from n = 7 (472 of 4 × 117), while an unshared list of the smallest values,
// however dense, never costs more than its own size.
TEST(binary_plist, shared_objects_expand_to_at_most_four_times_the_input) {
    // n must stay at 14 or below, because it is added into the marker's low four bits. Going from
    // 6 to 7 adds 67 to the cost but just 4 to the limit, which is why the seventh copy tips it
    // over.
    const auto copies = [](int n) {
        std::string refs;
        for (int i = 0; i < n; ++i)
            refs += '\x01';
        return assemble({bytes({0xA0 + n}) + refs, bytes({0x4F, 0x10, 0x40}) + std::string(64, 'd')});
    };
    EXPECT_EQ(parse_error(copies(6)), "");
    EXPECT_EQ(parse_error(copies(7)), "Plist: shared objects expand beyond the size limit");

    // Object numbers run to 300, so references are two bytes wide. Every member refers to its own
    // one-byte object, so nothing is shared and the list must pass.
    std::vector<std::string> trues = {bytes({0xAF, 0x11, 0x01, 0x2C})};  // 300 members
    for (int i = 1; i <= 300; ++i)
        trues[0] += be(i, 2);
    for (int i = 0; i < 300; ++i)
        trues.push_back(bytes({0x09}));
    EXPECT_EQ(parse_error(assemble(trues, 2, 2)), "");
}

// Returns depth arrays: depth - 1 that each hold the next, then an empty one. References are two
// bytes, so the result must be assembled with a reference width of 2.
std::vector<std::string> nested_arrays(int depth) {
    std::vector<std::string> objects;
    for (int i = 1; i < depth; ++i)
        objects.push_back(bytes({0xA1}) + be(i, 2));
    objects.push_back(bytes({0xA0}));
    return objects;
}

TEST(binary_plist, nesting_is_bounded_when_reading_and_writing) {
    EXPECT_EQ(parse_error(assemble(nested_arrays(Plist::kMaxDepth), 2, 2)), "");
    EXPECT_EQ(parse_error(assemble(nested_arrays(Plist::kMaxDepth + 1), 2, 2)), "Plist: nesting too deep");
    // Far past the limit the answer must be the same error, so the depth check has to stop the
    // descent early.
    EXPECT_EQ(parse_error(assemble(nested_arrays(10000), 2, 3)), "Plist: nesting too deep");

    // The empty array counts as level 1, and the loop adds kMaxDepth - 1 more. This is the deepest
    // value the writer accepts; one more wrapping makes it throw.
    Value deep = Array();
    for (int i = 1; i < Plist::kMaxDepth; ++i)
        deep = Array{deep};
    EXPECT_NO_THROW(to_binary(deep));
    deep = Array{deep};
    EXPECT_THROW(to_binary(deep), Plist::Error);
}

TEST(binary_plist, every_truncation_fails_cleanly) {
    Dictionary d;
    d["name"] = std::string("Vexo-\xC3\xA9");
    d["list"] = Array{int64_t{1} << 40, 2.5, Plist::Data(20, 'x'), Date(1, 2, 2003, 4, 5, 6, true)};
    const std::string list = to_binary(d);
    // Starts at 8 so that the prefixes keep the whole "bplist00" header. From 40 bytes up there is
    // room for a trailer, but the last 32 bytes are then shifted data read as widths, counts and
    // positions, and that too must end in a Plist::Error.
    for (size_t n = 8; n < list.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_THROW(parse(list.substr(0, n)), Plist::Error);
    }
}

}  // namespace
