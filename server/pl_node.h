// The property-list interface of the protocol code: opaque node handles, typed getters and
// plain heap buffers, so that request and reply bodies are read and built without the
// library's own types (and without its Boost headers).
//
// Ownership. pl_parse and the pl_new_* constructors hand out owned nodes: the caller frees
// them with pl_free or hands them to pl_dict_set / pl_array_append, which take them over in
// every case, also when they fail. pl_dict_find and pl_array_at hand out borrowed nodes,
// valid while their unchanged container lives; they are never freed.
//
// Buffers handed out (strings, data, serialised lists, base64 results) come from malloc and
// are released by the caller with free; a buffer of 0 bytes may be handed out.
//
// Functions that answer an int answer tvn::rc::ok, or bad_argument for an absent node or one
// of another type than the function needs (outputs are then left as they were), out_of_range
// for a value that does not fit the output, system_failure for a list that cannot be read or
// written or a buffer that cannot be had. With an output pointer absent a getter does
// nothing.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

struct pl_node_value;
using pl_node = pl_node_value*;

enum pl_type : int {
    PL_TYPE_BOOLEAN = 0,
    PL_TYPE_INTEGER = 1,  // signed 64-bit
    PL_TYPE_REAL = 2,     // double
    PL_TYPE_STRING = 3,   // UTF-8
    PL_TYPE_ARRAY = 4,
    PL_TYPE_DICT = 5,
    PL_TYPE_DATE = 6,
    PL_TYPE_DATA = 7,
    PL_TYPE_NONE = 8,  // no node, or a value of any other type
};

// A binary ("bplist00") or XML list. On success *out receives the new tree; on any failure
// *out is left unchanged and nothing is raised.
int pl_parse(const void* bytes, uint32_t length, pl_node* out) noexcept;
void pl_free(pl_node node) noexcept;
pl_type pl_node_type(pl_node node) noexcept;

// Borrowed members: the value stored under exactly `key`, or the element at `index`; no node
// when there is none.
pl_node pl_dict_find(pl_node dict, const char* key) noexcept;
pl_node pl_array_at(pl_node array, uint32_t index) noexcept;

int pl_get_integer(pl_node node, int64_t* out) noexcept;
int pl_get_bool(pl_node node, uint8_t* out) noexcept;  // non-zero for true
int pl_get_real(pl_node node, double* out) noexcept;
// A new NUL-terminated copy of the string, up to its first NUL byte.
int pl_get_string(pl_node node, char** out) noexcept;
// A new copy of the bytes; written only when out is present, and length must be too.
int pl_get_data(pl_node node, uint8_t** out, uint32_t* length) noexcept;
// Whole seconds since 2001-01-01T00:00:00Z, and 0 in other; written only when both are
// present; out_of_range when the seconds do not fit 32 bits.
int pl_get_date(pl_node node, int32_t* seconds, int32_t* other) noexcept;

pl_node pl_new_dict() noexcept;
pl_node pl_new_array() noexcept;
pl_node pl_new_integer(int64_t value) noexcept;
pl_node pl_new_bool(uint8_t value) noexcept;  // non-zero is true
pl_node pl_new_real(double value) noexcept;
pl_node pl_new_string(const char* text) noexcept;                     // no node without text
pl_node pl_new_data(const uint8_t* bytes, uint32_t length) noexcept;  // no node for 0 bytes

// Stores `value` under `key`, replacing what was there, and takes the value node over. The
// dictionary keeps its keys in byte-wise order, so the order of the calls never shows.
int pl_dict_set(pl_node dict, const char* key, pl_node value) noexcept;
// With count 1, `values` is the node to append; otherwise it points at a table of `count`
// nodes, appended in table order. Takes every node over.
int pl_array_append(pl_node array, void* values, uint32_t count) noexcept;

// The tree below node as a binary list in a new buffer.
int pl_to_binary(pl_node node, uint8_t** out, uint32_t* length) noexcept;

// Base64 outside property lists. decode skips characters outside the alphabet; encode puts
// a CR LF after every 72 characters and hands out exactly the characters, no terminator, or
// no buffer for 0 bytes (then *length keeps its value).
uint8_t* pl_base64_decode(const char* text, uint32_t* length) noexcept;
char* pl_base64_encode(const uint8_t* bytes, uint32_t* length) noexcept;

// Owners for the nodes and buffers handed out above.
struct pl_node_free {
    void operator()(pl_node node) const noexcept { pl_free(node); }
};
using pl_node_ptr = std::unique_ptr<pl_node_value, pl_node_free>;
struct pl_buffer_free {
    void operator()(void* buffer) const noexcept { std::free(buffer); }
};
template <typename T>
using pl_buffer_ptr = std::unique_ptr<T, pl_buffer_free>;
