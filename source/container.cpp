/*
 * Stores typed values under 16-byte keys in one vector that is kept sorted, so that lookups can
 * use a binary search. The typed setters build a temporary value and pass it to SetItem, which
 * stores a copy of its own; the typed getters go through Find, which checks key and type. A stored
 * value owns its blob bytes and one reference to its object, and CopyItemValue and ClearItemValue
 * are the pair that takes and gives back that ownership. After Lock the contents can still be
 * read, but setting and deleting fail.
 */
#include "source/container.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Corvane {

namespace {

// Descending byte order of the 16 key bytes.
bool KeyPrecedes(const TVNGUID& a, const TVNGUID& b) {
    // A key with the greater first differing byte comes first, so one starting with 0xFF stands
    // before one starting with 0x01. SetItem and Find must search with this same order, or stored
    // keys would not be found.
    return std::memcmp(&a, &b, sizeof(TVNGUID)) > 0;
}

ContainerValue MakeValue(uint32_t type) {
    ContainerValue v;
    // Zeroes the payload too, so a pointer member that is not filled in later is null.
    std::memset(&v, 0, sizeof v);
    v.type = type;
    return v;
}

}  // namespace

// Reads the type to decide what to free, so the value must be initialised; raw memory has to be
// zeroed beforehand.
void ClearItemValue(ContainerValue* value) {
    if (value->type == CVT_BLOB) {
        delete[] value->blobValue.data;
    } else if (value->type == CVT_UNKNOWN && value->unknownValue != nullptr) {
        value->unknownValue->Release();
    }
    // With its pointers zeroed the value can be cleared again without a second free or Release.
    std::memset(value, 0, sizeof *value);
}

// The target's old contents are freed before the source is read, so the two must not be the same
// value or share a blob that the target owns.
bool CopyItemValue(ContainerValue* target, const ContainerValue* source) {
    ClearItemValue(target);
    // A type beyond the known range counts as success but copies nothing: the target stays all
    // zero.
    if (source->type > CVT_POINTER) return true;
    ContainerValue copy = *source;
    if (copy.type == CVT_BLOB && copy.blobValue.length != 0) {
        // Owned by the copy, freed with its value.
        copy.blobValue.data = new (std::nothrow) uint8_t[copy.blobValue.length];
        // The target was already cleared at this point, so a failed copy leaves it zeroed and not
        // with its old value.
        if (copy.blobValue.data == nullptr) return false;
        std::memcpy(copy.blobValue.data, source->blobValue.data, copy.blobValue.length);
    } else if (copy.type == CVT_BLOB) {
        // A blob of length 0 drops the source's pointer, since that memory belongs to someone else
        // and ClearItemValue would delete it.
        copy.blobValue.data = nullptr;
    } else if (copy.type == CVT_UNKNOWN && copy.unknownValue != nullptr) {
        // This reference is given back by the Release in ClearItemValue.
        copy.unknownValue->AddRef();
    }
    *target = copy;
    return true;
}

// --- CContainer ---------------------------------------------------------------------------

template <class Out, class Store>
int32_t CContainer::Read(const TVNGUID& key, uint32_t type, Out* out, Store store) const {
    // Checked before the lookup, so a null `out` gives the pointer error even for a missing key.
    // When the lookup fails, *out is left as it was.
    if (out == nullptr) return CORVANE_E_POINTER;
    int32_t result = CORVANE_OK;
    if (const ContainerValue* stored = Find(key, type, &result)) store(*stored, out);
    return result;
}

template <class Fill>
int32_t CContainer::Write(const TVNGUID& key, uint32_t type, Fill fill) {
    ContainerValue value = MakeValue(type);
    // The filled value only borrows blob bytes or an object from the caller. It is therefore not
    // cleared afterwards; doing so would free what the caller still owns.
    fill(value);
    // Through the interface, as every typed setter does.
    const int32_t result = static_cast<IContainer*>(this)->SetItem(key, &value);
    // Success codes other than CORVANE_OK are folded into it; errors pass through unchanged.
    return result < 0 ? result : CORVANE_OK;
}

CContainer::~CContainer() {
    m_locked = 0;
    // Values are plain data, so destroying the vector alone would leak blobs and object
    // references.
    for (Item& item : m_items)
        ClearItemValue(&item.second);
}

int32_t CContainer::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IContainer)) return CopyOut(static_cast<IContainer*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CContainer::GetItem(const TVNGUID& key, ContainerValue* out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    int32_t result = CORVANE_OK;
    const ContainerValue* stored = Find(key, kAnyType, &result);
    if (stored == nullptr) return result;
    // `out` is treated as raw memory: without zeroing, CopyItemValue would try to free whatever
    // the bytes happen to say. A value the caller already held there is overwritten and not freed,
    // and the new copy is the caller's to clear.
    std::memset(out, 0, sizeof *out);
    return CopyItemValue(out, stored) ? CORVANE_OK : CORVANE_E_OUTOFMEMORY;
}

int32_t CContainer::SetItem(const TVNGUID& key, const ContainerValue* value) {
    if (m_locked) return CORVANE_E_FAIL;
    if (value == nullptr) return CORVANE_E_INVALIDARG;
    // A null pointer with a length would be read by the copy; null with length 0 is a valid empty
    // blob.
    if (value->type == CVT_BLOB && value->blobValue.data == nullptr && value->blobValue.length != 0)
        return CORVANE_E_INVALIDARG;
    // Finds either the item with this key or the place where a new one keeps the order.
    auto at = std::lower_bound(m_items.begin(), m_items.end(), key,
                               [](const Item& item, const TVNGUID& k) { return KeyPrecedes(item.first, k); });
    const bool found = at != m_items.end() && IsEqualTvnGuid(at->first, key);
    // The caller passed the stored value itself, so there is nothing to change.
    if (found && value == &at->second) return CORVANE_OK;
    // Copied aside first, so that a copy that cannot be made changes nothing.
    ContainerValue copy = MakeValue(CVT_EMPTY);
    if (!CopyItemValue(&copy, value)) return CORVANE_E_OUTOFMEMORY;
    if (found) {
        // Freed only after the copy exists. When the same object is set again, its new reference
        // is taken before the old one is released, so the count does not touch zero in between.
        ClearItemValue(&at->second);
        // A plain assignment hands over the blob and the reference, so `copy` must not be cleared
        // after it.
        at->second = copy;
    } else {
        m_items.insert(at, Item{key, copy});
    }
    return CORVANE_OK;
}

int32_t CContainer::GetItemType(const TVNGUID& key, uint32_t* out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    int32_t result = CORVANE_OK;
    const ContainerValue* stored = Find(key, kAnyType, &result);
    if (stored == nullptr) return result;
    *out = stored->type;
    return CORVANE_OK;
}

// Indices follow the descending key order, and an insertion or deletion can shift them. As in
// GetItem, the former contents of *out are not freed.
int32_t CContainer::GetItemByIndex(uint32_t index, TVNGUID* outKey, ContainerValue* out) {
    if (outKey == nullptr || out == nullptr) return CORVANE_E_POINTER;
    std::memset(out, 0, sizeof *out);
    // Past the end *out is zeroed, *outKey is untouched and CORVANE_FALSE is returned, so a caller
    // can count up until it sees that code.
    if (index >= m_items.size()) return CORVANE_FALSE;
    const Item& item = m_items[index];
    if (!CopyItemValue(out, &item.second)) return CORVANE_E_OUTOFMEMORY;
    *outKey = item.first;
    return CORVANE_OK;
}

int32_t CContainer::GetCount(uint32_t* out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    *out = static_cast<uint32_t>(m_items.size());
    return CORVANE_OK;
}

int32_t CContainer::CopyAllItems(IContainer* target) {
    if (target == nullptr) return CORVANE_E_INVALIDARG;
    // The target loses its old items before the first copy, so an error further on leaves it with
    // only the items copied so far.
    int32_t result = target->DeleteAllItems();
    if (result < 0) return result;
    // Index by index: a target that is this container was emptied just now.
    for (size_t i = 0; i < m_items.size(); ++i) {
        result = target->SetItem(m_items[i].first, &m_items[i].second);
        if (result < 0) return result;
    }
    return CORVANE_OK;
}

int32_t CContainer::DeleteAllItems() {
    if (m_locked) return CORVANE_E_FAIL;
    for (Item& item : m_items)
        ClearItemValue(&item.second);
    m_items.clear();
    return CORVANE_OK;
}

int32_t CContainer::DeleteItem(const TVNGUID& key) {
    if (m_locked) return CORVANE_E_FAIL;
    auto at = std::find_if(m_items.begin(), m_items.end(),
                           [&key](const Item& item) { return IsEqualTvnGuid(item.first, key); });
    if (at == m_items.end()) return CORVANE_E_KEYNOTFOUND;
    ClearItemValue(&at->second);
    // Erasing keeps the order of the remaining items, so no new sort is needed.
    m_items.erase(at);
    return CORVANE_OK;
}

// Not a mutex: it makes SetItem, DeleteItem and DeleteAllItems return CORVANE_E_FAIL from now on,
// and with them the typed setters.
int32_t CContainer::Lock() {
    m_locked = 1;
    return CORVANE_OK;
}

// Typed getters do not convert: a value stored with SetUInt32 gives CORVANE_E_TYPEMISMATCH here.
int32_t CContainer::GetBool(const TVNGUID& key, uint8_t* out) {
    return Read(key, CVT_BOOL, out, [](const ContainerValue& v, uint8_t* o) { *o = v.boolValue; });
}

int32_t CContainer::SetBool(const TVNGUID& key, uint8_t value) {
    return Write(key, CVT_BOOL, [value](ContainerValue& v) { v.boolValue = value; });
}

int32_t CContainer::GetUInt32(const TVNGUID& key, uint32_t* out) {
    return Read(key, CVT_UINT32, out, [](const ContainerValue& v, uint32_t* o) { *o = v.uint32Value; });
}

int32_t CContainer::SetUInt32(const TVNGUID& key, uint32_t value) {
    return Write(key, CVT_UINT32, [value](ContainerValue& v) { v.uint32Value = value; });
}

int32_t CContainer::GetPair(const TVNGUID& key, uint32_t out[2]) {
    return Read(key, CVT_PAIR, out, [](const ContainerValue& v, uint32_t* o) {
        o[0] = v.pairValue.first;
        o[1] = v.pairValue.second;
    });
}

int32_t CContainer::SetPair(const TVNGUID& key, uint32_t first, uint32_t second) {
    return Write(key, CVT_PAIR, [first, second](ContainerValue& v) { v.pairValue = {first, second}; });
}

int32_t CContainer::GetFloat(const TVNGUID& key, float* out) {
    return Read(key, CVT_FLOAT, out, [](const ContainerValue& v, float* o) { *o = v.floatValue; });
}

int32_t CContainer::SetFloat(const TVNGUID& key, float value) {
    return Write(key, CVT_FLOAT, [value](ContainerValue& v) { v.floatValue = value; });
}

int32_t CContainer::GetDouble(const TVNGUID& key, double* out) {
    return Read(key, CVT_DOUBLE, out, [](const ContainerValue& v, double* o) { *o = v.doubleValue; });
}

int32_t CContainer::SetDouble(const TVNGUID& key, double value) {
    return Write(key, CVT_DOUBLE, [value](ContainerValue& v) { v.doubleValue = value; });
}

int32_t CContainer::GetBlobSize(const TVNGUID& key, uint32_t* out) {
    return Read(key, CVT_BLOB, out, [](const ContainerValue& v, uint32_t* o) { *o = v.blobValue.length; });
}

int32_t CContainer::GetBlob(const TVNGUID& key, void* buffer, uint32_t bufferSize, uint32_t* outSize) {
    int32_t result = CORVANE_OK;
    const ContainerValue* stored = Find(key, CVT_BLOB, &result);
    if (stored == nullptr) return result;
    const uint32_t length = stored->blobValue.length;
    // *outSize is not written on this path, so the needed size has to come from GetBlobSize. A
    // blob of 10 bytes with room for 8 copies nothing.
    if (length > bufferSize) return CORVANE_E_BUFFERTOOSMALL;
    // An empty blob needs no buffer, so null is accepted for it.
    if (length != 0) {
        if (buffer == nullptr) return CORVANE_E_POINTER;
        std::memcpy(buffer, stored->blobValue.data, length);
    }
    if (outSize) *outSize = length;
    return CORVANE_OK;
}

int32_t CContainer::SetBlob(const TVNGUID& key, const void* data, uint32_t size) {
    // The bytes are borrowed for the copy that SetItem makes.
    return Write(key, CVT_BLOB, [data, size](ContainerValue& v) {
        // The cast drops const only to fit the member's type; the bytes are just read by the copy.
        v.blobValue = {size, static_cast<uint8_t*>(const_cast<void*>(data))};
    });
}

int32_t CContainer::GetUnknown(const TVNGUID& key, const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    int32_t result = CORVANE_OK;
    const ContainerValue* stored = Find(key, CVT_UNKNOWN, &result);
    if (stored == nullptr) return result;
    // SetUnknown accepts a null object, so a key can exist without one; it is reported as
    // CORVANE_E_NOINTERFACE with *out null.
    if (stored->unknownValue == nullptr) {
        *out = nullptr;
        return CORVANE_E_NOINTERFACE;
    }
    return stored->unknownValue->QueryInterface(iid, out);
}

int32_t CContainer::SetUnknown(const TVNGUID& key, ITvnUnknown* object) {
    // SetItem's copy takes the container's reference.
    return Write(key, CVT_UNKNOWN, [object](ContainerValue& v) { v.unknownValue = object; });
}

int32_t CContainer::GetPointer(const TVNGUID& key, void** out) {
    return Read(key, CVT_POINTER, out, [](const ContainerValue& v, void** o) { *o = v.pointerValue; });
}

// Only the address is kept. The container never frees what it points to, so the caller must keep
// it alive as long as it may be fetched and used.
int32_t CContainer::SetPointer(const TVNGUID& key, void* pointer) {
    return Write(key, CVT_POINTER, [pointer](ContainerValue& v) { v.pointerValue = pointer; });
}

// The returned pointer leads into m_items and is good only until the next insertion or deletion.
// *result is set on each path, and kAnyType skips the type check.
const ContainerValue* CContainer::Find(const TVNGUID& key, uint32_t type, int32_t* result) const {
    auto at = std::lower_bound(m_items.begin(), m_items.end(), key,
                               [](const Item& item, const TVNGUID& k) { return KeyPrecedes(item.first, k); });
    if (at == m_items.end() || !IsEqualTvnGuid(at->first, key)) {
        *result = CORVANE_E_KEYNOTFOUND;
        return nullptr;
    }
    if (type != kAnyType && at->second.type != type) {
        *result = CORVANE_E_TYPEMISMATCH;
        return nullptr;
    }
    *result = CORVANE_OK;
    return &at->second;
}

// --- free helpers -------------------------------------------------------------------------

int32_t CreateContainer(IContainer** out) {
    return CreateTvnInterface<CContainer>(IID_IContainer, out, TvnNoInit{});
}

int32_t ContainerGetUInt32(IContainer* container, const TVNGUID& key, uint32_t* out) {
    // Read into a local first, so *out changes only on success and may be null when just the
    // result matters. `container` itself must not be null.
    uint32_t value = 0;
    const int32_t result = container->GetUInt32(key, &value);
    if (result >= 0 && out != nullptr) *out = value;
    return result;
}

}  // namespace Corvane
