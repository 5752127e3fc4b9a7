// The share command protocol's wire form: one compact XML element "protocol" (no declaration,
// no line breaks) with the attributes "name" ("asp"), "ver" and "cmd", optional further
// attributes, and "ele" children (attributes "name" and "value", or a text body) and "node"
// children (attribute "name", holding "ele" children). A command travels as its text and one
// NUL byte. Bodies carrying bytes hold base64 in a CDATA section.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tinyxml2.h>

// Writes one command.
class asp_command_writer {
public:
    explicit asp_command_writer(const char* cmd);

    asp_command_writer& attribute(const char* name, std::string_view value);
    asp_command_writer& ele(const char* name, std::string_view value);
    asp_command_writer& ele(const char* name, uint64_t value);
    // An "ele" whose body is the CDATA section holding the base64 of the bytes.
    asp_command_writer& ele_bytes(const char* name, const uint8_t* bytes, size_t length);
    // A "node" with one "ele" per (name, value).
    asp_command_writer& node(const char* name, const std::vector<std::pair<const char*, uint64_t>>& eles);

    std::string text() const;
    // The text and its NUL: what a package message carries.
    std::string payload() const;

private:
    tinyxml2::XMLDocument doc_;
    tinyxml2::XMLElement* root_ = nullptr;
};

// A received command.
class asp_command {
public:
    // The text ends at its first NUL or at the end of the payload. Null when it does not
    // parse, its first element is not "protocol", "name" is not exactly "asp", or "ver"
    // (unsigned, 0 when absent) is 0.
    static std::unique_ptr<asp_command> parse(const uint8_t* payload, size_t length);

    std::string_view cmd() const;  // empty when missing
    std::optional<std::string> attribute(const char* name) const;
    // The first direct "ele" child with that name: its "value", else its text (empty when
    // neither); nullopt without such an element.
    std::optional<std::string> ele(const char* name) const;
    // An unsigned value of an "ele": 0 when absent or unreadable.
    uint32_t ele_unsigned(const char* name) const;

private:
    asp_command() = default;
    const tinyxml2::XMLElement* root() const { return doc_.RootElement(); }

    tinyxml2::XMLDocument doc_;
};
