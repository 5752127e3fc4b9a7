// The video tee fans frames out in connection order and answers the hint and acceleration
// queries for all its inputs; the deliver adaptor hands only the newest frame to a slow
// consumer and carries the repeat and region-jump news of the frames it dropped.
#include <gtest/gtest.h>

#include <thread>

#include "source/video_deliver_adaptor.h"
#include "source/video_tee.h"
#include "tests/source/test_nodes.h"

namespace video_tee_test {

using namespace Corvane;
using miravon::test::make_frame;
using miravon::test::query;
using miravon::test::test_node;

// The reference from CreateVideoTee is taken over by `hold` and let go on return; the queried
// pointers then keep the tee alive. A caller that asks for `input` holds two references to one
// object, and the tee ends only when both are gone.
CTvnPtr<IVideoTeeOutput> NewTee(CTvnPtr<IVideoInput>* input = nullptr) {
    ITvnUnknown* tee = nullptr;
    EXPECT_EQ(CreateVideoTee(&tee), CORVANE_OK);
    const CTvnPtr<ITvnUnknown> hold(tee);
    if (input != nullptr) *input = query<IVideoInput>(tee, IID_IVideoInput);
    return query<IVideoTeeOutput>(tee, IID_IVideoTeeOutput);
}

TEST(video_tee, connects_each_input_once_and_lists_them_in_order) {
    const auto tee = NewTee();
    const auto a = test_node::make(), b = test_node::make(), refusing = test_node::make();
    // Connecting starts the input's guard, so this node makes the connection fail at that step.
    refusing->start_result = CORVANE_E_ALREADY;

    EXPECT_EQ(tee->Connect(nullptr), CORVANE_OK);
    EXPECT_EQ(tee->Connect(a.get()), CORVANE_OK);
    EXPECT_EQ(tee->Connect(a.get()), CORVANE_FALSE);
    EXPECT_EQ(a->starts, 1) << "the guard is started once";
    EXPECT_EQ(tee->Connect(refusing.get()), CORVANE_E_ALREADY) << "the guard's refusal is the answer";
    EXPECT_EQ(tee->IsConnected(refusing.get()), CORVANE_FALSE);
    EXPECT_EQ(tee->Connect(b.get()), CORVANE_OK);

    // Finding b at index 1 shows that neither the null input, the repeated one nor the refusing
    // one took a place in the list.
    IVideoInput* got = nullptr;
    EXPECT_EQ(tee->GetConnected(1, &got), CORVANE_OK);
    EXPECT_EQ(got, static_cast<IVideoInput*>(b.get()));
    // GetConnected hands out a reference of its own, which the caller has to release.
    got->Release();
    got = nullptr;
    EXPECT_EQ(tee->GetConnected(2, &got), CORVANE_FALSE) << "past the last input";
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(tee->GetConnected(0, nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(tee->IsConnected(nullptr), CORVANE_E_INVALIDARG);

    EXPECT_EQ(tee->Disconnect(a.get()), CORVANE_OK);
    EXPECT_EQ(a->stops, 1);
    // Disconnecting an input that is not in the list succeeds without touching its guard, so stops
    // remains 1.
    EXPECT_EQ(tee->Disconnect(a.get()), CORVANE_OK) << "not connected any more";
    EXPECT_EQ(a->stops, 1);
    EXPECT_EQ(tee->GetConnected(0, &got), CORVANE_OK);
    EXPECT_EQ(got, static_cast<IVideoInput*>(b.get())) << "b moved up to the front";
    got->Release();
}

TEST(video_tee, hands_the_same_frame_to_every_input_in_connection_order) {
    std::vector<std::string> log;
    // Both nodes write their names to one log, which is what makes the order between them visible.
    const auto first = test_node::make("first", &log), second = test_node::make("second", &log);
    CTvnPtr<IVideoInput> input;
    {
        const auto tee = NewTee(&input);
        ASSERT_EQ(tee->Connect(first.get()), CORVANE_OK);
        ASSERT_EQ(tee->Connect(second.get()), CORVANE_OK);
        const auto frame = make_frame(7);
        EXPECT_EQ(input->Deliver(frame.get()), CORVANE_OK) << "the inputs' failures are not reported";
        EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
        EXPECT_EQ(second->received().at(0).frame, frame.get()) << "passed on, not copied";
    }
    // The block above dropped the output side, so this was the last reference and the tee ends
    // here.
    input.Reset();
    EXPECT_EQ(first->stops, 1) << "the tee's end stops every input's guard";
    EXPECT_EQ(second->stops, 1);
}

TEST(video_tee, hint_is_the_smallest_of_the_inputs_with_zero_as_none) {
    CTvnPtr<IVideoInput> input;
    const auto tee = NewTee(&input);
    const auto query_of = [&] {
        // The array starts at {1, 2}, so the all-ones answer must have been written by the tee and
        // was not left over.
        uint32_t hint[2] = {1, 2};
        query<IVideoInputQuery>(input.get(), IID_IVideoInputQuery)->QueryInputHint(hint);
        return std::make_pair(hint[0], hint[1]);
    };
    const auto silent = test_node::make();
    ASSERT_EQ(tee->Connect(silent.get()), CORVANE_OK);
    EXPECT_EQ(query_of(), std::make_pair(0xFFFFFFFFu, 0xFFFFFFFFu)) << "no input answers";

    const auto a = test_node::make(), b = test_node::make();
    // Each component is taken by itself: the smaller of 640 and 1280 is 640, while 0 sets no limit
    // and leaves 360 to the other input. The silent node is still connected and must not affect
    // the result.
    a->answers_hint = b->answers_hint = true;
    a->hint[0] = 640;
    a->hint[1] = 0;
    b->hint[0] = 1280;
    b->hint[1] = 360;
    ASSERT_EQ(tee->Connect(a.get()), CORVANE_OK);
    ASSERT_EQ(tee->Connect(b.get()), CORVANE_OK);
    EXPECT_EQ(query_of(), std::make_pair(640u, 360u));
}

// Inputs are skipped until one answers; from there on each must answer and succeed. Mode 1 accepts
// any frame and gives way to a particular kind, two kinds must match in both mode and device, and
// any conflict, failure or mode 0 turns the whole answer into 0.
TEST(video_tee, inputs_from_the_first_answering_one_must_agree_on_gpu_frames) {
    struct answer {
        bool answers;
        int32_t result;
        uint32_t mode, device;
    };
    struct accel_case {
        const char* name;
        std::vector<answer> inputs;
        uint32_t mode, device;  // the tee's answer (device checked when mode is not 0 or 1)
    };
    const answer none{false, 0, 0, 0};
    const accel_case cases[] = {
        {"no inputs: any frame", {}, 1, 0},
        {"none answers: the caller's values stay", {none}, 9, 9},
        {"any, then a kind", {{true, 0, 1, 0}, {true, 0, 3, 0xD}}, 3, 0xD},
        {"a kind, then any", {{true, 0, 3, 0xD}, {true, 0, 1, 0}}, 3, 0xD},
        {"same kind on two devices", {{true, 0, 3, 0xD1}, {true, 0, 3, 0xD2}}, 0, 0},
        {"two kinds", {{true, 0, 3, 0xD}, {true, 0, 4, 0xD}}, 0, 0},
        {"inputs before the first answering one are not asked", {none, {true, 0, 3, 0xD}}, 3, 0xD},
        {"a later input that does not answer", {{true, 0, 3, 0xD}, none}, 0, 0},
        {"a failing answer", {{true, CORVANE_E_FAIL, 3, 0xD}}, 0, 0},
        {"a later failing answer", {{true, 0, 1, 0}, {true, CORVANE_E_FAIL, 3, 0xD}}, 0, 0},
        {"the first refuses GPU frames", {{true, 0, 0, 0}, {true, 0, 3, 0xD}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTvnPtr<IVideoInput> input;
        const auto tee = NewTee(&input);
        // The nodes live in a vector so that they stay reachable for the tee during the query.
        std::vector<CTvnPtr<test_node>> nodes;
        for (const answer& a : c.inputs) {
            nodes.push_back(test_node::make());
            nodes.back()->answers_accel = a.answers;
            nodes.back()->accel_result = a.result;
            nodes.back()->accel_mode = a.mode;
            nodes.back()->accel_device[1] = a.device;
            ASSERT_EQ(tee->Connect(nodes.back().get()), CORVANE_OK);
        }
        // No input uses 9, so a 9 afterwards means that the tee left the caller's value alone, as
        // the case where none answers expects.
        uint32_t mode = 9, device[2] = {9, 9};
        EXPECT_EQ(query<IVideoAccelInput>(input.get(), IID_IVideoAccelInput)->QueryAccelSupport(&mode, device),
                  CORVANE_OK);
        EXPECT_EQ(mode, c.mode);
        // Modes 0 and 1 name no particular device, so the device is compared only for the others.
        // Only element 1 is set by the inputs and checked here.
        if (c.mode > 1) {
            EXPECT_EQ(device[1], c.device);
        }
    }
}

// The adaptor's thread is held inside the consumer by the first frame while three more
// arrive; only the last of them goes on, changed by what the dropped ones carried.
TEST(video_deliver_adaptor, a_busy_consumer_gets_only_the_newest_frame_with_the_news_it_missed) {
    ITvnUnknown* made = nullptr;
    ASSERT_EQ(CreateVideoDeliverAdaptor(&made), CORVANE_OK);
    CTvnPtr<ITvnUnknown> adaptor(made);
    const auto input = query<IVideoInput>(adaptor.get(), IID_IVideoInput);
    const auto consumer = test_node::make();
    ASSERT_EQ(query<IVideoOutput>(adaptor.get(), IID_IVideoOutput)->Connect(consumer.get()), CORVANE_OK);
    EXPECT_EQ(input->Deliver(nullptr), CORVANE_E_INVALIDARG);

    // The hold has to be in place before the first delivery, or the consumer could finish frame 1
    // and take frame 2 before the others arrive.
    consumer->hold();
    const auto f1 = make_frame(1), f2 = make_frame(2), f3 = make_frame(3, false, true), f4 = make_frame(4, true);
    ASSERT_EQ(input->Deliver(f1.get()), CORVANE_OK);
    // Waiting until frame 1 is inside the consumer matters: while it was still pending, frame 2
    // could replace it and the drops would be different.
    ASSERT_TRUE(consumer->wait_for(1));
    for (const auto* f : {&f2, &f3, &f4})
        EXPECT_EQ(input->Deliver(f->get()), CORVANE_OK) << "returns while the consumer is busy";
    consumer->release();
    ASSERT_TRUE(consumer->wait_for(2));

    // Frame 5 is sent only after frame 4 has arrived, so nothing is dropped between them. Its
    // marks must come through unchanged, which shows that the carried news was cleared once
    // delivered.
    const auto f5 = make_frame(5, true);
    ASSERT_EQ(input->Deliver(f5.get()), CORVANE_OK);
    ASSERT_TRUE(consumer->wait_for(3));

    const auto got = consumer->received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].frame, f1.get()) << "nothing dropped: the frame itself";
    EXPECT_EQ(got[1].id, 4u) << "frames 2 and 3 were dropped";
    EXPECT_NE(got[1].frame, f4.get()) << "a copy carries the changed marks";
    // Frame 4 came in marked as a repeat, but of content the consumer never got. Left on, the mark
    // would let it skip a picture it has not seen.
    EXPECT_FALSE(got[1].repeated) << "frame 2 brought new content";
    EXPECT_TRUE(got[1].region_jump) << "frame 3 marked a region jump";
    EXPECT_EQ(got[2].frame, f5.get()) << "the news was passed on once";
    EXPECT_TRUE(got[2].repeated);
    EXPECT_FALSE(got[2].region_jump);
}

TEST(video_deliver_adaptor, its_end_lets_the_pending_frame_go_and_stops_the_consumer) {
    ITvnUnknown* made = nullptr;
    ASSERT_EQ(CreateVideoDeliverAdaptor(&made), CORVANE_OK);
    CTvnPtr<ITvnUnknown> adaptor(made);
    const auto consumer = test_node::make();
    ASSERT_EQ(query<IVideoOutput>(adaptor.get(), IID_IVideoOutput)->Connect(consumer.get()), CORVANE_OK);
    auto input = query<IVideoInput>(adaptor.get(), IID_IVideoInput);
    consumer->hold();
    const auto busy = make_frame(1), pending = make_frame(2);
    ASSERT_EQ(input->Deliver(busy.get()), CORVANE_OK);
    // From here frame 1 is being delivered, so the next frame can only wait in the adaptor.
    ASSERT_TRUE(consumer->wait_for(1));
    ASSERT_EQ(input->Deliver(pending.get()), CORVANE_OK);
    // With this reference gone, `adaptor` holds the last one and resetting it really ends the
    // object.
    input.Reset();

    // The end waits for the delivery in progress.
    std::thread end([&] { adaptor.Reset(); });
    // The reset runs on a thread of its own because it cannot return while the consumer is held;
    // done here, it would block the very thread that has to release the consumer.
    consumer->release();
    end.join();
    // AddRef returns the new count: one for `pending` itself and one just added. A third would
    // mean that the adaptor still held the frame.
    EXPECT_EQ(pending->AddRef(), 2u) << "only the test holds the pending frame now";
    pending->Release();
    EXPECT_EQ(consumer->stops, 1) << "the output let the consumer go";
}

}  // namespace
