// XML property lists over a pugixml document: the writer builds one and saves it indented
// with tabs; the reader loads the input into one and walks it.
#include <pugixml.hpp>

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "server/plist_detail.h"

namespace Plist {

namespace {

// Only the inside of the declaration; pugixml adds the opening "<!DOCTYPE" and the closing bracket
// when it saves.
constexpr char kDoctype[] =
    "plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"";

// to_chars ignores the locale, so the decimal separator is a point everywhere. Integers pass no
// format arguments, doubles pass a format and a precision: 1234567.0 becomes "1.23457e+06". The 64
// characters hold either form.
template <class T, class... Format>
void set_number(pugi::xml_node element, T v, Format... format) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, v, format...).ptr;
    // to_chars writes no terminator, so the text goes through a string to get one for set_value.
    element.append_child(pugi::node_pcdata).set_value(std::string(text, end).c_str());
}

// Adds v as the last child of parent and recurses for containers. The depth test comes before any
// work at a level, so recursion stops at kMaxDepth; the document built so far is simply dropped by
// write_xml when this throws.
void append_value(pugi::xml_node parent, const Value& v, int depth) {
    if (depth > kMaxDepth) detail::throw_too_deep();
    detail::visit_written(
        v, detail::overloaded{
               [&](bool b) { parent.append_child(b ? "true" : "false"); },
               [&](int64_t i) { set_number(parent.append_child("integer"), i); },
               // Six significant digits, as a default-formatted stream writes a double.
               [&](double d) { set_number(parent.append_child("real"), d, std::chars_format::general, 6); },
               [&](const std::string& s) { parent.append_child("string").text().set(s.c_str()); },
               [&](const Data& d) {
                   std::string text;
                   // The line breaks this puts into the text do no harm on reading, because
                   // base64_decode skips them.
                   base64_encode(d, text);
                   parent.append_child("data").text().set(text.c_str());
               },
               [&](const Date& d) { parent.append_child("date").text().set(d.to_text().c_str()); },
               [&](const Array& a) {
                   auto array = parent.append_child("array");
                   for (const auto& e : a)
                       append_value(array, e, depth + 1);
               },
               [&](const Dictionary& d) {
                   auto dict = parent.append_child("dict");
                   for (const auto& [key, value] : d) {
                       // A key and its value are plain siblings, tied together only by order;
                       // read_dict relies on the value following its key directly.
                       dict.append_child("key").text().set(key.c_str());
                       append_value(dict, value, depth + 1);
                   }
               },
           });
}

// Collects what pugixml saves. The library may deliver the output in several pieces, so each call
// appends. The vector is held by reference and must outlive the writer.
class vector_writer : public pugi::xml_writer {
public:
    explicit vector_writer(std::vector<char>& out) : out_(out) {}
    void write(const void* data, size_t size) override {
        const auto* p = static_cast<const char*>(data);
        out_.insert(out_.end(), p, p + size);
    }

private:
    std::vector<char>& out_;
};

// Blank text is kept only where it is an element's only content (a string of blanks); in a
// container that is where nothing else is, so it stands for no members.
bool is_blank_text(pugi::xml_node n) {
    if (n.type() != pugi::node_pcdata) return false;
    // The loop ends at the terminator before strchr sees it; strchr would otherwise find a zero
    // character in its own set. A text of no characters counts as blank.
    for (const char* s = n.value(); *s; ++s)
        if (!std::strchr(" \t\r\n", *s)) return false;
    return true;
}

// Returns n itself when it is not blank, and a null node when the siblings run out, which is what
// ends the loops of the callers.
pugi::xml_node significant(pugi::xml_node n) {
    while (n && is_blank_text(n))
        n = n.next_sibling();
    return n;
}

// Number texts are read the way the C library reads them in the "C" locale, whatever locale
// the process runs in.
locale_t c_locale() {
    // Created once, on first use, and kept for the life of the process, so reading a number does
    // not build a locale each time.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

// Declared ahead because read_dict and read_node call each other.
Value read_node(pugi::xml_node n, int depth);

Value read_dict(pugi::xml_node element, int depth) {
    Dictionary d;
    // The variable walks keys and values alike: the body moves it from a key to its value, and the
    // loop step then moves from that value to the next key.
    for (auto key = significant(element.first_child()); key; key = significant(key.next_sibling())) {
        if (std::strcmp(key.name(), "key") != 0)
            throw Error("Plist: XML dictionary key expected but not found");
        // A key element without text has no child; pugixml gives an empty string for a null node,
        // so the key is then empty.
        const std::string text = key.first_child().value();
        key = significant(key.next_sibling());
        if (!key) throw Error("Plist: XML dictionary value expected for key " + text + "but not found");
        // Without this test read_node would reject the second key as an unknown node type, a
        // message that hides the real cause.
        if (std::strcmp(key.name(), "key") == 0)
            throw Error("Plist: XML dictionary value expected for key " + text +
                        "but found another key node");
        // When a key occurs twice the later value wins, as in the binary reader.
        d.insert_or_assign(text, read_node(key, depth + 1));
    }
    return d;
}

Value read_node(pugi::xml_node n, int depth) {
    if (depth > kMaxDepth) detail::throw_too_deep();
    const char* name = n.name();
    // For an element without content this is an empty string, not null, so the conversions below
    // need no check.
    const char* text = n.first_child().value();
    if (std::strcmp(name, "dict") == 0) return read_dict(n, depth);
    if (std::strcmp(name, "array") == 0) {
        Array a;
        // An array holding only blanks has its single text node skipped here and comes out empty.
        for (auto e = significant(n.first_child()); e; e = significant(e.next_sibling()))
            a.push_back(read_node(e, depth + 1));
        return a;
    }
    // The explicit type matters: a bare pointer would be stored in the Value as such, and the
    // writers refuse that. The int64_t below likewise fixes the held type to the one callers
    // extract.
    if (std::strcmp(name, "string") == 0) return std::string(text);
    // Reading stops at the first character that is no digit, so "12x" gives 12 and a text without
    // digits gives 0; values beyond 64 bits are clamped to the nearest limit.
    if (std::strcmp(name, "integer") == 0) return int64_t{strtoll_l(text, nullptr, 10, c_locale())};
    if (std::strcmp(name, "real") == 0) return strtod_l(text, nullptr, c_locale());
    if (std::strcmp(name, "true") == 0) return true;
    if (std::strcmp(name, "false") == 0) return false;
    if (std::strcmp(name, "data") == 0) return base64_decode(text);
    if (std::strcmp(name, "date") == 0) {
        Date date;
        date.from_text(text);
        return date;
    }
    // Text nodes and null nodes have an empty name and end here too, which is how input without a
    // plist element, or with an empty one, is refused.
    throw Error(std::string("Plist: XML unknown node type ") + name);
}

}  // namespace

void write_xml(std::vector<char>& out, const Value& value) {
    pugi::xml_document doc;
    // Added by hand to state the encoding; pugixml supplies a declaration of its own only when the
    // document has none.
    auto declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    doc.append_child(pugi::node_doctype).set_value(kDoctype);
    auto plist = doc.append_child("plist");
    plist.append_attribute("version") = "1.0";
    append_value(plist, value, 1);

    // The list is saved here and swapped in last, so out keeps its old content if anything above
    // throws.
    std::vector<char> bytes;
    vector_writer writer(bytes);
    doc.save(writer, "\t", pugi::format_indent, pugi::encoding_auto);
    out.swap(bytes);
}

namespace detail {

void read_xml(const char* bytes, size_t size, Value& out) {
    pugi::xml_document doc;
    // parse_ws_pcdata_single keeps blank text only where it is the sole content, so a string of
    // spaces survives while indentation between elements leaves no nodes. load_buffer works on its
    // own copy, so the input bytes stay unchanged.
    const auto result =
        doc.load_buffer(bytes, size, pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_auto);
    if (!result) throw Error(std::string("Plist: XML parsed with error ") + result.description());
    // Only the first child of the plist element is read, as level 1 of the nesting.
    out = read_node(doc.child("plist").first_child(), 1);
}

}  // namespace detail

}  // namespace Plist
