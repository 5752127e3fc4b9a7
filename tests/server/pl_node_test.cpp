/*
 * Exercises the C-style node interface to property lists: parsing, building, reading values out,
 * serialising, and base64 text. A node from a parse or a constructor belongs to the caller until
 * pl_dict_set or pl_array_append takes it, after which freeing the container frees it too. Lookups
 * hand out borrowed nodes that live as long as their container, while string and data getters
 * return heap copies to be released with std::free. The tests collect what they own in a holder,
 * and often build a tree, serialise it and parse it again so that writer and reader check each
 * other.
 */
#include "server/pl_node.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/util/result.h"
#include "plist_test_util.h"
#include "server/plist.h"

namespace pl_node_test {

using plist_test::bytes;

// Owned nodes and heap buffers released at the end of a test.
struct holder {
    // Register just the nodes the test still owns. A node already given to a container, or one
    // borrowed from it, would be freed twice.
    std::vector<pl_node> nodes;
    std::vector<void*> buffers;
    pl_node keep(pl_node n) {
        nodes.push_back(n);
        return n;
    }
    // For a pl_node argument overload resolution prefers the plain function above, so this
    // template receives the other pointers, which are released with std::free and not pl_free.
    template <class T>
    T* keep(T* p) {
        buffers.push_back(p);
        return p;
    }
    ~holder() {
        for (auto n : nodes)
            pl_free(n);
        for (auto p : buffers)
            std::free(p);
    }
};

// When the parse fails the result stays null, since pl_parse leaves its output alone on error. The
// explicit length lets binary lists with NUL bytes through.
pl_node parsed(const std::string& s) {
    pl_node node = nullptr;
    pl_parse(s.data(), static_cast<uint32_t>(s.size()), &node);
    return node;
}

std::string to_binary(pl_node node) {
    uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(pl_to_binary(node, &out, &length), tvn::rc::ok);
    // The output is binary and may contain NUL, so it is copied by length before the buffer is
    // freed.
    std::string s(reinterpret_cast<char*>(out), length);
    std::free(out);
    return s;
}

TEST(pl_node, reports_the_type_of_parsed_values) {
    struct type_case {
        const char* name;
        std::string list;
        pl_type type;
    };
    const type_case cases[] = {
        {"binary integer", plist_test::assemble({bytes({0x10, 0x05})}), PL_TYPE_INTEGER},
        {"binary one-byte real", plist_test::assemble({bytes({0x22, 0, 0, 0, 0})}), PL_TYPE_REAL},
        {"xml integer", "<plist><integer>5</integer></plist>", PL_TYPE_INTEGER},
        {"xml boolean", "<plist><false/></plist>", PL_TYPE_BOOLEAN},
        {"xml real", "<plist><real>1</real></plist>", PL_TYPE_REAL},
        {"xml string", "<plist><string/></plist>", PL_TYPE_STRING},
        {"xml array", "<plist><array/></plist>", PL_TYPE_ARRAY},
        {"xml dict", "<plist><dict/></plist>", PL_TYPE_DICT},
        {"xml date", "<plist><date>2001-01-01T00:00:00Z</date></plist>", PL_TYPE_DATE},
        {"xml data", "<plist><data>AA==</data></plist>", PL_TYPE_DATA},
    };
    holder h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pl_node_type(h.keep(parsed(c.list))), c.type);
    }
    EXPECT_EQ(pl_node_type(nullptr), PL_TYPE_NONE);
    Plist::Value narrow_int = int{5};  // the writers accept it, but no getter reads it
    // A pl_node points at a Plist::Value, so the cast gives a node of a kind no constructor here
    // makes. It lives on the stack and must not go to the holder.
    EXPECT_EQ(pl_node_type(reinterpret_cast<pl_node>(&narrow_int)), PL_TYPE_NONE);
}

TEST(pl_node, failed_parse_leaves_the_output_alone) {
    const std::string cases[] = {"", "bplist00 and then garbage that is long enough to hold a trailer",
                                 "<plist><dict>", "<plist><key/></plist>"};
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // The variable's own address serves as a non-null marker that a parse could not produce by
        // chance, so a write to the output would show.
        pl_node sentinel = reinterpret_cast<pl_node>(&sentinel);
        pl_node out = sentinel;
        EXPECT_NE(pl_parse(text.data(), static_cast<uint32_t>(text.size()), &out), tvn::rc::ok);
        EXPECT_EQ(out, sentinel);
    }
    pl_node out = nullptr;
    EXPECT_NE(pl_parse(nullptr, 10, &out), tvn::rc::ok);
    EXPECT_EQ(out, nullptr);
    // The text is well formed and exactly 22 characters long, which leaves the missing output as
    // the sole reason for the error.
    EXPECT_EQ(pl_parse("<plist><true/></plist>", 22, nullptr), tvn::rc::bad_argument);
}

TEST(pl_node, builds_a_reply_in_key_order_whatever_the_call_order) {
    auto build = [](bool pk_first) {
        pl_node d = pl_new_dict();
        const uint8_t salt[] = {1, 2, 3};
        if (pk_first) pl_dict_set(d, "pk", pl_new_string("key"));
        pl_dict_set(d, "salt", pl_new_data(salt, 3));
        if (!pk_first) pl_dict_set(d, "pk", pl_new_string("key"));
        std::string out = to_binary(d);
        pl_free(d);
        return out;
    };
    EXPECT_EQ(build(true), build(false));
    const std::string list = build(true);
    // After the 8-byte header, 0xD2 is a dictionary with two entries, followed by key references 1
    // and 2 and value references 3 and 4. The objects start at 13 with "pk", which sorts before
    // "salt"; the seven bytes stop one short of the final t.
    EXPECT_EQ(list.substr(8, 5), bytes({0xD2, 1, 2, 3, 4}));
    EXPECT_EQ(list.substr(13, 7), bytes({0x52, 'p', 'k', 0x54, 's', 'a', 'l'}));
}

TEST(pl_node, reads_members_back_through_borrowed_nodes) {
    holder h;
    pl_node d = h.keep(pl_new_dict());
    pl_node a = pl_new_array();
    // The array ends up as boolean, integer, real at indexes 0 to 2. The middle append adds both
    // nodes of pair in one call, and the null append with count 0 succeeds without adding a
    // member.
    pl_node pair[] = {pl_new_integer(-5), pl_new_real(2.5)};
    EXPECT_EQ(pl_array_append(a, pl_new_bool(7), 1), tvn::rc::ok);
    EXPECT_EQ(pl_array_append(a, pair, 2), tvn::rc::ok);
    EXPECT_EQ(pl_array_append(a, nullptr, 0), tvn::rc::ok);
    // From here a belongs to d, so d alone is in the holder.
    EXPECT_EQ(pl_dict_set(d, "list", a), tvn::rc::ok);
    EXPECT_EQ(pl_dict_set(d, "name", pl_new_string("first")), tvn::rc::ok);
    EXPECT_EQ(pl_dict_set(d, "name", pl_new_string("second")), tvn::rc::ok);  // replaces

    pl_node back = h.keep(parsed(to_binary(d)));
    ASSERT_EQ(pl_node_type(back), PL_TYPE_DICT);
    pl_node list = pl_dict_find(back, "list");
    ASSERT_EQ(pl_node_type(list), PL_TYPE_ARRAY);
    uint8_t b = 0;
    int64_t i = 0;
    double r = 0;
    char* s = nullptr;
    EXPECT_EQ(pl_get_bool(pl_array_at(list, 0), &b), tvn::rc::ok);
    EXPECT_EQ(pl_get_integer(pl_array_at(list, 1), &i), tvn::rc::ok);
    EXPECT_EQ(pl_get_real(pl_array_at(list, 2), &r), tvn::rc::ok);
    EXPECT_EQ(pl_get_string(pl_dict_find(back, "name"), &s), tvn::rc::ok);
    h.keep(s);
    // The boolean was made from 7 and comes back as 1: nonzero input is normalised.
    EXPECT_EQ(b, 1);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(r, 2.5);
    EXPECT_STREQ(s, "second");
    EXPECT_EQ(pl_array_at(list, 3), nullptr);  // index equal to the count
    EXPECT_EQ(pl_dict_find(back, "Name"), nullptr);
    EXPECT_EQ(pl_dict_find(back, "missing"), nullptr);
}

TEST(pl_node, getters_copy_strings_data_and_dates) {
    holder h;
    pl_node with_nul = h.keep(parsed(plist_test::assemble({bytes({0x53, 'a', 0, 'b'})})));
    char* s = nullptr;
    ASSERT_EQ(pl_get_string(with_nul, &s), tvn::rc::ok);
    h.keep(s);
    // The parsed string is a, NUL, b, but the getter returns a C string without a length, so a
    // reader sees it end after the first character.
    EXPECT_EQ(std::string(s), "a");

    const uint8_t raw[] = {0, 1, 2, 255};
    pl_node data = h.keep(pl_new_data(raw, 4));
    uint8_t* copy = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(pl_get_data(data, &copy, &length), tvn::rc::ok);
    h.keep(copy);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(std::memcmp(copy, raw, 4), 0);
    // Empty or missing input yields no node, so a caller building a reply has to expect null here.
    EXPECT_EQ(pl_new_data(raw, 0), nullptr);
    EXPECT_EQ(pl_new_data(nullptr, 4), nullptr);
    EXPECT_EQ(pl_new_string(nullptr), nullptr);

    struct date_case {
        const char* text;
        int rc;
        int32_t seconds;
    };
    // Seconds count from the start of 2001 and must fit in 32 bits. INT32_MAX falls on
    // 2069-01-19T03:14:07Z; one second later is refused and both outputs keep their 77. On success
    // the second output is set to 0.
    for (const auto& c : {date_case{"2001-01-01T00:00:00Z", tvn::rc::ok, 0},
                          date_case{"2000-12-31T23:59:59Z", tvn::rc::ok, -1},
                          date_case{"2069-01-19T03:14:07Z", tvn::rc::ok, INT32_MAX},
                          date_case{"2069-01-19T03:14:08Z", tvn::rc::out_of_range, 77}}) {
        SCOPED_TRACE(c.text);
        pl_node date = h.keep(parsed(std::string("<plist><date>") + c.text + "</date></plist>"));
        int32_t seconds = 77, other = 77;
        EXPECT_EQ(pl_get_date(date, &seconds, &other), c.rc);
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_EQ(other, c.rc == tvn::rc::ok ? 0 : 77);
    }
}

// Each getter asked about a node of another type answers bad_argument and writes nothing.
TEST(pl_node, getters_of_the_wrong_type_answer_their_error) {
    holder h;
    const uint8_t raw[] = {9};
    const pl_node nodes[] = {h.keep(pl_new_bool(1)),
                             h.keep(pl_new_integer(3)),
                             h.keep(pl_new_real(1.5)),
                             h.keep(pl_new_string("s")),
                             h.keep(pl_new_array()),
                             h.keep(pl_new_dict()),
                             h.keep(parsed("<plist><date>2001-01-01T00:00:00Z</date></plist>")),
                             h.keep(pl_new_data(raw, 1)),
                             nullptr};
    // Runs the six getters against each node, null included. The 42s are markers: a value still at
    // 42 shows that a refused getter wrote nothing.
    for (const pl_node node : nodes) {
        const pl_type type = pl_node_type(node);
        SCOPED_TRACE(type);
        uint8_t b = 42;
        int64_t i = 42;
        double r = 42;
        char* s = nullptr;
        uint8_t* d = nullptr;
        uint32_t length = 42;
        int32_t seconds = 42, other = 42;
        auto expect = [&](pl_type own) { return type == own ? tvn::rc::ok : tvn::rc::bad_argument; };
        EXPECT_EQ(pl_get_bool(node, &b), expect(PL_TYPE_BOOLEAN));
        EXPECT_EQ(pl_get_integer(node, &i), expect(PL_TYPE_INTEGER));
        EXPECT_EQ(pl_get_real(node, &r), expect(PL_TYPE_REAL));
        EXPECT_EQ(pl_get_string(node, &s), expect(PL_TYPE_STRING));
        EXPECT_EQ(pl_get_data(node, &d, &length), expect(PL_TYPE_DATA));
        EXPECT_EQ(pl_get_date(node, &seconds, &other), expect(PL_TYPE_DATE));
        // For the other node types these pointers are still null, which std::free accepts.
        h.keep(s);
        h.keep(d);
        EXPECT_EQ(b, type == PL_TYPE_BOOLEAN ? 1 : 42);
        EXPECT_EQ(i, type == PL_TYPE_INTEGER ? 3 : 42);
        EXPECT_EQ(r, type == PL_TYPE_REAL ? 1.5 : 42);
        EXPECT_EQ(s != nullptr, type == PL_TYPE_STRING);
        EXPECT_EQ(d != nullptr, type == PL_TYPE_DATA);
        EXPECT_EQ(length, type == PL_TYPE_DATA ? 1u : 42u);
        EXPECT_EQ(seconds, type == PL_TYPE_DATE ? 0 : 42);
        // Both lookups give null for the wrong kind of node, and also for the empty dictionary and
        // the empty array, so null alone does not tell the cases apart.
        EXPECT_EQ(pl_dict_find(node, "k"), nullptr);
        EXPECT_EQ(pl_array_at(node, 0), nullptr);
        // Containers of the wrong kind refuse members but still take the node over.
        if (type != PL_TYPE_DICT) {
            EXPECT_EQ(pl_dict_set(node, "k", pl_new_integer(1)), tvn::rc::bad_argument);
        }
        if (type != PL_TYPE_ARRAY) {
            EXPECT_EQ(pl_array_append(node, pl_new_integer(1), 1), tvn::rc::bad_argument);
        }
    }
    // Absent outputs: the getter does nothing.
    EXPECT_EQ(pl_get_integer(nodes[1], nullptr), tvn::rc::ok);
    // nodes[7] is the data node. The type matches, so the missing outputs do not turn the result
    // into an error.
    EXPECT_EQ(pl_get_data(nodes[7], nullptr, nullptr), tvn::rc::ok);
}

TEST(pl_node, base64_buffers_hold_exactly_the_characters) {
    holder h;
    struct encode_case {
        uint32_t bytes;
        uint32_t chars;
        const char* tail;
    };
    // Lines break after 72 characters, that is after 54 input bytes. So 54 bytes give 72 + 2 = 74
    // characters ending in the break itself, and 55 give 74 + 4 = 78, where the last byte, 55,
    // becomes "Nw==".
    for (const auto& c :
         {encode_case{3, 4, "AQID"}, encode_case{54, 74, "\r\n"}, encode_case{55, 78, "\r\nNw=="}}) {
        SCOPED_TRACE(c.bytes);
        std::vector<uint8_t> in(c.bytes);
        for (uint32_t i = 0; i < c.bytes; ++i)
            in[i] = static_cast<uint8_t>(i + 1);
        // length goes in as the byte count and comes back as the character count.
        uint32_t length = c.bytes;
        char* text = h.keep(pl_base64_encode(in.data(), &length));
        ASSERT_NE(text, nullptr);
        ASSERT_EQ(length, c.chars);
        EXPECT_TRUE(std::string(text, length).ends_with(c.tail));
        // The length covers the characters alone, so the text is copied into a std::string, whose
        // c_str() supplies the terminator that the decoder needs.
        const std::string terminated(text, length);
        uint32_t back = 0;
        uint8_t* decoded = h.keep(pl_base64_decode(terminated.c_str(), &back));
        ASSERT_EQ(back, c.bytes);
        EXPECT_EQ(std::memcmp(decoded, in.data(), c.bytes), 0);
    }
    uint32_t zero = 0;
    const uint8_t any = 0;
    EXPECT_EQ(pl_base64_encode(&any, &zero), nullptr);
    EXPECT_EQ(zero, 0u);
    uint32_t n = 0;
    // Spaces and line breaks are skipped wherever they fall: what remains is AQIDBA==, the bytes 1
    // to 4.
    uint8_t* spaced = h.keep(pl_base64_decode("AQ ID\r\nBA==", &n));
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(std::memcmp(spaced, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(pl_base64_decode("AQID", nullptr), nullptr);
}

}  // namespace
