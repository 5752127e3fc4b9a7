// The frame container: every value kind round-trips with its type, getters refuse missing
// keys and other types without touching their outputs, a locked container refuses every
// change, blobs are deep copies while objects are shared by reference, items enumerate in
// descending key order, and values keep native 64-bit pointers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "source/container.h"
#include "source/interface_ids.h"

namespace container_test {

using namespace Corvane;

// A key whose bytes are all `fill` except the last one.
TVNGUID key(uint8_t fill, uint8_t last = 0) {
    // The fill sets the leading 15 bytes and `last` the sixteenth, so key(1) is fifteen bytes of 1
    // and then a 0. Keys with the same fill differ in their final byte alone, which the
    // enumeration test uses to check ties.
    TVNGUID k;
    std::memset(&k, fill, sizeof k);
    reinterpret_cast<uint8_t*>(&k)[15] = last;
    return k;
}

// An object that only counts its references.
class counted final : public ITvnUnknown {
public:
    int32_t QueryInterface(const TVNGUID& iid, void** out) override {
        // Asking for any other interface clears the output and takes no reference, so a refused
        // query leaves refs as it was.
        if (!IsEqualTvnGuid(iid, IID_ITvnUnknown)) {
            *out = nullptr;
            return CORVANE_E_NOINTERFACE;
        }
        *out = this;
        AddRef();
        return CORVANE_OK;
    }
    uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
    // Release never deletes, so the object can live on the stack and refs can still be read after
    // the last reference is gone. The count starts at 0, not 1, which makes refs exactly the
    // number of references others hold.
    uint32_t Release() override { return static_cast<uint32_t>(--refs); }
    int refs = 0;
};

CTvnPtr<IContainer> make_container() {
    IContainer* c = nullptr;
    // EXPECT and not ASSERT, since a googletest ASSERT returns without a value and cannot be used
    // in a function that returns one. The smart pointer takes over the reference made here without
    // adding another; otherwise the live object count would not return to its start when the
    // pointer goes.
    EXPECT_EQ(CreateContainer(&c), CORVANE_OK);
    return CTvnPtr<IContainer>(c);
}

TEST(container, stores_every_value_kind_with_its_type) {
    // The count covers objects beyond this test's own, so the checks compare with this starting
    // value and not with zero.
    const int32_t live = GetLiveObjectCount();
    counted object;
    {
        auto c = make_container();
        EXPECT_EQ(GetLiveObjectCount(), live + 1);
        const uint8_t bytes[] = {1, 2, 3, 4, 5};
        int anchor = 0;
        ASSERT_EQ(c->SetBool(key(1), 7), CORVANE_OK);  // any byte, as given
        ASSERT_EQ(c->SetUInt32(key(2), 0xDEADBEEF), CORVANE_OK);
        ASSERT_EQ(c->SetPair(key(3), 640, 480), CORVANE_OK);
        ASSERT_EQ(c->SetFloat(key(4), 29.97f), CORVANE_OK);
        ASSERT_EQ(c->SetDouble(key(5), -1.5e300), CORVANE_OK);
        ASSERT_EQ(c->SetBlob(key(6), bytes, sizeof bytes), CORVANE_OK);
        ASSERT_EQ(c->SetUnknown(key(7), &object), CORVANE_OK);
        ASSERT_EQ(c->SetPointer(key(8), &anchor), CORVANE_OK);
        EXPECT_EQ(object.refs, 1) << "the container holds its own reference";

        // The keys were chosen so that the fill byte equals the type number of the value stored
        // under it: key(1) holds the bool of type 1, key(8) the pointer of type 8. Adding a kind
        // or moving a key breaks this loop unless both stay in step.
        for (uint8_t k = 1; k <= 8; ++k) {
            uint32_t type = 0;
            EXPECT_EQ(c->GetItemType(key(k), &type), CORVANE_OK);
            EXPECT_EQ(type, k);
        }
        uint8_t b = 0;
        uint32_t u = 0, pair[2] = {0, 0}, size = 0;
        float f = 0;
        double d = 0;
        uint8_t blob[5] = {};
        void* p = nullptr;
        EXPECT_EQ(c->GetBool(key(1), &b), CORVANE_OK);
        EXPECT_EQ(b, 7);
        EXPECT_EQ(c->GetUInt32(key(2), &u), CORVANE_OK);
        EXPECT_EQ(u, 0xDEADBEEF);
        EXPECT_EQ(c->GetPair(key(3), pair), CORVANE_OK);
        EXPECT_EQ(pair[0], 640u);
        EXPECT_EQ(pair[1], 480u);
        EXPECT_EQ(c->GetFloat(key(4), &f), CORVANE_OK);
        EXPECT_EQ(f, 29.97f);
        EXPECT_EQ(c->GetDouble(key(5), &d), CORVANE_OK);
        EXPECT_EQ(d, -1.5e300);
        EXPECT_EQ(c->GetBlobSize(key(6), &size), CORVANE_OK);
        EXPECT_EQ(size, sizeof bytes);
        // A null last argument is accepted: a caller that already knows the length need not ask
        // for it again.
        EXPECT_EQ(c->GetBlob(key(6), blob, sizeof blob, nullptr), CORVANE_OK);
        EXPECT_EQ(std::memcmp(blob, bytes, sizeof bytes), 0);
        EXPECT_EQ(c->GetUnknown(key(7), IID_ITvnUnknown, &p), CORVANE_OK);
        EXPECT_EQ(p, &object);
        // GetUnknown adds a reference for the caller, so the count goes from 1 to 2 and the caller
        // must release it. The refused query for IID_IContainer further down adds none and needs
        // no release.
        EXPECT_EQ(object.refs, 2);
        object.Release();
        EXPECT_EQ(c->GetUnknown(key(7), IID_IContainer, &p), CORVANE_E_NOINTERFACE)
            << "the object's own answer";
        EXPECT_EQ(c->GetPointer(key(8), &p), CORVANE_OK);
        EXPECT_EQ(p, &anchor);

        ASSERT_EQ(c->SetUInt32(key(2), 5), CORVANE_OK);
        // Storing a bool under key(7) replaces the object held there. Both writes reuse existing
        // keys, so the count stays at 8.
        ASSERT_EQ(c->SetBool(key(7), 1), CORVANE_OK) << "a key takes a value of another type";
        EXPECT_EQ(object.refs, 0) << "the replaced object was released";
        uint32_t count = 0;
        EXPECT_EQ(c->GetCount(&count), CORVANE_OK);
        EXPECT_EQ(count, 8u);
        EXPECT_EQ(ContainerGetUInt32(c.get(), key(2), &u), CORVANE_OK);
        EXPECT_EQ(u, 5u);
    }
    EXPECT_EQ(GetLiveObjectCount(), live);
}

TEST(container, getters_refuse_missing_keys_and_other_types_without_storing) {
    auto c = make_container();
    ASSERT_EQ(c->SetUInt32(key(2), 9), CORVANE_OK);
    // Six bytes, so that the row asking with room for 5 is exactly one short. That row also passes
    // a place for the length, which must stay untouched like the buffer: a refused GetBlob does
    // not report the size needed.
    ASSERT_EQ(c->SetBlob(key(6), "abcdef", 6), CORVANE_OK);

    struct refusal {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each casts the
        // one output buffer to the type its getter wants.
        int32_t (*get)(IContainer*, const TVNGUID&, uint32_t* out);
        TVNGUID key;
        int32_t result;
    };
    // The rows also fix which check comes first. GetPointer with a null output and a missing key
    // answers CORVANE_E_POINTER, not CORVANE_E_KEYNOTFOUND, so the output is checked before the
    // key is looked up.
    const refusal refusals[] = {
        {"bool of a uint32",
         [](IContainer* c, const TVNGUID& k, uint32_t* o) {
             return c->GetBool(k, reinterpret_cast<uint8_t*>(o));
         },
         key(2), CORVANE_E_TYPEMISMATCH},
        {"pair of a uint32", [](IContainer* c, const TVNGUID& k, uint32_t* o) { return c->GetPair(k, o); },
         key(2), CORVANE_E_TYPEMISMATCH},
        {"uint32 of a blob", [](IContainer* c, const TVNGUID& k, uint32_t* o) { return c->GetUInt32(k, o); },
         key(6), CORVANE_E_TYPEMISMATCH},
        {"blob size of a uint32",
         [](IContainer* c, const TVNGUID& k, uint32_t* o) { return c->GetBlobSize(k, o); }, key(2),
         CORVANE_E_TYPEMISMATCH},
        {"blob one byte too small",
         [](IContainer* c, const TVNGUID& k, uint32_t* o) { return c->GetBlob(k, o, 5, o + 1); }, key(6),
         CORVANE_E_BUFFERTOOSMALL},
        {"missing uint32", [](IContainer* c, const TVNGUID& k, uint32_t* o) { return c->GetUInt32(k, o); },
         key(9), CORVANE_E_KEYNOTFOUND},
        {"type of a missing key",
         [](IContainer* c, const TVNGUID& k, uint32_t* o) { return c->GetItemType(k, o); }, key(9),
         CORVANE_E_KEYNOTFOUND},
        {"item of a missing key",
         [](IContainer* c, const TVNGUID& k, uint32_t* o) {
             return c->GetItem(k, reinterpret_cast<ContainerValue*>(o));
         },
         key(9), CORVANE_E_KEYNOTFOUND},
        {"pointer, null out, missing key",
         [](IContainer* c, const TVNGUID& k, uint32_t*) { return c->GetPointer(k, nullptr); }, key(9),
         CORVANE_E_POINTER},
        {"unknown of a missing key",
         [](IContainer* c, const TVNGUID& k, uint32_t* o) {
             // On a missing key the output is not even set to null, unlike a query that the stored
             // object itself refuses.
             return c->GetUnknown(k, IID_ITvnUnknown, reinterpret_cast<void**>(o));
         },
         key(9), CORVANE_E_KEYNOTFOUND},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        uint32_t out[8];
        // A pattern that is neither zero nor null, so a getter that clears its output before
        // failing is caught as well. The buffer has eight words because some rows write more than
        // one, such as the pair and the whole ContainerValue.
        std::memset(out, 0xA5, sizeof out);
        EXPECT_EQ(r.get(c.get(), r.key, out), r.result);
        for (uint32_t word : out)
            EXPECT_EQ(word, 0xA5A5A5A5u) << "nothing stored";
    }
}

TEST(container, a_locked_container_refuses_every_change) {
    auto c = make_container();
    ASSERT_EQ(c->SetUInt32(key(2), 1), CORVANE_OK);
    ASSERT_EQ(c->Lock(), CORVANE_OK);
    counted object;
    ContainerValue value{};
    value.type = CVT_UINT32;
    value.uint32Value = 2;

    struct change {
        const char* name;
        int32_t result;
    };
    // The calls run here, in order, while the array is built; the loop below only compares their
    // results. The state checks after it therefore see the container after eleven refused changes,
    // with both deletions last.
    const change changes[] = {
        {"SetUInt32", c->SetUInt32(key(2), 2)},
        {"SetItem", c->SetItem(key(2), &value)},
        {"SetBool", c->SetBool(key(3), 1)},
        {"SetPair", c->SetPair(key(3), 1, 2)},
        {"SetFloat", c->SetFloat(key(3), 1)},
        {"SetDouble", c->SetDouble(key(3), 1)},
        {"SetBlob", c->SetBlob(key(3), "x", 1)},
        {"SetUnknown", c->SetUnknown(key(3), &object)},
        {"SetPointer", c->SetPointer(key(3), &object)},
        {"DeleteItem", c->DeleteItem(key(2))},
        {"DeleteAllItems", c->DeleteAllItems()},
    };
    for (const auto& ch : changes) {
        SCOPED_TRACE(ch.name);
        EXPECT_EQ(ch.result, CORVANE_E_FAIL);
    }
    uint32_t v = 0, count = 0;
    // Reading still works on a locked container. The object's count of 0 further down shows that a
    // refused SetUnknown keeps no reference behind.
    EXPECT_EQ(c->GetUInt32(key(2), &v), CORVANE_OK);
    EXPECT_EQ(v, 1u) << "the old value stays";
    EXPECT_EQ(c->GetCount(&count), CORVANE_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(object.refs, 0);

    auto source = make_container();
    ASSERT_EQ(source->SetUInt32(key(4), 4), CORVANE_OK);
    EXPECT_EQ(source->CopyAllItems(c.get()), CORVANE_E_FAIL) << "the target's DeleteAllItems refuses";
}

TEST(container, blobs_are_copied_and_objects_shared) {
    counted object;
    auto c = make_container();
    std::string bytes = "pixels";
    ASSERT_EQ(c->SetBlob(key(6), bytes.data(), static_cast<uint32_t>(bytes.size())), CORVANE_OK);
    ASSERT_EQ(c->SetUnknown(key(7), &object), CORVANE_OK);
    bytes[0] = 'X';

    ContainerValue item{};
    // GetItem hands out a value with its own blob memory, so the caller owns it and must pass it
    // to ClearItemValue, as each item here is.
    ASSERT_EQ(c->GetItem(key(6), &item), CORVANE_OK);
    ASSERT_EQ(item.type, CVT_BLOB);
    ASSERT_EQ(item.blobValue.length, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(item.blobValue.data), 6), "pixels")
        << "the caller's later change did not reach the stored blob";
    item.blobValue.data[0] = 'Y';
    ClearItemValue(&item);
    char out[6];
    ASSERT_EQ(c->GetBlob(key(6), out, sizeof out, nullptr), CORVANE_OK);
    EXPECT_EQ(std::string(out, 6), "pixels") << "the item handed out was a copy of its own";

    auto copy = make_container();
    // An entry that the source lacks. After the copy the count is 2, for the blob and the object,
    // so key(9) is gone: CopyAllItems replaces the target's content and does not merge.
    ASSERT_EQ(copy->SetUInt32(key(9), 9), CORVANE_OK);
    ASSERT_EQ(c->CopyAllItems(copy.get()), CORVANE_OK);
    EXPECT_EQ(object.refs, 2) << "the copy shares the object";
    uint32_t count = 0;
    EXPECT_EQ(copy->GetCount(&count), CORVANE_OK);
    EXPECT_EQ(count, 2u) << "the target was emptied first";
    ContainerValue a{}, b{};
    ASSERT_EQ(c->GetItem(key(6), &a), CORVANE_OK);
    ASSERT_EQ(copy->GetItem(key(6), &b), CORVANE_OK);
    EXPECT_NE(a.blobValue.data, b.blobValue.data);
    EXPECT_EQ(std::memcmp(a.blobValue.data, b.blobValue.data, 6), 0);
    ClearItemValue(&a);
    ClearItemValue(&b);

    copy.Reset();
    EXPECT_EQ(object.refs, 1);
    c.Reset();
    EXPECT_EQ(object.refs, 0) << "the last release of each container released the object once";
}

TEST(container, enumerates_in_descending_key_order) {
    auto c = make_container();
    // Keys compare from their first byte on. key(0x01, 0xFF) has the largest last byte and still
    // comes last, while the three keys filled with 0x10 are told apart by their last bytes 2, 1
    // and 0. Each value is the key's index in this array, so the expected order can be given as
    // indexes.
    const TVNGUID keys[] = {key(0x10, 1), key(0x10, 2), key(0x80), key(0x01, 0xFF), key(0x10, 0)};
    for (uint32_t i = 0; i < std::size(keys); ++i)
        ASSERT_EQ(c->SetUInt32(keys[i], i), CORVANE_OK);

    const uint32_t expected_order[] = {2, 1, 0, 4, 3};  // 0x80…, 0x10…02, 0x10…01, 0x10…00, 0x01…FF
    for (uint32_t index = 0; index < std::size(expected_order); ++index) {
        SCOPED_TRACE(index);
        TVNGUID k{};
        ContainerValue v{};
        ASSERT_EQ(c->GetItemByIndex(index, &k, &v), CORVANE_OK);
        EXPECT_TRUE(IsEqualTvnGuid(k, keys[expected_order[index]]));
        EXPECT_EQ(v.uint32Value, expected_order[index]);
    }
    TVNGUID k = key(0x33);
    ContainerValue v;
    std::memset(&v, 0xEE, sizeof v);
    // Five items have the indexes 0 to 4, so 5 is the first one past the end. The answer is
    // CORVANE_FALSE and not an error, which lets a loop stop on it. The value is overwritten with
    // an empty one, hence the 0xEE fill before, but the key is left alone.
    EXPECT_EQ(c->GetItemByIndex(5, &k, &v), CORVANE_FALSE);
    EXPECT_EQ(v.type, CVT_EMPTY) << "an empty value past the end";
    EXPECT_TRUE(IsEqualTvnGuid(k, key(0x33)));

    auto copy = make_container();
    ASSERT_EQ(c->CopyAllItems(copy.get()), CORVANE_OK);
    ASSERT_EQ(copy->GetItemByIndex(0, &k, &v), CORVANE_OK);
    EXPECT_TRUE(IsEqualTvnGuid(k, keys[2]));

    // Deleting the first item moves the others up by one index, so index 0 then gives keys[1].
    // Code that deletes while it enumerates by index has to allow for this.
    ASSERT_EQ(c->DeleteItem(keys[2]), CORVANE_OK);
    EXPECT_EQ(c->DeleteItem(keys[2]), CORVANE_E_KEYNOTFOUND);
    ASSERT_EQ(c->GetItemByIndex(0, &k, &v), CORVANE_OK);
    EXPECT_TRUE(IsEqualTvnGuid(k, keys[1]));
}

TEST(container, values_carry_native_pointers) {
    static_assert(sizeof(ContainerValue::blobValue.data) == 8 && sizeof(ContainerValue::pointerValue) == 8);
    auto c = make_container();
    // Both 32-bit halves are set and differ, so a pointer cut to 32 bits or widened from them
    // would not compare equal.
    void* const high = reinterpret_cast<void*>(uintptr_t{0x123456789ABCDEF0});  // never dereferenced
    ASSERT_EQ(c->SetPointer(key(8), high), CORVANE_OK);
    ContainerValue v{};
    ASSERT_EQ(c->GetItem(key(8), &v), CORVANE_OK);
    EXPECT_EQ(v.pointerValue, high);
    void* p = nullptr;
    EXPECT_EQ(c->GetPointer(key(8), &p), CORVANE_OK);
    EXPECT_EQ(p, high);

    ContainerValue odd{};
    // One past the eight kinds that have a type number. The copy succeeds and turns the target
    // from a uint32 into an empty value, so the old type does not remain. SetItem behaves alike:
    // it returns CORVANE_OK and the key exists afterwards, with type CVT_EMPTY.
    odd.type = 9;
    odd.uint32Value = 1;
    ContainerValue target{};
    target.type = CVT_UINT32;
    ASSERT_TRUE(CopyItemValue(&target, &odd));
    EXPECT_EQ(target.type, CVT_EMPTY) << "an unknown type copies as empty";
    EXPECT_EQ(c->SetItem(key(9), &odd), CORVANE_OK);
    uint32_t type = 99;
    EXPECT_EQ(c->GetItemType(key(9), &type), CORVANE_OK);
    EXPECT_EQ(type, CVT_EMPTY);
}

}  // namespace
