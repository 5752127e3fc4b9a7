/*
 * Checks the XML side of the property-list library in both directions: the exact text written, the
 * values read from hand-written bodies, and the errors raised for bad input. Writing tests compare
 * against a fixed prologue wrapped around an expected body, so a change in indentation or spacing
 * fails them. Reading tests use the deep comparison, which looks at the stored type before the
 * value. The round trip joins the two directions.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <string>
#include <vector>

#include "plist_test_util.h"
#include "server/plist.h"

namespace plist_xml_test {

using namespace plist_test;
using Plist::Array;
using Plist::Date;
using Plist::Dictionary;
using Plist::Value;

std::string to_xml(const Value& v) {
    std::vector<char> out;
    Plist::write_xml(out, v);
    return std::string(out.begin(), out.end());
}

// The body must bring its own leading tab and final newline, since only the surrounding lines are
// supplied here.
std::string document(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "</plist>\n";
}

TEST(xml_plist, writes_the_document_indented_with_tabs) {
    Dictionary d;
    // Inserted before "a" but expected after it: the output follows key order, not insertion
    // order.
    d["b"] = Array{true, false, std::string("x<&>")};
    d["a"] = int64_t{-12};
    d["c"] = Plist::Data{'a', 'b', 'c'};
    d["d"] = Date(1, 1, 2001, 0, 0, 0, true);
    d["e"] = Dictionary();
    // Empty containers and booleans are written as self-closing elements with a blank before the
    // slash, and markup characters in strings are escaped.
    EXPECT_EQ(to_xml(d), document("\t<dict>\n"
                                  "\t\t<key>a</key>\n"
                                  "\t\t<integer>-12</integer>\n"
                                  "\t\t<key>b</key>\n"
                                  "\t\t<array>\n"
                                  "\t\t\t<true />\n"
                                  "\t\t\t<false />\n"
                                  "\t\t\t<string>x&lt;&amp;&gt;</string>\n"
                                  "\t\t</array>\n"
                                  "\t\t<key>c</key>\n"
                                  "\t\t<data>YWJj</data>\n"
                                  "\t\t<key>d</key>\n"
                                  "\t\t<date>2001-01-01T00:00:00Z</date>\n"
                                  "\t\t<key>e</key>\n"
                                  "\t\t<dict />\n"
                                  "\t</dict>\n"));
}

TEST(xml_plist, reals_carry_six_significant_digits) {
    struct real_case {
        Value value;
        const char* text;
    };
    // The texts match printf's %g: 1234567 rounds to 1.23457e+06, and 1.0 loses its point, leaving
    // the real element alone to tell it from an integer. A float is written as a real too.
    const real_case cases[] = {
        {3.1415927, "3.14159"},     {1e-7, "1e-07"}, {0.5, "0.5"}, {1.0, "1"},
        {1234567.0, "1.23457e+06"}, {-2.5f, "-2.5"}, {0.0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_xml(c.value), document("\t<real>" + std::string(c.text) + "</real>\n"));
    }
}

TEST(xml_plist, reads_leaf_texts_as_the_c_library_does) {
    struct read_case {
        const char* name;
        const char* body;
        Value expected;
    };
    // Numbers follow strtoll and strtod: leading blanks are skipped, reading stops at the first
    // unusable character, no digits give zero, and overflow stops at the limit. Whitespace has two
    // roles: a string of one blank must keep it, yet line breaks between container tags must not
    // count as children.
    const read_case cases[] = {
        {"integer with trailing text", "<integer>12abc</integer>", int64_t{12}},
        {"integer without text", "<integer/>", int64_t{0}},
        {"integer with blanks and sign", "<integer> -7</integer>", int64_t{-7}},
        {"integer beyond 64 bits saturates", "<integer>99999999999999999999</integer>", INT64_MAX},
        {"real", "<real>2.5e3</real>", 2500.0},
        {"real without a number", "<real>abc</real>", 0.0},
        {"true ignores content", "<true>no</true>", true},
        {"data over lines and blanks", "<data>\n\tYW Jj\n\tZA==\n</data>", Plist::Data{'a', 'b', 'c', 'd'}},
        {"date", "<date>2001-01-01T00:00:00Z</date>", Date(1, 1, 2001, 0, 0, 0, true)},
        {"string with markup", "<string>a&lt;b &amp; c</string>", std::string("a<b & c")},
        {"CDATA string", "<string><![CDATA[<raw>]]></string>", std::string("<raw>")},
        {"blank string stays blank", "<string> </string>", std::string(" ")},
        {"empty array written over lines", "<array>\n</array>", Array()},
        {"empty dict written over lines", "<dict>\n</dict>", Dictionary()},
        {"repeated key keeps the later value",
         "<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict>",
         Dictionary{{"a", Value(int64_t{2})}}},
        {"later children of plist are ignored", "<true/><false/>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value v;
        // On an exception the ASSERT form leaves the test, because v would hold nothing worth
        // comparing.
        ASSERT_NO_THROW(v = parse("<plist version=\"1.0\">" + std::string(c.body) + "</plist>"));
        EXPECT_TRUE(same(v, c.expected));
    }
}

TEST(xml_plist, round_trips_what_it_writes) {
    Dictionary d;
    // The name mixes a two-byte and a four-byte UTF-8 sequence, the latter for a character beyond
    // the first 65536.
    d["name"] = std::string("Vexo-J\xC3\xBCrgen \xF0\x9F\x98\x80");
    d["blank"] = std::string("  ");
    // base64_encode starts a new line after 54 bytes, so 200 bytes are enough for text that spans
    // several lines.
    d["data"] = Plist::Data(200, '\x01');
    // INT64_MIN has a magnitude one larger than INT64_MAX, so negating while parsing would
    // overflow. 0.25 survives the six-digit limit on reals; 3.1415927 would come back as 3.14159
    // and fail the comparison.
    d["list"] = Array{int64_t{INT64_MIN}, 0.25, Array(), Dictionary{{"k", Value(false)}}};
    d["when"] = Date(12, 31, 2030, 23, 59, 59, true);
    EXPECT_TRUE(same(parse(to_xml(d)), d));
}

TEST(xml_plist, rejects_malformed_documents_with_their_errors) {
    // The expected wording is taken from pugixml itself by filling in a result with the right
    // status, so the test does not depend on the library's phrasing.
    pugi::xml_parse_result mismatch_result;
    mismatch_result.status = pugi::status_end_element_mismatch;
    const std::string mismatch = std::string("Plist: XML parsed with error ") + mismatch_result.description();
    struct bad_case {
        const char* name;
        std::string text;
        std::string error;
    };
    // Messages are compared in full. Two of them end right after "type " because the offending
    // node has no name: a text node inside the array, and the absent plist element, which pugixml
    // represents as a null node.
    const bad_case cases[] = {
        {"not well-formed", "<plist><dict></plist>", mismatch},
        {"no plist element", "<dict/>", "Plist: XML unknown node type "},
        {"unknown element", "<plist><uid>1</uid></plist>", "Plist: XML unknown node type uid"},
        {"text inside an array", "<plist><array>x<true/></array></plist>", "Plist: XML unknown node type "},
        {"value where a key belongs", "<plist><dict><true/></dict></plist>",
         "Plist: XML dictionary key expected but not found"},
        {"key after key", "<plist><dict><key>a</key><key>b</key></dict></plist>",
         "Plist: XML dictionary value expected for key abut found another key node"},
        {"key last", "<plist><dict><key>a</key><true/><key>b</key></dict></plist>",
         "Plist: XML dictionary value expected for key bbut not found"},
        {"date that is no date", "<plist><date>yesterday</date></plist>",
         "Plist::Date::from_text() date invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_error(c.text), c.error);
    }
}

TEST(xml_plist, nesting_is_bounded) {
    // Builds the given number of arrays inside one another, with the innermost empty; the plist
    // element is not part of the count.
    auto nested = [](int depth) {
        std::string s = "<plist>";
        for (int i = 0; i < depth; ++i)
            s += "<array>";
        for (int i = 0; i < depth; ++i)
            s += "</array>";
        return s + "</plist>";
    };
    // The limit is inclusive: exactly kMaxDepth arrays parse, and one more is refused.
    EXPECT_EQ(parse_error(nested(Plist::kMaxDepth)), "");
    EXPECT_EQ(parse_error(nested(Plist::kMaxDepth + 1)), "Plist: nesting too deep");
    // Far beyond the limit the same error must appear, rather than recursion that uses up the
    // stack.
    EXPECT_EQ(parse_error(nested(10000)), "Plist: nesting too deep");
}

}  // namespace
