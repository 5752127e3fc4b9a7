// Result codes of the codec utilities. A code is 32 bits, 0xHHHHLLLL: the high half names
// the place that reports it, the low half the kind of error. 0 is success, and a code is a
// failure exactly when its low half is not 0.
#pragma once

#include <cstdint>

namespace ns_util {

using krv_result = uint32_t;

constexpr bool krv_failed(krv_result rc) {
    return (rc & 0xffffu) != 0;
}

// The code of error `number` raised by this statement: the negative of (line << 16 |
// number), so that a code found in a log leads back to the statement that raised it.
#define KRV_ERROR(number) \
    (static_cast<::ns_util::krv_result>(0u - ((static_cast<uint32_t>(__LINE__ & 0x7fff) << 16) | (number))))

// The error number of a code: the low half of its negative.
constexpr uint32_t krv_error_number(krv_result rc) {
    return (0u - rc) & 0xffffu;
}

namespace krv_rc {

inline constexpr krv_result ok = 0;

// Processor probes.
inline constexpr krv_result brand_null_buffer = 0xfe61ffbf;
inline constexpr krv_result brand_no_cpuid = 0xfe58ffff;

// Pre-processing loader.
inline constexpr krv_result vpp_load_failed = 0xffb8ffbc;

// Trace sink.
inline constexpr krv_result trace_no_text = 0xffd5ffc0;

// Picture-buffer pool.
inline constexpr krv_result pool_bad_size = 0xffd0ffbd;
inline constexpr krv_result pool_bad_alignment = 0xffcdffbe;
inline constexpr krv_result pool_full = 0xffafffed;
inline constexpr krv_result pool_no_memory = 0xff89ffef;
inline constexpr krv_result pool_addref_null = 0xff7effbf;
inline constexpr krv_result pool_addref_unknown = 0xff6fffbf;
inline constexpr krv_result pool_release_null = 0xff69ffbf;
inline constexpr krv_result pool_release_unknown = 0xff55ffbf;

// Allocator front.
inline constexpr krv_result allocator_addref_no_callback = 0xfef1ffbf;
inline constexpr krv_result allocator_release_no_callback = 0xfee0ffbf;

// Threads, locks and events.
inline constexpr krv_result event_not_created = 0xff84feff;
inline constexpr krv_result thread_not_started = 0xffcffeff;
inline constexpr krv_result event_set_failed = 0xff72feff;
inline constexpr krv_result event_wait_failed = 0xff65feff;
inline constexpr krv_result wait_timed_out = 0xff58feff;

// Worker thread pool and its wrapper.
inline constexpr krv_result pool_no_worker = 0xffa0feff;
inline constexpr krv_result pool_bad_max_threads = 0xfed3ffc0;
inline constexpr krv_result pool_busy = 0xfec7fff5;
inline constexpr krv_result pool_idle_list_full = 0xff2fffc0;
inline constexpr krv_result wrapper_no_pool_made = 0xfe96ffee;
inline constexpr krv_result wrapper_lender_has_no_pool = 0xfe74ffbf;
// Padded YUV picture.
inline constexpr krv_result pic_bad_params = 0xff93ffc0;
inline constexpr krv_result pic_no_buffer = 0xff79ffc0;
inline constexpr krv_result pic_bad_record = 0xffa3ffc0;
inline constexpr krv_result pic_extend_no_plane = 0xfea6ffbf;
inline constexpr krv_result pic_copy_bad_format = 0xfed0ffbb;
inline constexpr krv_result pic_copy_too_large = 0xfecdffbd;
inline constexpr krv_result pic_copy_from_bad_format = 0xfedcffbb;
inline constexpr krv_result pic_copy_from_too_large = 0xfed9ffbd;
inline constexpr krv_result pic_copy_to_bad_format = 0xfec4ffbb;
inline constexpr krv_result pic_copy_to_too_small = 0xfec1ffbd;
inline constexpr krv_result pic_pad_no_plane = 0xfe82ffbf;
inline constexpr krv_result pic_alloc_no_allocator = 0xfd55ffbf;
inline constexpr krv_result pic_alloc_no_buffer = 0xfd50ffef;
inline constexpr krv_result pic_free_external = 0xfd3dfff4;
inline constexpr krv_result pic_free_no_allocator = 0xfd3affbf;
inline constexpr krv_result pic_release_external = 0xfd29fff4;
inline constexpr krv_result pic_release_no_allocator = 0xfd26ffbf;
inline constexpr krv_result pic_addref_external = 0xfd14fff4;
inline constexpr krv_result pic_addref_no_buffer = 0xfd11ffbf;
inline constexpr krv_result pic_record_no_buffer = 0xfef9ffef;
inline constexpr krv_result pic_free_record_no_allocator = 0xfee6ffbf;
inline constexpr krv_result pic_no_reference_file = 0xfb21fff5;

// Picture record helpers.
inline constexpr krv_result ensure_no_memory = 0xff0affef;
inline constexpr krv_result pad_target_larger = 0xfe5fffbd;
inline constexpr krv_result region_bad_format = 0xfe10ffbb;
inline constexpr krv_result region_too_large = 0xfe0dffbd;
inline constexpr krv_result luma_region_bad_format = 0xfdcdffbb;
inline constexpr krv_result luma_region_too_large = 0xfdcaffbd;
inline constexpr krv_result crop_bad_format = 0xfd71ffc0;

}  // namespace krv_rc
}  // namespace ns_util
