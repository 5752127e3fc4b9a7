// Output pins and input guards: one output at a time per guarded input, guards started once
// and stopped on disconnect or destruction, frames forwarded under the pin's lock so that
// none arrives after Disconnect returned, and the queries an output passes downstream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "source/pins.h"

namespace pins_test {

using namespace Corvane;

// A video node: a guarded input that may answer the acceleration query.
class guarded_input final : public CTvnUnknown,
                            public IVideoInput,
                            public IVideoInputGuard,
                            public IVideoAccelInput,
                            public CVideoInputGuard {
public:
    // Atomic because one test delivers from a producer thread while the test's own thread reads
    // the counts.
    std::atomic<int> starts{0}, stops{0}, frames{0};
    std::atomic<bool> closed{false};  // set by the test once Disconnect returned
    std::atomic<int> late_frames{0};
    // The class implements the guard and acceleration interfaces in either case. These flags only
    // decide whether QueryInterface admits to them.
    bool has_guard = true;
    bool answers_accel = false;
    int32_t accel_result = CORVANE_OK;

    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer*) override {
        // Checked on entry and again after the yields: the first check catches a delivery that
        // begins after Disconnect returned, the second one that was still running at that moment.
        if (closed) ++late_frames;
        // Stay a while inside, so that a disconnect that does not wait would overtake us.
        for (int i = 0; i < 20; ++i)
            std::this_thread::yield();
        if (closed) ++late_frames;
        {
            // The count changes under the lock so that a waiter can't test it, miss the
            // notification and then sleep on a frame that has already come.
            std::lock_guard hold(lock_);
            ++frames;
        }
        delivered_.notify_all();
        return CORVANE_E_FAIL;  // not reported upstream
    }
    // Qualified so that the call reaches the guard base and not this override. That base calls
    // back into OnStart and OnStop below, where the counts are kept.
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    // The answer is written even when accel_result is a failure, which lets a test show that the
    // output doesn't pass on the mode of a failed query.
    int32_t QueryAccelSupport(uint32_t* mode, uint32_t device[2]) override {
        *mode = 3;
        device[0] = 0xD0;
        device[1] = 0xD1;
        return accel_result;
    }

    // Returns at once if the frames are already in, and false after ten seconds, so a broken
    // delivery fails the test instead of blocking it.
    bool wait_for_frames(int n) {
        std::unique_lock hold(lock_);
        return delivered_.wait_for(hold, std::chrono::seconds(10), [&] { return frames >= n; });
    }

private:
    int32_t OnStart() override {
        ++starts;
        return CORVANE_OK;
    }
    int32_t OnStop() override {
        ++stops;
        return CORVANE_OK;
    }
    std::mutex lock_;
    std::condition_variable delivered_;
};

// The flags are read at every query, so a test can change what the input offers while it stays
// connected.
int32_t guarded_input::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard) && has_guard)
        return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoAccelInput) && answers_accel)
        return CopyOut(static_cast<IVideoAccelInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

CTvnPtr<guarded_input> NewInput() {
    CTvnPtr<guarded_input> input(new guarded_input);
    input->AddRef();
    return input;
}

TEST(output_pin, starts_a_guard_once_and_refuses_a_second_output) {
    const CTvnPtr<guarded_input> input = NewInput();
    CVideoOutput first, second;
    EXPECT_EQ(first.Connect(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(first.Connect(input.get()), CORVANE_OK);
    // CORVANE_FALSE tells the caller that the link was already there, as opposed to the error
    // given for a different input or a busy guard.
    EXPECT_EQ(first.Connect(input.get()), CORVANE_FALSE);
    EXPECT_EQ(input->starts, 1) << "connecting the same input again leaves its guard alone";

    EXPECT_EQ(second.Connect(input.get()), CORVANE_E_ALREADY);
    // The non-null start value makes the null below evidence that GetConnected wrote its result.
    IVideoInput* connected = reinterpret_cast<IVideoInput*>(1);
    EXPECT_EQ(second.GetConnected(&connected), CORVANE_OK);
    EXPECT_EQ(connected, nullptr) << "the refused output stays unconnected";

    const CTvnPtr<guarded_input> other = NewInput();
    EXPECT_EQ(first.Connect(other.get()), CORVANE_E_ALREADY) << "one input per output";
    EXPECT_EQ(other->starts, 0);

    EXPECT_EQ(first.Disconnect(), CORVANE_OK);
    EXPECT_EQ(input->stops, 1);
    // Disconnecting twice is allowed, but the guard must not be stopped a second time, so the stop
    // count stays at 1.
    EXPECT_EQ(first.Disconnect(), CORVANE_OK) << "nothing connected";
    EXPECT_EQ(input->stops, 1);
    EXPECT_EQ(second.Connect(input.get()), CORVANE_OK) << "stopped, the input takes a new output";
    EXPECT_EQ(second.GetConnected(&connected), CORVANE_OK);
    EXPECT_EQ(connected, static_cast<IVideoInput*>(input.get()));
    // GetConnected returned a counted reference, which the caller has to give back.
    connected->Release();
}

TEST(output_pin, destruction_stops_the_guard_and_lets_the_input_go) {
    const CTvnPtr<guarded_input> input = NewInput();
    {
        // The inner scope ends the output's life without a call to Disconnect, so the stop counted
        // after it can only come from the destructor.
        CVideoOutput output;
        ASSERT_EQ(output.Connect(input.get()), CORVANE_OK);
        output.Deliver(nullptr);
        EXPECT_EQ(input->frames, 1) << "delivered on the caller's thread, result ignored";
    }
    EXPECT_EQ(input->stops, 1);
    // A new output being accepted shows that the guard was really released, not just that a stop
    // was counted.
    CVideoOutput next;
    EXPECT_EQ(next.Connect(input.get()), CORVANE_OK);
    next.Disconnect();

    CVideoOutput unconnected;
    unconnected.Deliver(nullptr);  // nothing to reach
    EXPECT_EQ(input->frames, 1);
}

TEST(output_pin, inputs_without_a_guard_connect_freely) {
    const CTvnPtr<guarded_input> input = NewInput();
    // Must be set before connecting, as it is the guard that turns a second output away. Without
    // one, both outputs may feed the same input at once.
    input->has_guard = false;
    CVideoOutput a, b;
    EXPECT_EQ(a.Connect(input.get()), CORVANE_OK);
    EXPECT_EQ(b.Connect(input.get()), CORVANE_OK);
    EXPECT_EQ(input->starts, 0);
}

TEST(output_pin, acceleration_support_comes_from_the_connected_input) {
    CVideoOutput output;
    // 99 is none of the expected answers, so a mode left unwritten would show.
    uint32_t mode = 99, device[2] = {0, 0};
    output.QueryAccelSupport(&mode, device);
    EXPECT_EQ(mode, 1u) << "unconnected: any frame";

    const CTvnPtr<guarded_input> input = NewInput();
    ASSERT_EQ(output.Connect(input.get()), CORVANE_OK);
    output.QueryAccelSupport(&mode, device);
    EXPECT_EQ(mode, 0u) << "an input without the query takes no GPU frames";

    // Changed after Connect, so the output has to ask the input at each query and not keep an
    // answer from the time it was connected.
    input->answers_accel = true;
    output.QueryAccelSupport(&mode, device);
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(device[1], 0xD1u);
    // The input still writes mode 3 here, so the 0 below must be put there by the output on seeing
    // the failure.
    input->accel_result = CORVANE_E_FAIL;
    output.QueryAccelSupport(&mode, device);
    EXPECT_EQ(mode, 0u) << "a failing answer refuses";
}

// Producer and control threads: frames arrive on the producer's thread while the control
// thread disconnects; once Disconnect returned, no delivery may still be running or begin.
TEST(output_pin, no_frame_reaches_an_input_after_disconnect_returned) {
    CVideoOutput output;
    std::atomic<bool> stop{false};
    // The producer runs through all the rounds, so it also delivers while the output is between
    // two inputs and has nothing connected.
    std::thread producer([&] {
        while (!stop) {
            output.Deliver(nullptr);
            std::this_thread::yield();  // let the control thread at the lock
        }
    });
    // Keeps every input alive to the end, so that a late frame would be counted on a live object
    // instead of touching freed memory.
    std::vector<CTvnPtr<guarded_input>> inputs;
    for (int round = 0; round < 200; ++round) {
        inputs.push_back(NewInput());
        guarded_input* input = inputs.back().get();
        // Waiting for a frame makes sure the producer is active on this input. Otherwise
        // Disconnect could come before any delivery and the round would prove nothing.
        if (output.Connect(input) != CORVANE_OK || !input->wait_for_frames(1)) {
            ADD_FAILURE() << "round " << round << " got no frame";
            // Leaves the loop and not the function: returning here would destroy a thread that
            // hasn't been joined, which ends the whole program.
            break;
        }
        output.Disconnect();
        // Set only after Disconnect returned, since a delivery that finishes while Disconnect
        // waits for it is not late.
        input->closed = true;
    }
    stop = true;
    producer.join();
    // Counted once every delivery has surely ended.
    int late = 0;
    for (const auto& input : inputs)
        late += input->late_frames;
    EXPECT_EQ(late, 0);
}

// The screen-share family: the cursor and the picture reach their own slots; the input's
// hint passes upstream, or "no hint" when it has none.
class share_input final : public CTvnUnknown, public IASInput, public IASInputQuery {
public:
    // Plain integers are enough, as this input is only called on the test's own thread.
    int cursors = 0, pictures = 0;
    bool answers_query = true;
    TVN_DECLARE_UNKNOWN
    int32_t DeliverCursor(IContainer*) override { return ++cursors, CORVANE_OK; }
    int32_t Deliver(IContainer*) override { return ++pictures, CORVANE_OK; }
    int32_t QueryInputHint(uint32_t hint[2]) override {
        hint[0] = 1280;
        hint[1] = 720;
        return CORVANE_OK;
    }
};

int32_t share_input::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputQuery) && answers_query)
        return CopyOut(static_cast<IASInputQuery*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

TEST(output_pin, screen_share_output_passes_cursor_picture_and_hint) {
    CTvnPtr<share_input> input(new share_input);
    input->AddRef();
    CASOutput output;
    uint32_t hint[2] = {0, 0};
    // With no input connected the output must still fill in the hint, replacing the zeros with the
    // "no hint" value.
    output.QueryInputHint(hint);
    EXPECT_EQ(hint[0], 0xFFFFFFFFu);
    ASSERT_EQ(output.Connect(input.get()), CORVANE_OK);
    output.DeliverCursor(nullptr);
    output.Deliver(nullptr);
    output.Deliver(nullptr);
    EXPECT_EQ(input->cursors, 1);
    EXPECT_EQ(input->pictures, 2);
    output.QueryInputHint(hint);
    EXPECT_EQ(hint[0], 1280u);
    EXPECT_EQ(hint[1], 720u);
    // Withdrawn while connected: the 1280 by 720 from the last query must not linger in the
    // caller's array.
    input->answers_query = false;
    output.QueryInputHint(hint);
    EXPECT_EQ(hint[1], 0xFFFFFFFFu);
}

}  // namespace
