// DMAP tagged data, the binary tag format in which senders post the now-playing metadata of
// an audio stream (title, artist, album) with SET_PARAMETER "application/x-dmap-tagged".
//
// A field is a 4-byte content code, a 4-byte big-endian length L and L bytes of value; a
// buffer is a sequence of fields, and the value of a container field is such a sequence
// again. The decoder walks a buffer and reports every field through a record of typed
// callbacks; it builds no tree and keeps no state, so several threads may decode at once. It
// knows the names and value kinds of 250 content codes from a built-in table and guesses the
// kind of codes it does not know.
//
// Bounds. Every length is checked against what remains of its container before a byte of
// the value is read, and containers nest at most kDmapMaxDepth deep: a hostile buffer gets
// -1, never a read outside it or a stack exhausted by recursion.
#pragma once

#include <cstddef>
#include <cstdint>

enum dmap_kind : uint8_t {
    DMAP_KIND_NONE = 0,       // only as the list-item kind of a code that sets none
    DMAP_KIND_UNSIGNED = 1,   // big-endian, 1, 2, 4 or 8 bytes
    DMAP_KIND_SIGNED = 2,     // big-endian, 1, 2, 4 or 8 bytes
    DMAP_KIND_TEXT = 3,       // not terminated
    DMAP_KIND_BYTES = 4,      // opaque
    DMAP_KIND_DATE = 5,       // 4-byte big-endian count of seconds
    DMAP_KIND_VERSION = 6,    // 2-byte major, 2-byte minor, both big-endian
    DMAP_KIND_CONTAINER = 7,  // a sequence of fields
    DMAP_KIND_LIST_ITEM = 8,  // its real kind comes from the enclosing field
};

struct dmap_code_entry {
    char code[5];  // the 4 code bytes and a NUL
    dmap_kind kind;
    dmap_kind list_item_kind;  // the kind of "mlit" items directly inside; NONE for most codes
    const char* name;
};

// Containers deeper than this (the top-level buffer's fields are level 1) are refused.
inline constexpr int kDmapMaxDepth = 64;

// Every callback gets user_context first, then the code as a NUL-terminated text of its 4
// bytes and the field's name (the table's name, or the code text for an unknown code); both
// are valid only during the call, as are the bytes handed to on_text and on_bytes. An absent
// callback drops its events; return values are ignored.
struct dmap_callbacks {
    int (*on_container_begin)(void* user_context, const char* code, const char* name) = nullptr;
    int (*on_container_end)(void* user_context, const char* code, const char* name) = nullptr;
    int (*on_signed32)(void* user_context, const char* code, const char* name, int32_t value) = nullptr;
    int (*on_signed64)(void* user_context, const char* code, const char* name, int64_t value) = nullptr;
    int (*on_unsigned32)(void* user_context, const char* code, const char* name, uint32_t value) = nullptr;
    int (*on_unsigned64)(void* user_context, const char* code, const char* name, uint64_t value) = nullptr;
    int (*on_date)(void* user_context, const char* code, const char* name, uint32_t seconds) = nullptr;
    int (*on_text)(void* user_context, const char* code, const char* name, const char* bytes,
                   size_t length) = nullptr;
    int (*on_bytes)(void* user_context, const char* code, const char* name, const uint8_t* bytes,
                    size_t length) = nullptr;
    void* user_context = nullptr;
};

// A top-level buffer (no enclosing field): 0 when every field was reported and the buffer
// used up exactly; -1 without callbacks or bytes, for a field longer than what remains, 1 to
// 7 bytes left over, containers nested too deep, or such a failure inside a container.
// Callbacks already made are not undone.
int dmap_decode(const dmap_callbacks* callbacks, const uint8_t* bytes, size_t length);
// The same for the fields inside a container whose table entry is `parent` (null: none).
int dmap_decode_fields(const dmap_callbacks* callbacks, const uint8_t* bytes, size_t length,
                       const dmap_code_entry* parent);

// The table entry of the 4 code bytes at `code`, or null. Null for a null code.
const dmap_code_entry* dmap_find_code(const uint8_t* code);
// Its name, or null when the code is absent or unknown.
const char* dmap_code_name(const uint8_t* code);
// The whole table, sorted by code in byte order, and its row count.
const dmap_code_entry* dmap_code_table(size_t* count);

uint32_t dmap_read_u32(const uint8_t* bytes);
uint64_t dmap_read_u64(const uint8_t* bytes);

// The decoder's own version: 1002000 and "1.2.0".
int dmap_version_number();
const char* dmap_version_text();
