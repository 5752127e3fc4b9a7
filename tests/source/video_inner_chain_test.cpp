// The pins a node embeds: the inner input that forwards to its owner and the inner chain
// that runs frames through other nodes into the owner's output.
#include "source/video_inner_chain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "source/pin_chain.h"
#include "tests/source/test_nodes.h"

namespace Corvane {
namespace video_inner_chain_test {

using miravon::test::make_frame;
using miravon::test::test_node;

// A test node as the object the chain helpers take.
ITvnUnknown* unknown(test_node* node) {
    return static_cast<IVideoInput*>(node);
}

// An owner whose callbacks count what reaches them.
struct counting_owner final : CVideoInnerInput::CCallback {
    std::atomic<int> refs{0}, releases{0};
    IContainer* last = nullptr;
    int32_t answer = CORVANE_OK;
    uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
    uint32_t Release() override { return static_cast<uint32_t>(100 + ++releases); }
    int32_t OnInnerDeliver(IContainer* frame) override {
        last = frame;
        return answer;
    }
};

TEST(inner_pins, answer_their_input_and_guard_alone) {
    counting_owner owner;
    CVideoInnerInput inner(&owner);
    CVideoOutput output;
    CVideoInnerChain chain(&output);
    ITvnUnknown* const pins[] = {static_cast<IVideoInput*>(&inner), static_cast<IVideoInput*>(&chain)};
    const struct {
        const TVNGUID* iid;
        bool answered;
    } rows[] = {{&IID_ITvnUnknown, true},    {&IID_IVideoInput, true},          {&IID_IVideoInputGuard, true},
                {&IID_IVideoOutput, false},  {&IID_IVideoBackgroundExtractor, false}, {&IID_IASInput, false}};
    for (ITvnUnknown* pin : pins) {
        for (const auto& row : rows) {
            void* out = reinterpret_cast<void*>(1);
            const int32_t result = pin->QueryInterface(*row.iid, &out);
            EXPECT_EQ(result, row.answered ? CORVANE_OK : CORVANE_E_NOINTERFACE);
            EXPECT_EQ(out != nullptr, row.answered);
            if (out != nullptr) static_cast<ITvnUnknown*>(out)->Release();
        }
        EXPECT_EQ(pin->QueryInterface(IID_IVideoInput, nullptr), CORVANE_E_POINTER);
    }
    // The inner input's count is the owner's; the chain's is none.
    const int before = owner.refs;
    EXPECT_EQ(inner.AddRef(), static_cast<uint32_t>(before + 1));
    EXPECT_GT(inner.Release(), 100u);
    EXPECT_EQ(chain.AddRef(), 1u);
    EXPECT_EQ(chain.Release(), 1u);

    // Frames go to the owner with its answer; the guard starts once.
    const auto frame = make_frame(3);
    owner.answer = CORVANE_E_INVALIDARG;
    EXPECT_EQ(inner.Deliver(frame.get()), CORVANE_E_INVALIDARG);
    EXPECT_EQ(owner.last, frame.get());
    EXPECT_EQ(inner.Start(), CORVANE_OK);
    EXPECT_EQ(inner.Start(), CORVANE_E_ALREADY);
    EXPECT_EQ(inner.Stop(), CORVANE_OK);
    EXPECT_EQ(inner.Start(), CORVANE_OK);
}

// An owner's output feeding a sink, and a chain of two test nodes inside it.
struct chain_rig {
    CVideoOutput ownerOutput;
    CVideoInnerChain chain{&ownerOutput};
    CTvnPtr<test_node> head = test_node::make("head");
    CTvnPtr<test_node> tail = test_node::make("tail");
    CTvnPtr<test_node> sink = test_node::make("sink");
    chain_rig() {
        EXPECT_EQ(ownerOutput.Connect(sink.get()), CORVANE_OK);
        EXPECT_TRUE(VideoPinChain::Connect(unknown(head.get()), unknown(tail.get())));
    }
    // The test nodes' inputs do not pass frames on; the tail sends what it got.
    void forward_tail() {
        for (const auto& r : tail->received()) tail->CVideoOutput::Deliver(r.frame);
    }
};

TEST(inner_chain, runs_frames_from_setup_to_teardown_only) {
    chain_rig rig;
    rig.chain.DeliverToChain(make_frame(1).get());
    EXPECT_TRUE(rig.head->received().empty()) << "nothing before Setup";

    auto no_input = test_node::make();
    struct without_input final : CTvnUnknown {} ;
    auto* bare = new without_input;
    bare->AddRef();
    EXPECT_FALSE(rig.chain.Setup(bare, unknown(rig.tail.get()))) << "a head without a video input";
    bare->Release();
    EXPECT_EQ(rig.tail->starts.load(), 1) << "the tail's own input was connected by the rig only";
    rig.chain.DeliverToChain(make_frame(2).get());
    EXPECT_TRUE(rig.head->received().empty()) << "the chain stays empty";

    ASSERT_TRUE(rig.chain.Setup(unknown(rig.head.get()), unknown(rig.tail.get())));
    const auto frame = make_frame(3);
    rig.chain.DeliverToChain(frame.get());
    ASSERT_EQ(rig.head->received().size(), 1u);
    EXPECT_EQ(rig.head->received()[0].frame, frame.get());
    rig.tail->CVideoOutput::Deliver(frame.get());
    ASSERT_EQ(rig.sink->received().size(), 1u) << "what leaves the tail leaves the owner";
    EXPECT_EQ(rig.sink->received()[0].frame, frame.get());

    // Another tail is refused (the chain's guard is started); the same tail replaces the head.
    auto other = test_node::make("other");
    EXPECT_FALSE(rig.chain.Setup(unknown(rig.head.get()), unknown(other.get())));
    EXPECT_TRUE(rig.chain.Setup(unknown(no_input.get()), unknown(rig.tail.get())));
    rig.chain.DeliverToChain(make_frame(4).get());
    EXPECT_EQ(rig.head->received().size(), 1u);
    EXPECT_EQ(no_input->received().size(), 1u) << "the new head is fed";

    rig.chain.Teardown();
    rig.chain.DeliverToChain(make_frame(5).get());
    EXPECT_EQ(no_input->received().size(), 1u) << "nothing after Teardown";
    IVideoInput* connected = nullptr;
    rig.tail->GetConnected(&connected);
    EXPECT_EQ(connected, nullptr) << "the tail is disconnected";
    EXPECT_TRUE(rig.chain.Setup(unknown(rig.head.get()), unknown(other.get()))) << "after Teardown another tail is taken";
}

TEST(inner_chain, teardown_waits_for_a_frame_running_through_it) {
    chain_rig rig;
    ASSERT_TRUE(rig.chain.Setup(unknown(rig.head.get()), unknown(rig.tail.get())));
    rig.head->hold();
    std::thread feeder([&] { rig.chain.DeliverToChain(make_frame(7).get()); });
    ASSERT_TRUE(rig.head->wait_for(1));
    std::atomic<bool> released{false}, released_when_torn{false};
    std::thread closer([&] {
        rig.chain.Teardown();
        released_when_torn = released.load();
    });
    released = true;
    rig.head->release();
    feeder.join();
    closer.join();
    EXPECT_TRUE(released_when_torn.load()) << "Teardown returned while the frame was inside the chain";
}

}  // namespace
}  // namespace Corvane
