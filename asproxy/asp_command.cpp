/*
 * Builds and reads the XML commands of the asp protocol. A writer creates the root element up
 * front, its chained calls add to it, and payload() yields the text with a closing NUL. Reading
 * starts at parse(), which hands out an object only once the root has been verified, so the
 * accessors use the root without testing it again.
 */
#include "asproxy/asp_command.h"

#include <charconv>
#include <cstring>

#include "asproxy/share_cipher.h"

namespace {

constexpr char kRoot[] = "protocol";
constexpr char kName[] = "asp";

}  // namespace

asp_command_writer::asp_command_writer(const char* cmd) {
    root_ = doc_.NewElement(kRoot);
    root_->SetAttribute("name", kName);
    root_->SetAttribute("ver", 1);
    root_->SetAttribute("cmd", cmd);
    doc_.InsertEndChild(root_);
}

// The copy supplies the terminator that a string_view may lack. Setting a name that already
// exists, "cmd" included, replaces its value.
asp_command_writer& asp_command_writer::attribute(const char* name, std::string_view value) {
    root_->SetAttribute(name, std::string(value).c_str());
    return *this;
}

asp_command_writer& asp_command_writer::ele(const char* name, std::string_view value) {
    tinyxml2::XMLElement* e = root_->InsertNewChildElement("ele");
    e->SetAttribute("name", name);
    e->SetAttribute("value", std::string(value).c_str());
    return *this;
}

asp_command_writer& asp_command_writer::ele(const char* name, uint64_t value) {
    return ele(name, std::string_view(std::to_string(value)));
}

// The bytes travel as base64 in a CDATA body instead of a value attribute; asp_command::ele()
// falls back to that body and returns it still encoded.
asp_command_writer& asp_command_writer::ele_bytes(const char* name, const uint8_t* bytes, size_t length) {
    tinyxml2::XMLElement* e = root_->InsertNewChildElement("ele");
    e->SetAttribute("name", name);
    tinyxml2::XMLText* body = doc_.NewText(share_base64_encode(bytes, length).c_str());
    body->SetCData(true);
    e->InsertEndChild(body);
    return *this;
}

// These elements sit one level below the root, where asp_command::ele() does not look.
asp_command_writer& asp_command_writer::node(const char* name,
                                             const std::vector<std::pair<const char*, uint64_t>>& eles) {
    tinyxml2::XMLElement* n = root_->InsertNewChildElement("node");
    n->SetAttribute("name", name);
    for (const auto& [ele_name, value] : eles) {
        tinyxml2::XMLElement* e = n->InsertNewChildElement("ele");
        e->SetAttribute("name", ele_name);
        e->SetAttribute("value", std::to_string(value).c_str());
    }
    return *this;
}

std::string asp_command_writer::text() const {
    tinyxml2::XMLPrinter printer(nullptr, true);
    doc_.Print(&printer);
    const int size = printer.CStrSize();  // with the terminating NUL
    // The printer's size counts the terminator, so it is taken off here; payload() adds its own.
    return std::string(printer.CStr(), size > 0 ? static_cast<size_t>(size - 1) : 0);
}

std::string asp_command_writer::payload() const {
    std::string p = text();
    p.push_back('\0');
    return p;
}

std::unique_ptr<asp_command> asp_command::parse(const uint8_t* payload, size_t length) {
    if (!payload) return nullptr;
    const void* nul = std::memchr(payload, 0, length);
    // Text ends at the first NUL, or at the full length if there is none, so payloads with and
    // without a terminator both parse and bytes after the NUL are ignored.
    const size_t text_length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - payload) : length;
    std::unique_ptr<asp_command> c(new asp_command);  // the constructor is private; c owns it
    if (c->doc_.Parse(reinterpret_cast<const char*>(payload), text_length) != tinyxml2::XML_SUCCESS)
        return nullptr;
    const tinyxml2::XMLElement* root = c->root();
    if (!root || std::strcmp(root->Name(), kRoot) != 0) return nullptr;
    const char* name = root->Attribute("name");
    if (!name || std::strcmp(name, kName) != 0) return nullptr;
    // A missing or non-numeric version reads as 0 and is refused like an explicit 0; any other
    // number passes.
    if (root->UnsignedAttribute("ver", 0) == 0) return nullptr;
    return c;
}

// The view points into the parsed document and is valid only while this object lives. A missing
// attribute gives an empty view.
std::string_view asp_command::cmd() const {
    const char* c = root()->Attribute("cmd");
    return c ? std::string_view(c) : std::string_view();
}

std::optional<std::string> asp_command::attribute(const char* name) const {
    const char* v = root()->Attribute(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Searches the root's direct children and stops at the first one with this name. An empty string
// means the element exists without content; nullopt means it is absent.
std::optional<std::string> asp_command::ele(const char* name) const {
    for (const tinyxml2::XMLElement* e = root()->FirstChildElement("ele"); e; e = e->NextSiblingElement("ele")) {
        const char* n = e->Attribute("name");
        if (!n || std::strcmp(n, name) != 0) continue;
        if (const char* v = e->Attribute("value")) return std::string(v);
        const char* body = e->GetText();
        return std::string(body ? body : "");
    }
    return std::nullopt;
}

uint32_t asp_command::ele_unsigned(const char* name) const {
    const std::optional<std::string> v = ele(name);
    if (!v) return 0;
    uint32_t value = 0;
    const char* end = v->data() + v->size();
    const auto [ptr, ec] = std::from_chars(v->data(), end, value);
    // The whole text must be a decimal number that fits 32 bits: "12" gives 12, while "12x", ""
    // and "4294967296" give 0. A caller cannot tell these, or a missing element, from a real 0.
    return ec == std::errc() && ptr == end ? value : 0;
}
