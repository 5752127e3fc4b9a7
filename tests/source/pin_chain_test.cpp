// Nodes joined by their pins: connect, test and disconnect against a single-sink output or
// a tee, insert a node after another and take nodes out of a chain.
#include <gtest/gtest.h>

#include <vector>

#include "source/pin_chain.h"
#include "source/video_tee.h"
#include "tests/source/test_nodes.h"

namespace pin_chain_test {

using namespace Corvane;
using miravon::test::test_node;

// The object's identity, for comparing nodes reached through different interfaces.
ITvnUnknown* Id(ITvnUnknown* object) {
    // The reference the query adds is dropped before returning, so the result is only for
    // comparing and is valid just as long as someone else holds the object. A null object or a
    // failed query gives null.
    void* identity = nullptr;
    if (object == nullptr || object->QueryInterface(IID_ITvnUnknown, &identity) != CORVANE_OK) return nullptr;
    static_cast<ITvnUnknown*>(identity)->Release();
    return static_cast<ITvnUnknown*>(identity);
}
ITvnUnknown* Id(const CTvnPtr<test_node>& node) {
    return Id(static_cast<IVideoInput*>(node.get()));
}
ITvnUnknown* Unk(const CTvnPtr<test_node>& node) {
    return static_cast<IVideoInput*>(node.get());
}

// The nodes from `head` along single-sink outputs, head first.
std::vector<ITvnUnknown*> Chain(ITvnUnknown* head) {
    // The head goes in before the first step, so a node that feeds nothing still gives a list of
    // one.
    std::vector<ITvnUnknown*> nodes{Id(head)};
    ITvnUnknown* next = nullptr;
    // The size limit ends the walk if nodes were ever joined in a ring: the list then stops at ten
    // entries and the comparison fails instead of the test hanging.
    for (ITvnUnknown* at = head; VideoPinChain::GetDownstream(at, &next) && nodes.size() < 10;) {
        // GetDownstream hands out a counted reference. It can be given back before `next` is used
        // again, because the fixture's own pointers keep the nodes alive.
        next->Release();
        nodes.push_back(Id(next));
        at = next;
    }
    return nodes;
}

CTvnPtr<ITvnUnknown> NewTee() {
    ITvnUnknown* tee = nullptr;
    // This is EXPECT and not ASSERT because a gtest ASSERT returns without a value, which a
    // function with a result can't do.
    EXPECT_EQ(CreateVideoTee(&tee), CORVANE_OK);
    return CTvnPtr<ITvnUnknown>(tee);
}

// gtest builds a new fixture for each test, so links and start or stop counts don't carry over
// from one test to the next.
class pin_chain : public testing::Test {
protected:
    CTvnPtr<test_node> n1 = test_node::make(), n2 = test_node::make(), n3 = test_node::make(),
                       x = test_node::make();
    // Runs after a failed ASSERT as well, so links left by a test that ended early are undone
    // while the four pointers still hold the nodes.
    void TearDown() override {
        for (auto* n : {&n1, &n2, &n3, &x})
            (*n)->Disconnect();
    }
};

TEST_F(pin_chain, connects_to_a_single_output_or_a_tee_and_tests_the_connection) {
    EXPECT_TRUE(VideoPinChain::Connect(Unk(n1), Unk(n2)));
    EXPECT_TRUE(VideoPinChain::IsConnected(Unk(n1), Unk(n2)));
    EXPECT_FALSE(VideoPinChain::IsConnected(Unk(n1), Unk(n3)));
    EXPECT_FALSE(VideoPinChain::IsOutputFree(Unk(n1)));
    // A refused disconnect must leave the existing link alone, which the next line checks. The
    // single stop counted below therefore comes from the matching Disconnect.
    EXPECT_FALSE(VideoPinChain::Disconnect(Unk(n1), Unk(n3))) << "not the connected one";
    EXPECT_TRUE(VideoPinChain::IsConnected(Unk(n1), Unk(n2)));
    EXPECT_TRUE(VideoPinChain::Disconnect(Unk(n1), Unk(n2)));
    EXPECT_TRUE(VideoPinChain::IsOutputFree(Unk(n1)));
    EXPECT_EQ(n2->stops, 1);

    // Without an output the node is neither connectable nor free, so a false from IsOutputFree can
    // mean "no such pin" as well as "taken".
    n3->has_output = false;
    EXPECT_FALSE(VideoPinChain::Connect(Unk(n3), Unk(n1))) << "no video output";
    EXPECT_FALSE(VideoPinChain::IsOutputFree(Unk(n3)));
    EXPECT_FALSE(VideoPinChain::DisconnectAll(Unk(n3)));
    EXPECT_FALSE(ASPinChain::Connect(Unk(n1), Unk(n2))) << "no screen-share pins";
    EXPECT_FALSE(AudioPinChain::Connect(Unk(n1), Unk(n2))) << "no audio pins";

    const auto tee = NewTee();
    // n2 can be fed again because its earlier link was undone above. n3 still has no output, but
    // only its input matters here.
    for (const auto* n : {&n1, &n2, &n3})
        EXPECT_TRUE(VideoPinChain::Connect(tee.get(), Unk(*n)));
    EXPECT_TRUE(VideoPinChain::IsConnected(tee.get(), Unk(n2)));
    EXPECT_TRUE(VideoPinChain::IsOutputFree(tee.get())) << "a tee is always free";
    EXPECT_TRUE(VideoPinChain::Disconnect(tee.get(), Unk(n2)));
    EXPECT_FALSE(VideoPinChain::IsConnected(tee.get(), Unk(n2)));
    // n2 has already gone, so this call has n1 and n3 left to stop, and each must count exactly
    // one stop.
    EXPECT_TRUE(VideoPinChain::DisconnectAll(tee.get()));
    CTvnPtr<IVideoTeeOutput> output;
    ASSERT_EQ(output.Query(tee.get(), IID_IVideoTeeOutput), CORVANE_OK);
    IVideoInput* left = nullptr;
    EXPECT_EQ(output->GetConnected(0, &left), CORVANE_FALSE) << "the tee feeds nothing";
    EXPECT_EQ(n1->stops, 1);
    EXPECT_EQ(n3->stops, 1);
}

TEST_F(pin_chain, inserting_after_a_node_puts_the_new_node_in_between) {
    EXPECT_TRUE(VideoPinChain::InsertAfter(Unk(n1), Unk(x)));
    EXPECT_EQ(Chain(Unk(n1)), (std::vector{Id(n1), Id(x)})) << "n1 fed nothing";

    // Frees n1's output from x, since a single-sink output has to be free before it can be
    // connected to n2.
    ASSERT_TRUE(VideoPinChain::DisconnectAll(Unk(n1)));
    ASSERT_TRUE(VideoPinChain::Connect(Unk(n1), Unk(n2)));
    ASSERT_TRUE(VideoPinChain::Connect(Unk(n2), Unk(n3)));
    x->Disconnect();
    EXPECT_TRUE(VideoPinChain::InsertAfter(Unk(n1), Unk(x)));
    EXPECT_EQ(Chain(Unk(n1)), (std::vector{Id(n1), Id(x), Id(n2), Id(n3)}));
    // The difference is checked, not the totals, so the insertion may stop and restart the guard.
    // For example, one start by n1, a stop, then a start by x gives 2 - 1 = 1.
    EXPECT_EQ(n2->starts - n2->stops, 1) << "n2's guard runs once, for x";

    const auto tee = NewTee();
    EXPECT_FALSE(VideoPinChain::InsertAfter(tee.get(), Unk(n3))) << "a tee has no single output";
}

TEST_F(pin_chain, removing_a_node_joins_its_neighbours) {
    ASSERT_TRUE(VideoPinChain::Connect(Unk(n1), Unk(n2)));
    ASSERT_TRUE(VideoPinChain::Connect(Unk(n2), Unk(n3)));
    EXPECT_FALSE(VideoPinChain::RemoveFromChain(Unk(n1), Unk(x))) << "x is not on the chain";
    EXPECT_EQ(Chain(Unk(n1)), (std::vector{Id(n1), Id(n2), Id(n3)}));
    EXPECT_TRUE(VideoPinChain::RemoveFromChain(Unk(n1), Unk(n2)));
    EXPECT_EQ(Chain(Unk(n1)), (std::vector{Id(n1), Id(n3)}));
    // The removed node must lose its own link to n3 too. The later part of this test relies on
    // that when it connects n2 to n3 again.
    EXPECT_TRUE(VideoPinChain::IsOutputFree(Unk(n2))) << "the removed node feeds nothing";

    // n3 has no successor, so there is nothing to join and only the link from n1 is cut.
    EXPECT_TRUE(VideoPinChain::RemoveFromChain(Unk(n1), Unk(n3))) << "the last node";
    EXPECT_EQ(Chain(Unk(n1)), (std::vector{Id(n1)}));

    ASSERT_TRUE(VideoPinChain::Connect(Unk(n1), Unk(n2)));
    ASSERT_TRUE(VideoPinChain::Connect(Unk(n2), Unk(n3)));
    EXPECT_TRUE(VideoPinChain::RemoveDownstream(Unk(n1)));
    EXPECT_EQ(Chain(Unk(n1)), (std::vector{Id(n1), Id(n3)}));
    EXPECT_TRUE(VideoPinChain::RemoveDownstream(Unk(n3))) << "nothing downstream";

    // Starts from a non-null value, so that the null found afterwards proves GetDownstream clears
    // its result even when it fails.
    ITvnUnknown* next = reinterpret_cast<ITvnUnknown*>(1);
    EXPECT_FALSE(VideoPinChain::GetDownstream(Unk(n2), &next));
    EXPECT_EQ(next, nullptr);
}

// A screen-share node: an input and a single-sink output of that family.
class share_node final : public CTvnUnknown, public IASInput, public IASOutput, public CASOutput {
public:
    static CTvnPtr<share_node> make() {
        auto* node = new share_node;
        node->AddRef();
        return CTvnPtr<share_node>(node);
    }
    // Each branch casts to the very interface asked for, because the bases sit at different
    // addresses within the object and the caller will use the pointer as that type.
    int32_t QueryInterface(const TVNGUID& iid, void** out) override {
        if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
        if (IsEqualTvnGuid(iid, IID_IASOutput)) return CopyOut(static_cast<IASOutput*>(this), out);
        return CTvnUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }
    int32_t DeliverCursor(IContainer*) override { return CORVANE_OK; }
    int32_t Deliver(IContainer*) override { return CORVANE_OK; }
    // The class name in this call and the next two is essential: an unqualified call would pick
    // this override again and recurse without end.
    int32_t Connect(IASInput* sink) override { return CASOutput::Connect(sink); }
    int32_t Disconnect() override { return CASOutput::Disconnect(); }
    int32_t GetConnected(IASInput** out) override { return CASOutput::GetConnected(out); }
    ITvnUnknown* unk() { return static_cast<IASInput*>(this); }
};

TEST(pin_chain_share, the_screen_share_family_inserts_and_removes_between_nodes) {
    const auto a = share_node::make(), b = share_node::make(), x = share_node::make();
    ASSERT_TRUE(ASPinChain::Connect(a->unk(), b->unk()));
    // The arguments run downstream node, upstream node, then the node to insert. The pair must
    // already be linked, and here a feeds b, not x.
    EXPECT_FALSE(InsertASBetween(x->unk(), a->unk(), x->unk())) << "a does not feed x";
    EXPECT_TRUE(InsertASBetween(b->unk(), a->unk(), x->unk()));
    EXPECT_TRUE(ASPinChain::IsConnected(a->unk(), x->unk()));
    EXPECT_TRUE(ASPinChain::IsConnected(x->unk(), b->unk()));
    EXPECT_TRUE(RemoveASBetween(b->unk(), a->unk(), x->unk()));
    EXPECT_TRUE(ASPinChain::IsConnected(a->unk(), b->unk()));
    EXPECT_TRUE(ASPinChain::IsOutputFree(x->unk()));
    // Drops the last link, so no node still holds another when the local pointers go.
    EXPECT_TRUE(ASPinChain::DisconnectAll(a->unk()));
}

}  // namespace
