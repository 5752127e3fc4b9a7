// The frame record: a keyed property store whose keys are 16-byte ids and whose values are
// typed. Producers create an empty container, set the frame's items, lock it and deliver
// it; consumers read items by key; a node that must change a frame it did not create copies
// all items into a new container first. Copies share objects (a frame's memory buffer) by
// reference and duplicate blobs byte for byte.
//
// A container has no lock of its own: one thread fills it, and once locked any number of
// threads may read it at the same time.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "source/interface_ids.h"
#include "source/tvn_unknown.h"

namespace Corvane {

enum ContainerValueType : uint32_t {
    CVT_EMPTY = 0,
    CVT_BOOL = 1,  // one byte, stored as given
    CVT_UINT32 = 2,
    CVT_PAIR = 3,  // two unsigned 32-bit values (first, second)
    CVT_FLOAT = 4,
    CVT_DOUBLE = 5,
    CVT_BLOB = 6,     // a byte block that the value owns
    CVT_UNKNOWN = 7,  // an object on which the value holds one reference
    CVT_POINTER = 8,  // a pointer that the value does not own
};

// The value of one item. It never leaves the process, so it carries native pointers.
struct ContainerValue {
    uint32_t type;
    uint32_t reserved;  // always 0
    union {
        uint8_t boolValue;
        uint32_t uint32Value;
        struct {
            uint32_t first;
            uint32_t second;
        } pairValue;
        float floatValue;
        double doubleValue;
        struct {
            uint32_t length;
            uint8_t* data;
        } blobValue;
        ITvnUnknown* unknownValue;
        void* pointerValue;
    };
};
static_assert(sizeof(ContainerValue::pointerValue) == sizeof(void*));

// Frees a blob, releases an object, then zeroes the whole value.
void ClearItemValue(ContainerValue* value);
// Clears `target`, then copies `source` into it: a blob gets its own copy of the bytes, an
// object a reference of its own; a type outside the known ones leaves `target` empty. False
// (and `target` empty) when a blob's copy cannot be allocated.
bool CopyItemValue(ContainerValue* target, const ContainerValue* source);

// Operations in slot order. A getter looks the key up first: CORVANE_E_KEYNOTFOUND for a
// missing key, CORVANE_E_TYPEMISMATCH for a value of another type, and in both cases nothing
// is stored through its out-pointers; CORVANE_E_POINTER for a null out-pointer. Every change
// of a locked container fails with CORVANE_E_FAIL and stores nothing.
class IContainer : public ITvnUnknown {
public:
    // A full copy of the stored value (the caller clears it when done).
    virtual int32_t GetItem(const TVNGUID& key, ContainerValue* out) = 0;
    virtual int32_t SetItem(const TVNGUID& key, const ContainerValue* value) = 0;
    virtual int32_t GetItemType(const TVNGUID& key, uint32_t* out) = 0;
    // In key order; CORVANE_FALSE (with an empty *out) for an index past the end.
    virtual int32_t GetItemByIndex(uint32_t index, TVNGUID* outKey, ContainerValue* out) = 0;
    virtual int32_t GetCount(uint32_t* out) = 0;
    // Empties `target`, then sets every item into it in key order; the first failure of
    // `target` is returned, with the items copied so far left in it.
    virtual int32_t CopyAllItems(IContainer* target) = 0;
    virtual int32_t DeleteAllItems() = 0;
    virtual int32_t DeleteItem(const TVNGUID& key) = 0;
    // From now on the container is read only; nothing unlocks it.
    virtual int32_t Lock() = 0;
    virtual int32_t GetBool(const TVNGUID& key, uint8_t* out) = 0;
    virtual int32_t SetBool(const TVNGUID& key, uint8_t value) = 0;
    virtual int32_t GetUInt32(const TVNGUID& key, uint32_t* out) = 0;
    virtual int32_t SetUInt32(const TVNGUID& key, uint32_t value) = 0;
    virtual int32_t GetPair(const TVNGUID& key, uint32_t out[2]) = 0;  // first, second
    virtual int32_t SetPair(const TVNGUID& key, uint32_t first, uint32_t second) = 0;
    virtual int32_t GetFloat(const TVNGUID& key, float* out) = 0;
    virtual int32_t SetFloat(const TVNGUID& key, float value) = 0;
    virtual int32_t GetDouble(const TVNGUID& key, double* out) = 0;
    virtual int32_t SetDouble(const TVNGUID& key, double value) = 0;
    virtual int32_t GetBlobSize(const TVNGUID& key, uint32_t* out) = 0;
    // CORVANE_E_BUFFERTOOSMALL (nothing copied) when the blob is longer than `bufferSize`;
    // `outSize` may be null.
    virtual int32_t GetBlob(const TVNGUID& key, void* buffer, uint32_t bufferSize, uint32_t* outSize) = 0;
    // The container keeps its own copy of the bytes.
    virtual int32_t SetBlob(const TVNGUID& key, const void* data, uint32_t size) = 0;
    // The stored object's QueryInterface for `iid`.
    virtual int32_t GetUnknown(const TVNGUID& key, const TVNGUID& iid, void** out) = 0;
    // The container takes a reference of its own.
    virtual int32_t SetUnknown(const TVNGUID& key, ITvnUnknown* object) = 0;
    virtual int32_t GetPointer(const TVNGUID& key, void** out) = 0;
    // Stored without taking ownership.
    virtual int32_t SetPointer(const TVNGUID& key, void* pointer) = 0;

protected:
    ~IContainer() = default;
};

class CContainer final : public CTvnUnknown, public IContainer {
public:
    CContainer() = default;

    TVN_DECLARE_UNKNOWN

    int32_t GetItem(const TVNGUID& key, ContainerValue* out) override;
    int32_t SetItem(const TVNGUID& key, const ContainerValue* value) override;
    int32_t GetItemType(const TVNGUID& key, uint32_t* out) override;
    int32_t GetItemByIndex(uint32_t index, TVNGUID* outKey, ContainerValue* out) override;
    int32_t GetCount(uint32_t* out) override;
    int32_t CopyAllItems(IContainer* target) override;
    int32_t DeleteAllItems() override;
    int32_t DeleteItem(const TVNGUID& key) override;
    int32_t Lock() override;
    int32_t GetBool(const TVNGUID& key, uint8_t* out) override;
    int32_t SetBool(const TVNGUID& key, uint8_t value) override;
    int32_t GetUInt32(const TVNGUID& key, uint32_t* out) override;
    int32_t SetUInt32(const TVNGUID& key, uint32_t value) override;
    int32_t GetPair(const TVNGUID& key, uint32_t out[2]) override;
    int32_t SetPair(const TVNGUID& key, uint32_t first, uint32_t second) override;
    int32_t GetFloat(const TVNGUID& key, float* out) override;
    int32_t SetFloat(const TVNGUID& key, float value) override;
    int32_t GetDouble(const TVNGUID& key, double* out) override;
    int32_t SetDouble(const TVNGUID& key, double value) override;
    int32_t GetBlobSize(const TVNGUID& key, uint32_t* out) override;
    int32_t GetBlob(const TVNGUID& key, void* buffer, uint32_t bufferSize, uint32_t* outSize) override;
    int32_t SetBlob(const TVNGUID& key, const void* data, uint32_t size) override;
    int32_t GetUnknown(const TVNGUID& key, const TVNGUID& iid, void** out) override;
    int32_t SetUnknown(const TVNGUID& key, ITvnUnknown* object) override;
    int32_t GetPointer(const TVNGUID& key, void** out) override;
    int32_t SetPointer(const TVNGUID& key, void* pointer) override;

private:
    using Item = std::pair<TVNGUID, ContainerValue>;
    static constexpr uint32_t kAnyType = 0xFFFFFFFF;

    ~CContainer() override;
    // The stored value of `key` when it has the type `type` (or any, for kAnyType); null with
    // the getter's result (not found, type mismatch) in *result otherwise.
    const ContainerValue* Find(const TVNGUID& key, uint32_t type, int32_t* result) const;
    // A typed getter: the stored value of `key` and `type` handed to `store` with `out`.
    template <class Out, class Store>
    int32_t Read(const TVNGUID& key, uint32_t type, Out* out, Store store) const;
    // A typed setter: a value of `type` filled by `fill`, stored through the container's own
    // SetItem; never CORVANE_FALSE.
    template <class Fill>
    int32_t Write(const TVNGUID& key, uint32_t type, Fill fill);

    // Kept sorted by key: a key precedes another when its bytes compare greater.
    std::vector<Item> m_items;
    uint32_t m_locked = 0;
};

// A new empty container with one reference: CORVANE_E_INVALIDARG for a null out,
// CORVANE_E_OUTOFMEMORY when it cannot be made.
int32_t CreateContainer(IContainer** out);

// The container's GetUInt32 into a local, stored through `out` only when not a failure;
// the container's result unchanged.
int32_t ContainerGetUInt32(IContainer* container, const TVNGUID& key, uint32_t* out);

}  // namespace Corvane
