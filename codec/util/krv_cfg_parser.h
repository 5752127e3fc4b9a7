// The codec's reader of INI configuration files: one iniparser dictionary with typed
// lookups, a setter and a dump. Keys are "section:key" and case-insensitive; values keep
// their case. A file that cannot be loaded (missing, a line over 1023 bytes, bad syntax)
// leaves the reader without a dictionary: every lookup then gives its default and Set
// fails, so whoever reads through it gets the default configuration.
//
// iniparser lowers keys in one buffer shared by the whole process: lookups must not run on
// two threads at once, even on different readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct _dictionary_;

namespace ns_util {

class krvCCfgParserBasic {
public:
    // Largest key or value text the parsers build, without its terminator.
    static constexpr int kMaxText = 255;
    static constexpr int kTextBuffer = kMaxText + 1;

    krvCCfgParserBasic();                           // an empty dictionary
    explicit krvCCfgParserBasic(const char* path);  // no dictionary when the file does not load
    krvCCfgParserBasic(const krvCCfgParserBasic&) = delete;
    krvCCfgParserBasic& operator=(const krvCCfgParserBasic&) = delete;
    virtual ~krvCCfgParserBasic();

    bool HasDictionary() const { return dictionary_ != nullptr; }

    // key_size bounds how much of `key` is read. Integers have an automatic base (0x hex,
    // leading 0 octal), stop at the first character that does not fit, give 0 without
    // digits and are clamped to 32 bits.
    int GetInt(const char* key, int key_size, int default_value) const;
    // The dictionary's text, valid until the key is set again or the reader goes.
    const char* GetString(const char* key, int key_size, const char* default_value) const;
    double GetDouble(const char* key, int key_size, double default_value) const;

    // Stores a copy of at most value_size characters of `value`; a null value enters a
    // section. 0, or -1 without a dictionary or memory.
    int Set(const char* key, int key_size, const char* value, int value_size);

    // Every section as "[name]" after an empty line, its keys as "name = value" with the
    // name in 30 columns, and an empty line at the end. Nothing without a dictionary.
    void Dump(std::FILE* file) const;

private:
    _dictionary_* dictionary_ = nullptr;
};

// Length of `text` bounded by `max`; 0 for a null text.
size_t krv_strnlen_or_zero(const char* text, size_t max);

// The colon between section and key name, or null.
const char* krv_find_key_separator(const char* key);

// Copies section, key and value into three buffers of krvCCfgParserBasic::kTextBuffer
// bytes. 0, leaving the buffers untouched, when a text is null or longer than kMaxText.
int krv_format_entry(const char* section, const char* key, const char* value, char* section_out,
                     char* key_out, char* value_out);

// A number as a 32-bit C library on the design's platform reads it: strtol (clamped to
// the signed range) and strtoul (clamped to 32 bits, a leading minus negates modulo 2^32).
int32_t krv_text_to_int32(const char* text, int base);
uint32_t krv_text_to_uint32(const char* text, int base);

}  // namespace ns_util
