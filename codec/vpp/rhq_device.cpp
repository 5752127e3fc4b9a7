/*
 * Picks an OpenCL platform and device, reads the device's properties into the record and decides
 * whether the layer can work on it. The calls build on each other: ChoosePlatform yields the
 * platform that ChooseDevice searches, QueryInfo needs the device id stored there, and IsSuitable
 * judges the fields QueryInfo filled. The policy's test rule widens the choice of platform and
 * device and leaves out the product's model rules. Choosing tells success or failure only, while
 * QueryInfo returns a code and stops at the first query that fails.
 */
#include "codec/vpp/rhq_device.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "codec/util/krv_memory.h"

namespace ns_rhq {

namespace {

using ns_util::krv_aligned_free;
using ns_util::krv_aligned_malloc;

// Any non-zero status: the platform and device choice only tells whether it succeeded.
constexpr krv_result kChoiceRaised = 0xffffffc9;

constexpr krv_result kNoDeviceId = 0xfed4ffd0;

// A text query: its size, a buffer of that size, then the text. `text_failure` 0 returns a
// failing status of the text query itself.
struct text_query {
    cl_device_info param;
    int tag;
    krv_result size_exception;
    krv_result size_failure;
    krv_result no_buffer;
    krv_result text_exception;
    krv_result text_failure;
};
// With 0 as the last value, the first three queries pass on the run time's own status, such as -30
// for CL_INVALID_VALUE; only the extensions query replaces it by a fixed code.
constexpr text_query kCVersionQuery{CL_DEVICE_OPENCL_C_VERSION, 305, 0xfed2ffc9, 0xfed1ffc9, 0xfeccffee, 0xfecaffc9, 0};
constexpr text_query kNameQuery{CL_DEVICE_NAME, 416, 0xfe63ffc9, 0xfe62ffc9, 0xfe5dffee, 0xfe5cffc9, 0};
constexpr text_query kDriverQuery{CL_DRIVER_VERSION, 433, 0xfe52ffc9, 0xfe51ffc9, 0xfe4cffee, 0xfe4bffc9, 0};
constexpr text_query kExtensionsQuery{CL_DEVICE_EXTENSIONS, 450, 0xfe41ffc9, 0xfe40ffc9, 0xfe3bffee, 0xfe3affc9, 0xfe36ffc9};

// A number of the capability record: its query, how the answer is stored, and the codes
// of a raise and of a failing status.
enum class stored_as { u32, u64_mib, u64_kib, size, three_sizes };
struct number_query {
    cl_device_info param;
    stored_as form;
    // Gives the address to write in the record being filled, so the table itself can stay
    // constant; for three_sizes it is the first of three adjacent elements.
    uint32_t* (*field)(rhqDevice&);
    krv_result exception;
    krv_result failure;
};

#define RHQ_FIELD(member) [](rhqDevice& d) -> uint32_t* { return &d.member; }
#define RHQ_SIGNED_FIELD(member) [](rhqDevice& d) -> uint32_t* { return reinterpret_cast<uint32_t*>(&d.member); }

// The queries before the texts of the name, driver version and extensions.
const number_query kNumbersBeforeTexts[] = {
    {CL_DEVICE_MAX_COMPUTE_UNITS, stored_as::u32, RHQ_FIELD(compute_units), 0xfeaaffc9, 0xfea9ffc9},
    {CL_DEVICE_MAX_CLOCK_FREQUENCY, stored_as::u32, RHQ_FIELD(clock_mhz), 0xfea8ffc9, 0xfea7ffc9},
    {CL_DEVICE_GLOBAL_MEM_SIZE, stored_as::u64_mib, RHQ_FIELD(global_memory_mib), 0xfea4ffc9, 0xfea3ffc9},
    {CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE, stored_as::u64_kib, RHQ_FIELD(constant_buffer_kib), 0xfea0ffc9, 0xfe9fffc9},
    {CL_DEVICE_LOCAL_MEM_SIZE, stored_as::u64_kib, RHQ_FIELD(local_memory_kib), 0xfe9cffc9, 0xfe9bffc9},
    {CL_DEVICE_MAX_WORK_GROUP_SIZE, stored_as::size, RHQ_FIELD(work_group_size), 0xfe98ffc9, 0xfe97ffc9},
    {CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, stored_as::u32, RHQ_FIELD(work_item_dimensions), 0xfe94ffc9, 0xfe93ffc9},
    {CL_DEVICE_MAX_WORK_ITEM_SIZES, stored_as::three_sizes, RHQ_FIELD(work_item_sizes[0]), 0xfe90ffc9, 0xfe8fffc9},
    {CL_DEVICE_NATIVE_VECTOR_WIDTH_CHAR, stored_as::u32, RHQ_FIELD(native_vector_widths[0]), 0xfe89ffc9, 0xfe88ffc9},
    {CL_DEVICE_NATIVE_VECTOR_WIDTH_SHORT, stored_as::u32, RHQ_FIELD(native_vector_widths[1]), 0xfe85ffc9, 0xfe84ffc9},
    {CL_DEVICE_NATIVE_VECTOR_WIDTH_INT, stored_as::u32, RHQ_FIELD(native_vector_widths[2]), 0xfe81ffc9, 0xfe80ffc9},
    {CL_DEVICE_NATIVE_VECTOR_WIDTH_LONG, stored_as::u32, RHQ_FIELD(native_vector_widths[3]), 0xfe7dffc9, 0xfe7cffc9},
    {CL_DEVICE_NATIVE_VECTOR_WIDTH_FLOAT, stored_as::u32, RHQ_FIELD(native_vector_widths[4]), 0xfe79ffc9, 0xfe78ffc9},
    {CL_DEVICE_NATIVE_VECTOR_WIDTH_DOUBLE, stored_as::u32, RHQ_FIELD(native_vector_widths[5]), 0xfe75ffc9, 0xfe74ffc9},
    {CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE, stored_as::u32, RHQ_FIELD(cache_line), 0xfe71ffc9, 0xfe70ffc9},
    {CL_DEVICE_GLOBAL_MEM_CACHE_SIZE, stored_as::u64_kib, RHQ_FIELD(cache_size_kib), 0xfe6effc9, 0xfe6dffc9},
    {CL_DEVICE_HOST_UNIFIED_MEMORY, stored_as::u32, RHQ_FIELD(unified_memory), 0xfe6affc9, 0xfe69ffc9},
    {CL_DEVICE_MAX_MEM_ALLOC_SIZE, stored_as::u64_mib, RHQ_FIELD(largest_allocation_mib), 0xfe67ffc9, 0xfe66ffc9},
};
constexpr number_query kAddressBitsQuery{CL_DEVICE_ADDRESS_BITS, stored_as::u32, RHQ_SIGNED_FIELD(is64), 0xfddfffc9,
                                         0xfddeffc9};
#undef RHQ_FIELD
#undef RHQ_SIGNED_FIELD

krv_result QueryNumber(const rhqEntryPoints* cl, cl_device_id device, const number_query& q, rhqDevice& d) {
    union {
        cl_uint u32;
        cl_ulong u64;
        size_t sizes[3];
    } answer{};
    // The size passed has to fit the property's type, because OpenCL refuses a buffer smaller than
    // the answer.
    size_t bytes = sizeof(cl_uint);
    if (q.form == stored_as::u64_mib || q.form == stored_as::u64_kib) bytes = sizeof(cl_ulong);
    if (q.form == stored_as::size) bytes = sizeof(size_t);
    if (q.form == stored_as::three_sizes) bytes = sizeof(answer.sizes);
    const cl_int status =
        rhqGuard(q.exception, [&] { return cl->clGetDeviceInfo(device, q.param, bytes, &answer, nullptr); });
    // A raise comes back as the entry's own exception code, a value OpenCL does not use as a
    // status, which tells it apart from an ordinary failure.
    if (status == static_cast<cl_int>(q.exception)) return q.exception;
    if (status != CL_SUCCESS) return q.failure;
    uint32_t* field = q.field(d);
    switch (q.form) {
        case stored_as::u32: *field = answer.u32; break;
        // Whole units only, the remainder dropped: 8 GiB is 8589934592 bytes, and shifted right by
        // 20 gives 8192 MiB; below, 65536 bytes shifted by 10 give 64 KiB.
        case stored_as::u64_mib: *field = static_cast<uint32_t>(answer.u64 >> 20); break;
        case stored_as::u64_kib: *field = static_cast<uint32_t>(answer.u64 >> 10); break;
        case stored_as::size: *field = static_cast<uint32_t>(answer.sizes[0]); break;
        case stored_as::three_sizes:
            for (int i = 0; i < 3; ++i) field[i] = static_cast<uint32_t>(answer.sizes[i]);
            break;
    }
    return 0;
}

// The text into a new aligned block (freed by the caller), terminated whatever the run
// time wrote.
krv_result QueryText(const rhqEntryPoints* cl, cl_device_id device, const text_query& q, char** text) {
    *text = nullptr;
    // The first call asks for the length alone, the second fetches the text into a block made to
    // that length.
    size_t size = 0;
    cl_int status = rhqGuard(q.size_exception, [&] { return cl->clGetDeviceInfo(device, q.param, 0, nullptr, &size); });
    if (status == static_cast<cl_int>(q.size_exception)) return q.size_exception;
    if (status != CL_SUCCESS) return q.size_failure;
    // The extra byte holds the terminator, so even a reported size of 0 gives a valid empty
    // string.
    char* block = static_cast<char*>(krv_aligned_malloc(size + 1, 0, q.tag));
    if (block == nullptr) return q.no_buffer;
    status = rhqGuard(q.text_exception, [&] { return cl->clGetDeviceInfo(device, q.param, size, block, nullptr); });
    block[size] = '\0';
    // On failure the block is freed here and *text stays null, so a caller frees only after a
    // result of 0.
    if (status == static_cast<cl_int>(q.text_exception) || status != CL_SUCCESS) {
        krv_aligned_free(block);
        if (status == static_cast<cl_int>(q.text_exception)) return q.text_exception;
        return q.text_failure != 0 ? q.text_failure : static_cast<krv_result>(status);
    }
    *text = block;
    return 0;
}

// Copies a text into a 256-byte field of the record, always leaving it terminated.
void CopyField(char (&field)[256], const char* text) {
    std::memset(field, 0, sizeof(field));
    // At most 255 bytes are copied, so the zero set above still ends a longer text, which is cut.
    std::strncpy(field, text, sizeof(field) - 1);
}

// Extension texts and their bits; the last four are searched with a leading blank.
struct extension_bit {
    uint32_t bit;
    const char* text;
};
// The bits must agree with the rhq_ext constants, since IsSuitable tests the SPIR bit through one
// of them.
constexpr extension_bit kExtensions[] = {
    {0x1, "cl_intel_advanced_motion_estimation"},
    {0x2, "cl_intel_motion_estimation"},
    {0x4, "cl_intel_d3d11_nv12_media_sharing"},
    {0x8, "cl_intel_dx9_media_sharing"},
    {0x10, "cl_khr_d3d10_sharing"},
    {0x20, "cl_khr_d3d11_sharing"},
    {0x40, "cl_khr_depth_images"},
    {0x80, "cl_khr_global_int32_base_atomics"},
    {0x100, "cl_khr_global_int32_extended_atomics"},
    {0x200, "cl_khr_local_int32_base_atomics"},
    {0x400, "cl_khr_local_int32_extended_atomics"},
    {0x800, "cl_khr_image2d_from_buffer"},
    {0x1000, "cl_khr_gl_sharing"},
    {0x2000, "cl_khr_gl_event"},
    {0x4000, "cl_khr_fp16"},
    {0x8000, "cl_khr_spir"},
    {0x10000, " cl_amd_device_persistent_memory"},
    {0x20000, " cl_amd_device_attribute_query"},
    {0x40000, " cl_amd_media_ops"},
    {0x80000, " cl_amd_predefined_macros"},
};

// Model numbers of the GPUs the product takes, searched in this order. The first thirteen
// are taken with any driver; the last four only with a driver of version 21 or later.
constexpr const char* kModels[] = {"4600", "4700", "5000", "5100", "5200", "5300", "5500", "5600", "5700",
                                   "6000", "6100", "6200", "6300", "520",  "530",  "620",  "630"};
// An index into kModels: a model added to the first group has to go before this position and raise
// the number.
constexpr int kModelsAnyDriver = 13;
constexpr int kMinimumDriverMajor = 21;
constexpr uint32_t kMinimumComputeUnits = 20;

// The decimal digits before the first point, other characters skipped; -1 without a point
// or when the text starts with one.
int DriverMajor(const char* version) {
    // "21.20.16" gives 21, and a text with no digit before the point gives 0, which is below the
    // minimum.
    const char* point = std::strchr(version, '.');
    if (point == nullptr || point == version) return -1;
    int major = 0;
    for (const char* c = version; c < point; ++c) {
        // The bound stops the number from overflowing: once it reaches 100000 further digits are
        // ignored, so it never exceeds 999999.
        if (std::isdigit(static_cast<unsigned char>(*c)) && major < 100000) major = major * 10 + (*c - '0');
    }
    return major;
}

}  // namespace

int32_t rhqParseCLevel(const char* text, int32_t* major, int32_t* minor) {
    *major = *minor = 0;
    const char* point = std::strchr(text, '.');
    if (point == nullptr || point == text) return 0;
    // Only the character before the point is read as the major number: "OpenCL C 1.2" gives 1 and
    // 2.
    const char digit[2] = {point[-1], '\0'};
    *major = std::atoi(digit);
    *minor = std::atoi(point + 1);
    // The result is a set of bits, and IsSuitable asks for bit 2: version 1.2 gives 2, version 2.0
    // gives 6, which contains it, and 1.1 gives 0.
    if (*major == 1 && *minor >= 2) return 2;
    if (*major >= 2) return 6;
    return 0;
}

rhqDevice::rhqDevice(ns_util::krvCErrHelp* help, const rhqDevicePolicy& policy)
    : error_helper(help), policy_(policy) {}

// Takes the first platform that fits and returns null when none does. platform_kind is set only
// once the platforms are listed: 3 while nothing fits, then 2 or the policy's kind for the chosen
// one.
cl_platform_id rhqDevice::ChoosePlatform() {
    const rhqEntryPoints* cl = entry_points;
    cl_uint count = 0;
    if (rhqGuard(kChoiceRaised, [&] { return cl->clGetPlatformIDs(0, nullptr, &count); }) != CL_SUCCESS ||
        count == 0) {
        return nullptr;
    }
    auto* platforms = static_cast<cl_platform_id*>(krv_aligned_malloc(count * sizeof(cl_platform_id), 0, 171));
    if (platforms == nullptr) return nullptr;
    cl_platform_id chosen = nullptr;
    if (rhqGuard(kChoiceRaised, [&] { return cl->clGetPlatformIDs(count, platforms, nullptr); }) == CL_SUCCESS) {
        platform_kind = 3;
        for (cl_uint i = 0; i < count && chosen == nullptr; ++i) {
            size_t size = 0;
            if (rhqGuard(kChoiceRaised, [&] {
                    return cl->clGetPlatformInfo(platforms[i], CL_PLATFORM_NAME, 0, nullptr, &size);
                }) != CL_SUCCESS) {
                // A platform whose name cannot be read ends the search rather than being passed
                // over; later ones are not tried.
                break;
            }
            char* name = static_cast<char*>(krv_aligned_malloc(size + 1, 0, 192));
            if (name == nullptr) break;
            const cl_int status = rhqGuard(kChoiceRaised, [&] {
                return cl->clGetPlatformInfo(platforms[i], CL_PLATFORM_NAME, size, name, nullptr);
            });
            name[size] = '\0';
            // Lower case makes the search for "intel" independent of spelling; the cast is needed
            // because tolower is undefined for negative char values.
            for (char* c = name; *c != '\0'; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
            const bool taken = policy_.rule == rhqDevicePolicy::rules::test || std::strstr(name, "intel") != nullptr;
            krv_aligned_free(name);
            if (status != CL_SUCCESS) break;
            if (taken) {
                chosen = platforms[i];
                platform_kind = policy_.rule == rhqDevicePolicy::rules::test ? policy_.platform_kind : 2;
            }
        }
    }
    krv_aligned_free(platforms);
    return chosen;
}

// Only the first device of the list is taken; the others are not considered here, even if
// IsSuitable later refuses it.
bool rhqDevice::ChooseDevice(cl_platform_id platform) {
    const rhqEntryPoints* cl = entry_points;
    const cl_device_type type =
        policy_.rule == rhqDevicePolicy::rules::test ? CL_DEVICE_TYPE_ALL : CL_DEVICE_TYPE_GPU;
    cl_uint count = 0;
    if (rhqGuard(kChoiceRaised, [&] { return cl->clGetDeviceIDs(platform, type, 0, nullptr, &count); }) !=
            CL_SUCCESS ||
        count == 0) {
        return false;
    }
    auto* devices = static_cast<cl_device_id*>(krv_aligned_malloc(count * sizeof(cl_device_id), 0, 241));
    if (devices == nullptr) return false;
    const cl_int status = rhqGuard(kChoiceRaised, [&] { return cl->clGetDeviceIDs(platform, type, count, devices, nullptr); });
    if (status == CL_SUCCESS) device_id = devices[0];
    // Only the array of handles is freed; the chosen handle was copied out before.
    krv_aligned_free(devices);
    return status == CL_SUCCESS && device_id != nullptr;
}

// Stops at the first failing query, leaving the fields read so far filled in, so the record is
// complete only when 0 comes back. The device must have been chosen first.
krv_result rhqDevice::QueryInfo() {
    if (device_id == nullptr) return kNoDeviceId;
    const rhqEntryPoints* cl = entry_points;
    char* text = nullptr;
    krv_result rc = QueryText(cl, device_id, kCVersionQuery, &text);
    if (rc != 0) return rc;
    c_level = rhqParseCLevel(text, &c_version_major, &c_version_minor);
    krv_aligned_free(text);

    for (const number_query& q : kNumbersBeforeTexts) {
        if ((rc = QueryNumber(cl, device_id, q, *this)) != 0) return rc;
    }

    if ((rc = QueryText(cl, device_id, kNameQuery, &text)) != 0) return rc;
    CopyField(name, text);
    krv_aligned_free(text);
    if ((rc = QueryText(cl, device_id, kDriverQuery, &text)) != 0) return rc;
    CopyField(driver_version, text);
    krv_aligned_free(text);
    if ((rc = QueryText(cl, device_id, kExtensionsQuery, &text)) != 0) return rc;
    // Cleared first, so that a second query does not keep bits from an earlier one.
    extension_flags = 0;
    for (const extension_bit& e : kExtensions) {
        if (std::strstr(text, e.text) != nullptr) extension_flags |= e.bit;
    }
    krv_aligned_free(text);

    if ((rc = QueryNumber(cl, device_id, kAddressBitsQuery, *this)) != 0) return rc;
    // Up to here is64 holds the address width in bits; 64 becomes 1 and 32 becomes 0.
    is64 = is64 == 64 ? 1 : 0;
    return 0;
}

bool rhqDevice::IsSuitable() const {
    if (device_id == nullptr) return false;
    // The programs exist only as SPIR binaries of OpenCL C 1.2.
    if ((extension_flags & rhq_ext::khr_spir) == 0 || (c_level & 2) == 0) return false;
    return policy_.rule == rhqDevicePolicy::rules::test || ProductRulesAccept();
}

bool rhqDevice::ProductRulesAccept() const {
    // On platform kind 2 a device with 16 compute units is refused and one with 24 goes on to the
    // model test.
    if (platform_kind == 2 && compute_units < kMinimumComputeUnits) return false;
    for (int i = 0; i < static_cast<int>(std::size(kModels)); ++i) {
        // The first model found in the name decides, so the order matters: 5200 contains 520, and
        // because 5200 stands earlier it is taken with any driver instead of meeting the driver
        // rule meant for 520.
        if (std::strstr(name, kModels[i]) == nullptr) continue;
        // Index 13 is 520: driver 21.20 passes and 20.19 does not.
        return i < kModelsAnyDriver || DriverMajor(driver_version) >= kMinimumDriverMajor;
    }
    return false;
}

}  // namespace ns_rhq
