// Feeds arbitrary bytes to the DMAP decoder with every callback set. Every value handed out
// must lie inside the input (version texts excepted, which the decoder formats itself),
// every code text is 4 bytes and a NUL, containers open and close in pairs no deeper than the
// limit, and a decode that succeeds closed every container it opened.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/dmap.h"

namespace {

struct bounds {
    const uint8_t* begin;
    const uint8_t* end;
    int depth = 0;
};

bounds& of(void* c) {
    return *static_cast<bounds*>(c);
}

void check_code(const char* code, const char* name) {
    if (!code || !name || std::strlen(code) > 4 || code[4] != 0) std::abort();
}

void check_inside(void* c, const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (length > 0 && (p < of(c).begin || p > of(c).end || length > static_cast<size_t>(of(c).end - p)))
        std::abort();
}

int on_begin(void* c, const char* code, const char* name) {
    check_code(code, name);
    if (++of(c).depth > kDmapMaxDepth) std::abort();
    return 0;
}
int on_end(void* c, const char* code, const char* name) {
    check_code(code, name);
    if (--of(c).depth < 0) std::abort();
    return 0;
}
template <class T>
int on_number(void*, const char* code, const char* name, T) {
    check_code(code, name);
    return 0;
}
int on_text(void* c, const char* code, const char* name, const char* bytes, size_t length) {
    check_code(code, name);
    const dmap_code_entry* entry = dmap_find_code(reinterpret_cast<const uint8_t*>(code));
    if (!entry || entry->kind != DMAP_KIND_VERSION) check_inside(c, bytes, length);
    return 0;
}
int on_bytes(void* c, const char* code, const char* name, const uint8_t* bytes, size_t length) {
    check_code(code, name);
    check_inside(c, bytes, length);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bounds b{data, data + size};
    dmap_callbacks cb;
    cb.user_context = &b;
    cb.on_container_begin = on_begin;
    cb.on_container_end = on_end;
    cb.on_signed32 = on_number<int32_t>;
    cb.on_signed64 = on_number<int64_t>;
    cb.on_unsigned32 = on_number<uint32_t>;
    cb.on_unsigned64 = on_number<uint64_t>;
    cb.on_date = on_number<uint32_t>;
    cb.on_text = on_text;
    cb.on_bytes = on_bytes;
    if (dmap_decode(&cb, data, size) == 0 && b.depth != 0) std::abort();
    return 0;
}
