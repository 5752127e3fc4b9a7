/*
 * Sorts a CPU brand text into flags and numbers by substring search, and keeps three process-wide
 * results: the model table, the feature-flag map and the fast-path flag. The table build runs each
 * entry through the classifier, which hands non-AMD Intel texts on to the model-number reader. The
 * accessors give out references or pointers to the shared state instead of copies, so a rebuilt
 * table shows through a reference obtained earlier.
 */
#include "codec/util/krv_cpu_model.h"

#include <cctype>
#include <map>
#include <string>

#include "codec/util/krv_cpu.h"

namespace ns_util {
namespace {

krv_cpu_model_table g_table{};
std::map<uint32_t, uint8_t> g_feature_flags;

int32_t has_any(const std::string& text, std::initializer_list<const char*> spellings) {
    for (const char* s : spellings)
        if (text.find(s) != std::string::npos) return 1;
    return 0;
}

// The model number: digits among the four characters after the first dash, with the
// letters around them that name the suffix.
void read_intel_model(const std::string& text, krv_cpu_model_row& row) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos) return;
    const size_t first = dash + 1;
    // The dash was found, so the text is not empty and this cannot wrap. With the dash as last
    // character, both loops run zero times and the number stays 0.
    const size_t last = text.size() - 1;
    for (size_t p = first; p < first + 4 && p <= last; ++p)
        if (std::isdigit(static_cast<unsigned char>(text[p]))) row.model_number = row.model_number * 10 + (text[p] - '0');
    if (text.find("-1") == std::string::npos) {
        // The suffix letter stands among those four or at the fifth place (the last
        // character of a shorter text).
        const size_t fifth = std::min(first + 4, last);
        // Example: "i7-7Y75" has the digits 7, 7 and 5, so the number is 775, suffix_y is 1 and
        // class_digit is 5.
        auto seen = [&](char lower) {
            for (size_t p = first; p <= fifth; ++p)
                if (std::tolower(static_cast<unsigned char>(text[p])) == lower) return 1;
            return 0;
        };
        row.suffix_y = seen('y');
        row.suffix_m = seen('m');
        row.suffix_u = seen('u');
        row.class_digit = row.model_number % 10;
    } else {
        row.new_numbering = 1;
        // The last two digits stay and the leading ones move up one place: 1065 gives 65 + 10 *
        // 1000 = 10065. Its last digit 5 then sets suffix_u and leaves class_digit 0.
        row.model_number = row.model_number % 100 + row.model_number / 100 * 1000;
        const int32_t d = row.model_number % 10;
        row.suffix_m = d > 5;
        row.suffix_u = d == 5;
        row.suffix_y = d == 0;
        row.class_digit = d >= 6 ? d : 0;
    }
}

}  // namespace

krv_cpu_model_row krv_classify_cpu_model(const char* brand, int32_t value_a, int32_t value_b) {
    krv_cpu_model_row row{};
    row.value_a = value_a;
    row.value_b = value_b;
    const std::string text = brand != nullptr ? brand : "";
    row.amd = has_any(text, {"AMD", "amd", "Amd"});
    row.intel = has_any(text, {"Intel", "intel"});
    // AMD is tested first: a text with both makers' names gets both maker flags, but no Intel
    // family or model number.
    if (row.amd) {
        row.ryzen5 = has_any(text, {"RYZEN 5", "ryzen 5", "Ryzen 5"});
        row.ryzen7 = has_any(text, {"RYZEN 7", "ryzen 7", "Ryzen 7"});
        row.ryzen9 = has_any(text, {"RYZEN 9", "ryzen 9", "Ryzen 9"});
    } else if (row.intel) {
        row.i9 = has_any(text, {"I9", "i9"});
        row.xeon = has_any(text, {"Xeon", "xeon"});
        row.i7 = has_any(text, {"I7", "i7"});
        row.i5 = has_any(text, {"I5", "i5"});
        row.i3 = has_any(text, {"I3", "i3"});
        row.atom = has_any(text, {"Atom", "atom"});
        read_intel_model(text, row);
    }
    return row;
}

void krv_build_cpu_model_table(const krv_cpu_model_input* input) {
    // A null input leaves the previous table as it was, while null entries still clear the rows
    // and fill extra.
    if (input == nullptr) return;
    g_table = {};
    // The table has three rows: entries beyond them are not read.
    const int32_t count = input->entries != nullptr ? std::min(std::max(input->count, 0), 3) : 0;
    for (int32_t i = 0; i < count; ++i) {
        const krv_cpu_model_entry& e = input->entries[i];
        g_table.rows[i] = krv_classify_cpu_model(e.brand, e.value_a, e.value_b);
    }
    g_table.extra[0] = input->values[3];
    g_table.extra[1] = input->values[0];
    g_table.extra[2] = input->values[1];
    g_table.extra[3] = input->values[2];
}

const krv_cpu_model_table& krv_cpu_models() {
    return g_table;
}

void krv_set_feature_flag(uint32_t key, uint8_t flag) {
    g_feature_flags[key] = flag;
}

uint32_t krv_get_feature_flag(uint32_t key) {
    // A lookup by find, because operator[] would insert a zero flag and turn the default of 1 into
    // 0 for later reads.
    const auto it = g_feature_flags.find(key);
    return 0x100u + (it != g_feature_flags.end() ? it->second : 1u);
}

void krv_query_fast_path(const bool** out) {
    // Evaluated at the first call and kept: later changes to the word do not reach it.
    static const bool fast = krv_is_fast_path(g_krvCpuFlags);
    if (out != nullptr) *out = &fast;
}

}  // namespace ns_util
