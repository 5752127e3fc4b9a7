/*
 * Implements the property-list interface over heap-allocated Plist values, a handle being simply
 * the address of such a value. Parsing and the constructors yield trees the caller owns, lookups
 * return addresses inside those trees, and the setters move a child's contents into its container
 * and free the emptied shell. Getters check the stored type before touching an output, and copy
 * strings and data into malloc buffers that outlive the tree. Because the interface is noexcept,
 * work that can throw sits in try blocks that turn an exception into a result code or a null.
 */
#include "server/pl_node.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "common/platform/util/result.h"
#include "server/plist.h"

namespace {

using Plist::Value;

// A node is a separately allocated Value; a borrowed node points at one inside its container.
Value* value_of(pl_node node) {
    return reinterpret_cast<Value*>(node);
}
pl_node node_of(Value* value) {
    return reinterpret_cast<pl_node>(value);
}

// The argument's type becomes the type stored in the node, and the getters and pl_node_type match
// it exactly, so callers must pass precisely int64_t, bool, double or one of the Plist types. A
// failed allocation gives a null node.
template <class T>
pl_node make_node(T&& v) noexcept {
    try {
        return node_of(std::make_unique<Value>(std::forward<T>(v)).release());
    } catch (...) {
        return nullptr;
    }
}

// The owned node, released when the holder goes out of scope.
std::unique_ptr<Value> take(pl_node node) {
    return std::unique_ptr<Value>(value_of(node));
}

template <class T>
const T* held(pl_node node) {
    // The pointer form of any_cast answers null on a type mismatch instead of throwing. Nothing is
    // converted: an integer node asked for a double yields null, and the getter then reports
    // bad_argument.
    return node ? boost::any_cast<T>(value_of(node)) : nullptr;
}

// A malloc'd copy of n bytes, or null when memory is short.
template <class T>
T* heap_copy(const void* bytes, size_t n, size_t extra = 0) {
    auto* p = static_cast<T*>(std::malloc(n + extra));
    if (p && n) std::memcpy(p, bytes, n);
    return p;
}

}  // namespace

int pl_parse(const void* bytes, uint32_t length, pl_node* out) noexcept {
    if (!out) return tvn::rc::bad_argument;
    try {
        // The tree is built in a local owner and released to the caller only after the parse
        // succeeds, so a throw halfway frees the partial tree and leaves the output alone.
        auto value = std::make_unique<Value>();
        Plist::parse(static_cast<const char*>(bytes), length, *value);
        *out = node_of(value.release());
        return tvn::rc::ok;
    } catch (...) {
        return tvn::rc::system_failure;
    }
}

void pl_free(pl_node node) noexcept {
    // The temporary owner is destroyed at the end of the statement, which frees the whole tree;
    // null does nothing. A borrowed node must not come here, since it lies inside its container's
    // storage and is no allocation of its own.
    take(node);
}

pl_type pl_node_type(pl_node node) noexcept {
    if (!node) return PL_TYPE_NONE;
    const std::type_info& t = value_of(node)->type();
    if (t == typeid(bool)) return PL_TYPE_BOOLEAN;
    if (t == typeid(int64_t)) return PL_TYPE_INTEGER;
    if (t == typeid(double)) return PL_TYPE_REAL;
    if (t == typeid(std::string)) return PL_TYPE_STRING;
    if (t == typeid(Plist::Array)) return PL_TYPE_ARRAY;
    if (t == typeid(Plist::Dictionary)) return PL_TYPE_DICT;
    if (t == typeid(Plist::Date)) return PL_TYPE_DATE;
    if (t == typeid(Plist::Data)) return PL_TYPE_DATA;
    return PL_TYPE_NONE;
}

pl_node pl_dict_find(pl_node dict, const char* key) noexcept {
    // Casting const away is sound because nodes are created as non-const values; held merely
    // returns a const view.
    auto* d = const_cast<Plist::Dictionary*>(held<Plist::Dictionary>(dict));
    if (!d || !key) return nullptr;
    try {
        const auto it = d->find(key);
        return it == d->end() ? nullptr : node_of(&it->second);
    } catch (...) {  // the key's copy
        return nullptr;
    }
}

pl_node pl_array_at(pl_node array, uint32_t index) noexcept {
    auto* a = const_cast<Plist::Array*>(held<Plist::Array>(array));
    if (!a || index >= a->size()) return nullptr;
    return node_of(&(*a)[index]);
}

namespace {

template <class T, class Out>
int get_plain(pl_node node, Out* out) {
    const T* v = held<T>(node);
    // The type is checked before the output pointer, so a call without an output still tells
    // whether the node has the wanted type.
    if (!v) return tvn::rc::bad_argument;
    if (out) *out = static_cast<Out>(*v);
    return tvn::rc::ok;
}

}  // namespace

int pl_get_integer(pl_node node, int64_t* out) noexcept {
    return get_plain<int64_t>(node, out);
}
int pl_get_bool(pl_node node, uint8_t* out) noexcept {
    return get_plain<bool>(node, out);
}
int pl_get_real(pl_node node, double* out) noexcept {
    return get_plain<double>(node, out);
}

int pl_get_string(pl_node node, char** out) noexcept {
    const auto* s = held<std::string>(node);
    if (!s) return tvn::rc::bad_argument;
    if (!out) return tvn::rc::ok;
    // A string holding the bytes "ab", NUL, "cd" gives n = 2: three bytes are allocated and the
    // caller receives "ab".
    const size_t n = std::strlen(s->c_str());  // up to the first NUL
    char* p = heap_copy<char>(s->data(), n, 1);
    if (!p) return tvn::rc::system_failure;
    p[n] = '\0';
    *out = p;
    return tvn::rc::ok;
}

int pl_get_data(pl_node node, uint8_t** out, uint32_t* length) noexcept {
    const auto* d = held<Plist::Data>(node);
    if (!d) return tvn::rc::bad_argument;
    if (!out) return tvn::rc::ok;
    if (!length) return tvn::rc::bad_argument;
    if (d->size() > std::numeric_limits<uint32_t>::max()) return tvn::rc::out_of_range;
    auto* p = heap_copy<uint8_t>(d->data(), d->size());
    if (!p) return tvn::rc::system_failure;
    *out = p;
    *length = static_cast<uint32_t>(d->size());
    return tvn::rc::ok;
}

int pl_get_date(pl_node node, int32_t* seconds, int32_t* other) noexcept {
    const auto* d = held<Plist::Date>(node);
    if (!d) return tvn::rc::bad_argument;
    if (!seconds || !other) return tvn::rc::ok;
    constexpr int64_t kReference = Plist::Date::kReferenceEpoch;
    const int64_t s = d->epoch_seconds();
    // The bounds are compared in 64 bits before narrowing, so the cast below cannot wrap. One
    // second after the reference gives 1, while 2147483648 seconds after it is refused.
    if (s < kReference + std::numeric_limits<int32_t>::min() ||
        s > kReference + std::numeric_limits<int32_t>::max())
        return tvn::rc::out_of_range;
    *seconds = static_cast<int32_t>(s - kReference);
    *other = 0;
    return tvn::rc::ok;
}

pl_node pl_new_dict() noexcept {
    return make_node(Plist::Dictionary());
}
pl_node pl_new_array() noexcept {
    return make_node(Plist::Array());
}
pl_node pl_new_integer(int64_t value) noexcept {
    return make_node(value);
}
pl_node pl_new_bool(uint8_t value) noexcept {
    // The comparison produces a real bool. Passing the uint8_t itself would store a type that
    // pl_node_type reports as PL_TYPE_NONE and pl_get_bool rejects.
    return make_node(value != 0);
}
pl_node pl_new_real(double value) noexcept {
    return make_node(value);
}

pl_node pl_new_string(const char* text) noexcept {
    if (!text) return nullptr;
    try {
        return make_node(std::string(text));
    } catch (...) {
        return nullptr;
    }
}

pl_node pl_new_data(const uint8_t* bytes, uint32_t length) noexcept {
    if (!bytes || length == 0) return nullptr;
    try {
        return make_node(Plist::Data(bytes, bytes + length));
    } catch (...) {
        return nullptr;
    }
}

int pl_dict_set(pl_node dict, const char* key, pl_node value) noexcept {
    // Ownership is taken before any check, so each early return below also frees the value.
    auto owned = take(value);
    auto* d = const_cast<Plist::Dictionary*>(held<Plist::Dictionary>(dict));
    if (!d || !key || !owned) return tvn::rc::bad_argument;
    try {
        // Moving the tree in gives the same independent copy as copying it and freeing the
        // original.
        d->insert_or_assign(key, std::move(*owned));
        return tvn::rc::ok;
    } catch (...) {
        return tvn::rc::system_failure;
    }
}

namespace {

// Takes `node` over and moves its tree onto the end of `a`; the worse of `result` and this
// append's own result.
int append_one(Plist::Array* a, pl_node node, int result) {
    auto owned = take(node);
    if (!a || !owned) return tvn::rc::bad_argument;
    try {
        a->push_back(std::move(*owned));
        return result;
    } catch (...) {
        return tvn::rc::system_failure;
    }
}

}  // namespace

int pl_array_append(pl_node array, void* values, uint32_t count) noexcept {
    auto* a = const_cast<Plist::Array*>(held<Plist::Array>(array));
    int result = a ? tvn::rc::ok : tvn::rc::bad_argument;
    // The count decides how the pointer is read: with 1 it is the node itself, so a table holding
    // a single node must not be passed.
    if (count == 1) return append_one(a, static_cast<pl_node>(values), result);
    const auto* table = static_cast<const pl_node*>(values);
    if (!table) return count == 0 ? result : tvn::rc::bad_argument;
    // The loop goes on after a failure so that the remaining nodes are taken over too, even when
    // the array is absent. For a table of x, null, y the result runs ok, bad_argument,
    // bad_argument, and both x and y are appended.
    for (uint32_t i = 0; i < count; ++i)
        result = append_one(a, table[i], result);
    return result;
}

int pl_to_binary(pl_node node, uint8_t** out, uint32_t* length) noexcept {
    // Absent outputs are tested before the node, so such a call answers ok without serialising,
    // even for a null node.
    if (!out || !length) return tvn::rc::ok;
    if (!node) return tvn::rc::bad_argument;
    try {
        std::vector<char> bytes;
        Plist::write_binary(bytes, *value_of(node));
        if (bytes.size() > std::numeric_limits<uint32_t>::max()) return tvn::rc::out_of_range;
        auto* p = heap_copy<uint8_t>(bytes.data(), bytes.size());
        if (!p) return tvn::rc::system_failure;
        *out = p;
        *length = static_cast<uint32_t>(bytes.size());
        return tvn::rc::ok;
    } catch (...) {
        return tvn::rc::system_failure;
    }
}

uint8_t* pl_base64_decode(const char* text, uint32_t* length) noexcept {
    if (!text || !length) return nullptr;
    try {
        const Plist::Data bytes = Plist::base64_decode(text);
        if (bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
        auto* p = heap_copy<uint8_t>(bytes.data(), bytes.size());
        if (p) *length = static_cast<uint32_t>(bytes.size());
        return p;
    } catch (...) {
        return nullptr;
    }
}

char* pl_base64_encode(const uint8_t* bytes, uint32_t* length) noexcept {
    if (!bytes || !length) return nullptr;
    try {
        std::string text;
        // The length carries the byte count in and the character count out; it is overwritten only
        // once the copy exists, so a failed call leaves the input count in place.
        Plist::base64_encode(bytes, *length, text);
        if (text.empty() || text.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
        char* p = heap_copy<char>(text.data(), text.size());
        if (p) *length = static_cast<uint32_t>(text.size());
        return p;
    } catch (...) {
        return nullptr;
    }
}
