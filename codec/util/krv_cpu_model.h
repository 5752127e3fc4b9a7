// The CPU model table (brand texts sorted into maker, family, suffix and model number),
// the process-wide feature-flag map set through the pre-processing library's option call,
// and the fast-path flag. None of them is locked: they are written from the thread that
// configures the library.
#pragma once

#include <cstdint>

namespace ns_util {

// One classified brand text; every flag is 0 or 1.
struct krv_cpu_model_row {
    int32_t value_a, value_b;
    int32_t amd, ryzen5, ryzen7, ryzen9;
    int32_t intel, i9, xeon, i7, i5, i3, atom;
    int32_t suffix_y, suffix_m, suffix_u;
    int32_t new_numbering;  // model numbers of the "-1…" form: 1065 reads as 10065
    int32_t model_number;
    int32_t class_digit;
};
static_assert(sizeof(krv_cpu_model_row) == 19 * 4);

struct krv_cpu_model_table {
    krv_cpu_model_row rows[3];
    int32_t extra[4];  // the input's values, in the order fourth, first, second, third
};

struct krv_cpu_model_entry {
    const char* brand;
    int32_t value_a;
    int32_t unused;
    int32_t value_b;
};

struct krv_cpu_model_input {
    const krv_cpu_model_entry* entries;
    int32_t values[4];
    int32_t count;
};

// Fills the process-wide table afresh from at most three entries (more are ignored).
void krv_build_cpu_model_table(const krv_cpu_model_input* input);
const krv_cpu_model_table& krv_cpu_models();
// One brand text's row (what the build does per entry).
krv_cpu_model_row krv_classify_cpu_model(const char* brand, int32_t value_a, int32_t value_b);

// Inserts or replaces the key's flag.
void krv_set_feature_flag(uint32_t key, uint8_t flag);
// 0x100 + the key's flag; 0x101 when the key was never set (an absent key reads as 1).
uint32_t krv_get_feature_flag(uint32_t key);

// True when a feature word has SSE4.2 or AVX2.
constexpr bool krv_is_fast_path(uint32_t flags) {
    return (flags & 0x110u) != 0;
}
// Points *out at a process-wide boolean: krv_is_fast_path(g_krvCpuFlags).
void krv_query_fast_path(const bool** out);

}  // namespace ns_util
