// The object model: objects answer interfaces by id (aggregated pairs on behalf of their
// outer object), share one count across their interfaces, are destroyed exactly once even
// when their final-release hook takes and gives back references, and leave the live-object
// count where they found it.
#include <gtest/gtest.h>

#include "source/interface_ids.h"
#include "source/pins.h"
#include "source/tvn_unknown.h"

namespace tvn_unknown_test {

using namespace Corvane;

// What a plain object tells about its end.
struct watch {
    int destroyed = 0;
    bool touch_in_final_release = false;  // take and give back a reference in the hook
    uint32_t hook_counts[2] = {0, 0};     // what that AddRef and Release returned
};

class plain_input final : public CTvnUnknown, public IVideoInput {
public:
    explicit plain_input(watch* w) : watch_(w) {}

    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer*) override { return CORVANE_OK; }

private:
    // Private, so no caller can delete the object or put it on the stack; it ends through Release.
    // It adds to the watch instead of setting a flag, so a second destruction would show as 2.
    ~plain_input() override { ++watch_->destroyed; }
    // Runs when the last reference goes, before the destructor. With the flag set it calls AddRef
    // and Release on the dying object and stores the results in the watch, because the object is
    // gone when the test looks.
    void OnFinalRelease() override {
        if (!watch_->touch_in_final_release) return;
        watch_->hook_counts[0] = AddRef();
        watch_->hook_counts[1] = Release();
    }
    watch* watch_;
};

// The cast to IVideoInput must come before the pointer becomes void*: the class has two bases, and
// the caller casts straight back to IVideoInput. An id not listed here goes to the base, which
// answers the root id and refuses IID_IContainer.
int32_t plain_input::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// An object that can live inside an outer one.
class inner_input final : public CTvnUnknown2, public IVideoInput {
public:
    // A null owner makes the object stand alone and answer for itself. With an owner, reference
    // calls made through its interfaces count on that owner.
    inner_input(ITvnUnknown* owner, int* destroyed, int* delivered)
        : CTvnUnknown2(owner), destroyed_(destroyed), delivered_(delivered) {}

    TVN_DECLARE_UNKNOWN2
    int32_t Deliver(IContainer*) override {
        ++*delivered_;
        return CORVANE_OK;
    }

private:
    ~inner_input() override { ++*destroyed_; }
    int* destroyed_;
    int* delivered_;
};

// Answers for the inner object itself, without asking the owner. The pointer handed out still
// counts on the outer object: in the aggregation test this query takes the outer count from 1 to
// 2.
int32_t inner_input::NonDelegatingQueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput))
        return CTvnUnknown::CopyOut(static_cast<IVideoInput*>(this), out);
    return CTvnUnknown2::NonDelegatingQueryInterface(iid, out);
}

// Answers its own query interface and passes the input's id to the inner object it holds.
class outer_object final : public CTvnUnknown, public IVideoInputQuery {
public:
    outer_object(int* destroyed, int* inner_destroyed, int* delivered) : destroyed_(destroyed) {
        auto* inner = new inner_input(static_cast<CTvnUnknown*>(this), inner_destroyed, delivered);
        // Counts on the inner object's own count. A plain AddRef would count on the outer object,
        // which would then hold a reference to itself and not reach zero.
        inner->NonDelegatingAddRef();
        inner_ = inner;
    }

    TVN_DECLARE_UNKNOWN
    int32_t QueryInputHint(uint32_t hint[2]) override {
        hint[0] = hint[1] = 7;
        return CORVANE_OK;
    }

private:
    ~outer_object() override {
        // Pairs with the constructor's NonDelegatingAddRef: the inner count goes from 1 to 0, so
        // the inner object ends with the outer one.
        inner_->NonDelegatingRelease();
        ++*destroyed_;
    }
    INonDelegatingTvnUnknown* inner_;
    int* destroyed_;
};

int32_t outer_object::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInputQuery)) return CopyOut(static_cast<IVideoInputQuery*>(this), out);
    // The inner object's plain QueryInterface would come back here through its owner and recurse
    // without end, so the non-delegating one is asked.
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return inner_->NonDelegatingQueryInterface(iid, out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Returns a reference the caller has to release, even where a test only compares the pointer. T
// must be the interface that iid names, as the cast from void* checks nothing.
template <class T, class Object>
T* query(Object* object, const TVNGUID& iid) {
    void* out = nullptr;
    EXPECT_EQ(object->QueryInterface(iid, &out), CORVANE_OK);
    return static_cast<T*>(out);
}

TEST(object_model, answers_by_id_with_one_count_for_all_interfaces) {
    const int32_t live = GetLiveObjectCount();
    watch w;
    void* made = nullptr;
    ASSERT_EQ(CreateTvnObject<plain_input>(IID_IVideoInput, &made, TvnNoInit{}, &w), CORVANE_OK);
    auto* input = static_cast<IVideoInput*>(made);
    EXPECT_EQ(GetLiveObjectCount(), live + 1);

    // Creation counts 1 and the three queries take it to 4, so the AddRef below returns 5.
    auto* identity = query<ITvnUnknown>(input, IID_ITvnUnknown);
    EXPECT_EQ(query<ITvnUnknown>(input, IID_ITvnUnknown), identity) << "the same identity every time";
    EXPECT_EQ(query<IVideoInput>(identity, IID_IVideoInput), input) << "and back to the same interface";
    EXPECT_EQ(input->AddRef(), 5u) << "one count behind every interface";

    struct refusal {
        const char* name;
        TVNGUID iid;
        bool null_out;
        int32_t result;
    };
    const refusal refusals[] = {
        {"unknown id", IID_IContainer, false, CORVANE_E_NOINTERFACE},
        {"unknown id, null out", IID_IContainer, true, CORVANE_E_POINTER},
        {"known id, null out", IID_IVideoInput, true, CORVANE_E_POINTER},
        {"root id, null out", IID_ITvnUnknown, true, CORVANE_E_POINTER},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        // Starts non-null, so the null check below proves that a refusal wrote the pointer.
        void* out = &w;
        EXPECT_EQ(input->QueryInterface(r.iid, r.null_out ? nullptr : &out), r.result);
        if (!r.null_out) {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(input->AddRef(), 6u) << "refusals take no reference";

    // Six references are held here; five releases return 5, 4, 3, 2, 1 and leave the last one to
    // be given back through the other interface.
    for (uint32_t expected = 5; expected > 0; --expected)
        EXPECT_EQ(input->Release(), expected);
    EXPECT_EQ(w.destroyed, 0);
    EXPECT_EQ(identity->Release(), 0u);
    EXPECT_EQ(w.destroyed, 1);
    EXPECT_EQ(GetLiveObjectCount(), live);
}

TEST(object_model, references_taken_in_the_final_release_do_not_destroy_twice) {
    const int32_t live = GetLiveObjectCount();
    watch w;
    w.touch_in_final_release = true;
    // A new object starts at 0, so the two AddRef calls bring it to 2 and the first Release
    // returns 1. The second Release runs the hook, where the count goes 1, 2, 1 and the nested
    // Release does not start another destruction.
    auto* object = new plain_input(&w);
    object->AddRef();
    object->AddRef();
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(w.destroyed, 0);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(w.hook_counts[0], 2u) << "the count is held at 1 during the hook";
    EXPECT_EQ(w.hook_counts[1], 1u);
    EXPECT_EQ(w.destroyed, 1);
    EXPECT_EQ(GetLiveObjectCount(), live);
}

TEST(object_model, aggregated_object_answers_for_its_outer_object) {
    const int32_t live = GetLiveObjectCount();
    int outer_destroyed = 0, inner_destroyed = 0, delivered = 0;
    auto* outer = new outer_object(&outer_destroyed, &inner_destroyed, &delivered);
    outer->AddRef();
    EXPECT_EQ(GetLiveObjectCount(), live + 2);

    auto* input = query<IVideoInput>(outer, IID_IVideoInput);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->Deliver(nullptr), CORVANE_OK);
    EXPECT_EQ(delivered, 1) << "the inner object serves the interface";
    EXPECT_EQ(input->AddRef(), 3u) << "its count is the outer object's";
    EXPECT_EQ(input->Release(), 2u);

    // The outer count is 2 here. This query, the one inside the comparison and the one for the
    // hint take it to 5, and the five releases at the end take it back to 0.
    auto* outer_identity = query<ITvnUnknown>(outer, IID_ITvnUnknown);
    EXPECT_EQ(query<ITvnUnknown>(input, IID_ITvnUnknown), outer_identity) << "the identity is the outer's";
    auto* hint = query<IVideoInputQuery>(input, IID_IVideoInputQuery);
    uint32_t words[2] = {0, 0};
    EXPECT_EQ(hint->QueryInputHint(words), CORVANE_OK);
    EXPECT_EQ(words[0], 7u) << "the inner's interface reaches the outer's others";

    hint->Release();
    outer_identity->Release();
    outer_identity->Release();
    input->Release();
    EXPECT_EQ(outer_destroyed + inner_destroyed, 0);
    EXPECT_EQ(outer->Release(), 0u);
    EXPECT_EQ(outer_destroyed, 1);
    EXPECT_EQ(inner_destroyed, 1);
    EXPECT_EQ(GetLiveObjectCount(), live);
}

TEST(object_model, aggregatable_object_on_its_own_answers_for_itself) {
    const int32_t live = GetLiveObjectCount();
    int destroyed = 0, delivered = 0;
    auto* inner = new inner_input(nullptr, &destroyed, &delivered);
    EXPECT_EQ(inner->NonDelegatingAddRef(), 1u);

    auto* input = query<IVideoInput>(inner, IID_IVideoInput);
    EXPECT_EQ(input->AddRef(), 3u) << "its interfaces count on the object itself";
    auto* identity = query<ITvnUnknown>(input, IID_ITvnUnknown);
    void* again = nullptr;
    EXPECT_EQ(inner->NonDelegatingQueryInterface(IID_ITvnUnknown, &again), CORVANE_OK);
    EXPECT_EQ(again, identity) << "one identity";
    EXPECT_EQ(query<IVideoInput>(identity, IID_IVideoInput), input);

    // The count is 6: one taken directly, one AddRef and four queries. Four releases through input
    // and one through identity leave the first reference, which the non-delegating release drops.
    for (int i = 0; i < 4; ++i)
        input->Release();
    identity->Release();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(inner->NonDelegatingRelease(), 0u);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(GetLiveObjectCount(), live);
}

TEST(object_model, creation_hands_out_the_only_reference_or_nothing) {
    const int32_t live = GetLiveObjectCount();
    watch w;
    const auto fail = [](plain_input&) { return false; };

    EXPECT_EQ(CreateTvnObject<plain_input>(IID_IVideoInput, nullptr, TvnNoInit{}, &w), CORVANE_E_INVALIDARG);
    EXPECT_EQ(GetLiveObjectCount(), live) << "nothing was made for a null out";

    void* out = &w;
    EXPECT_EQ(CreateTvnObject<plain_input>(IID_IVideoInput, &out, fail, &w), CORVANE_E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(w.destroyed, 1) << "a failed initialisation drops the object";

    EXPECT_EQ(CreateTvnObject<plain_input>(IID_IContainer, &out, TvnNoInit{}, &w), CORVANE_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(w.destroyed, 2);

    ASSERT_EQ(CreateTvnObject<plain_input>(IID_IVideoInput, &out, TvnNoInit{}, &w), CORVANE_OK);
    {
        // Takes over the creation's reference without adding one; with an extra one the object
        // would outlive this block and the count of 3 below would fail. A failed Query leaves its
        // holder empty.
        CTvnPtr<IVideoInput> held(static_cast<IVideoInput*>(out));
        CTvnPtr<ITvnUnknown> identity;
        EXPECT_EQ(identity.Query(held.get(), IID_ITvnUnknown), CORVANE_OK);
        CTvnPtr<IVideoInputQuery> none;
        EXPECT_EQ(none.Query(held.get(), IID_IVideoInputQuery), CORVANE_E_NOINTERFACE);
        EXPECT_FALSE(none);
        EXPECT_EQ(w.destroyed, 2);
    }
    EXPECT_EQ(w.destroyed, 3) << "the holders gave back the only references";
    EXPECT_EQ(GetLiveObjectCount(), live);
}

}  // namespace
