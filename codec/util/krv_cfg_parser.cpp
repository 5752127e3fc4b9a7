/*
 * Reads and changes INI settings through an iniparser dictionary and converts their text to
 * numbers. The lookups and Set first pass the key through bounded_key, which gives the library a
 * terminated copy of limited length. GetInt and GetDouble build on GetString and ask it for a null
 * default, so that a missing key is told apart from a value of 0. The free functions at the end
 * work without a dictionary.
 */
#include "codec/util/krv_cfg_parser.h"

#include <iniparser/iniparser.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ns_util {
namespace {

// iniparser lowers a key into a buffer of this many characters; a longer key would be
// looked up cut short, so none is read beyond it.
constexpr size_t kLibraryKeyChars = 1024;

// The first key_size characters of `key` (at most what the library can lower), as a
// terminated text in `out`.
const char* bounded_key(const char* key, int key_size, char (&out)[kLibraryKeyChars + 1]) {
    // The key need not be terminated within key_size: "abc:def" with key_size 5 is looked up as
    // "abc:d". A size of 0 or less gives an empty key.
    const size_t bound = key_size <= 0 ? 0 : static_cast<size_t>(key_size);
    const size_t length = krv_strnlen_or_zero(key, bound < kLibraryKeyChars ? bound : kLibraryKeyChars);
    if (length > 0) std::memcpy(out, key, length);
    out[length] = '\0';
    return out;
}

}  // namespace

krvCCfgParserBasic::krvCCfgParserBasic() : dictionary_(dictionary_new(0)) {}

krvCCfgParserBasic::krvCCfgParserBasic(const char* path) {
    if (path != nullptr) dictionary_ = iniparser_load(path);
}

krvCCfgParserBasic::~krvCCfgParserBasic() {
    if (dictionary_ != nullptr) iniparser_freedict(dictionary_);
}

int krvCCfgParserBasic::GetInt(const char* key, int key_size, int default_value) const {
    const char* text = GetString(key, key_size, nullptr);
    // The default stands in for a missing key only; a value without digits gives 0.
    return text == nullptr ? default_value : krv_text_to_int32(text, 0);
}

const char* krvCCfgParserBasic::GetString(const char* key, int key_size, const char* default_value) const {
    if (dictionary_ == nullptr) return default_value;
    char bounded[kLibraryKeyChars + 1];
    return iniparser_getstring(dictionary_, bounded_key(key, key_size, bounded), default_value);
}

double krvCCfgParserBasic::GetDouble(const char* key, int, double default_value) const {
    // The caller's key size is not used: up to kTextBuffer characters are read, so the key must be
    // terminated or at least that long.
    const char* text = GetString(key, kTextBuffer, nullptr);
    return text == nullptr ? default_value : std::strtod(text, nullptr);
}

int krvCCfgParserBasic::Set(const char* key, int, const char* value, int value_size) {
    if (dictionary_ == nullptr) return -1;
    char bounded[kLibraryKeyChars + 1];
    bounded_key(key, kTextBuffer, bounded);
    if (value == nullptr) return iniparser_set(dictionary_, bounded, nullptr);
    const size_t bound = value_size <= 0 ? 0 : static_cast<size_t>(value_size);
    const size_t length = krv_strnlen_or_zero(value, bound);
    // A length below the bound means the terminator was found, so the text can be passed as it is.
    // "640" with value_size 256 goes this way; with value_size 2 the length equals the bound and a
    // copy holding "64" is stored.
    if (length < bound) return iniparser_set(dictionary_, bounded, value);
    // Not terminated within value_size: store only those characters.
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return -1;
    if (length > 0) std::memcpy(copy, value, length);
    copy[length] = '\0';
    const int rc = iniparser_set(dictionary_, bounded, copy);
    // iniparser_set keeps its own duplicate of the text, so the copy can go.
    std::free(copy);
    return rc;
}

void krvCCfgParserBasic::Dump(std::FILE* file) const {
    if (dictionary_ != nullptr && file != nullptr) iniparser_dump_ini(dictionary_, file);
}

size_t krv_strnlen_or_zero(const char* text, size_t max) {
    return text == nullptr ? 0 : strnlen(text, max);
}

const char* krv_find_key_separator(const char* key) {
    return key == nullptr ? nullptr : std::strchr(key, ':');
}

int krv_format_entry(const char* section, const char* key, const char* value, char* section_out,
                     char* key_out, char* value_out) {
    const char* texts[] = {section, key, value};
    char* outs[] = {section_out, key_out, value_out};
    size_t lengths[3];
    for (int i = 0; i < 3; ++i) {
        if (texts[i] == nullptr || outs[i] == nullptr) return 0;
        // The bound is one more than kMaxText, so a text of 256 or more characters measures 256
        // and is refused without being read further.
        lengths[i] = strnlen(texts[i], krvCCfgParserBasic::kTextBuffer);
        if (lengths[i] > static_cast<size_t>(krvCCfgParserBasic::kMaxText)) return 0;
    }
    // Copying waits until all three texts have passed, which is what leaves the outputs untouched
    // on failure.
    for (int i = 0; i < 3; ++i) {
        std::memcpy(outs[i], texts[i], lengths[i]);
        outs[i][lengths[i]] = '\0';
    }
    return 1;
}

int32_t krv_text_to_int32(const char* text, int base) {
    if (text == nullptr) return 0;
    // strtoll itself saturates at its 64-bit limits, so longer numbers still clamp to the right
    // end.
    const long long value = std::strtoll(text, nullptr, base);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

uint32_t krv_text_to_uint32(const char* text, int base) {
    if (text == nullptr) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    // The sign is taken off here because strtoull would negate in its wider type: "-2" would come
    // out far above UINT32_MAX and clamp, where 32-bit arithmetic gives 4294967294.
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    // Digits must follow the sign at once, as for strtoul.
    if (*text == '-' || *text == '+' || *text == ' ' || (*text >= '\t' && *text <= '\r')) return 0;
    // strtoull sets errno on overflow but does not clear it, so an old ERANGE would otherwise be
    // mistaken for one from this call.
    errno = 0;
    const unsigned long long magnitude = std::strtoull(text, nullptr, base);
    if (errno == ERANGE || magnitude > UINT32_MAX) return UINT32_MAX;
    const uint32_t value = static_cast<uint32_t>(magnitude);
    return negative ? 0u - value : value;
}

}  // namespace ns_util
