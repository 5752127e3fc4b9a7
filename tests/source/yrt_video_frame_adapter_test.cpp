// The frame adapter: copies of the producer's frames go out from the adapter's thread, in
// order and at once, each stamped with the clock; after 80 ms without a new frame the last
// one goes out again, marked as repeated. Clock and timers are test doubles, so every period
// is a timer the test fires.
#include <gtest/gtest.h>

#include "source/content.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/yrt_video_frame_adapter.h"
#include "tests/source/fake_services.h"
#include "tests/source/test_nodes.h"

namespace yrt_video_frame_adapter_test {

using namespace Corvane;
using miravon::test::fake_clock;
using miravon::test::fake_schedule;
using miravon::test::test_node;

// The tests push frames into the adapter's IVideoInput and examine what reaches a test_node
// connected to its IVideoOutput. Delivery runs on another thread, so a test first waits, on the
// schedule for the n-th timer added or on the sink for a count of frames, and only then checks. A
// repeat is provoked by moving the clock, firing the newest timer and waiting for the sink again.
// The number stored under this key identifies the source frame after the adapter has restamped its
// copy.
constexpr TVNGUID kProducerKey = {0x3a7b0c11, 0x4d2e, 0x4f60, {9, 8, 7, 6, 5, 4, 3, 2}};

CTvnPtr<IContainer> ProducerFrame(uint32_t id, bool repeated = false) {
    IContainer* made = nullptr;
    EXPECT_TRUE(CreateFrameContainer(&made));
    // The id doubles as the incoming timestamp, so a stamp the adapter failed to replace would
    // show up as 7 instead of 1000.
    SetVideoFrameTimestamp(made, id);
    made->SetUInt32(kProducerKey, id);
    if (repeated) made->SetBool(VFKEY_REPEATED, 1);
    return CTvnPtr<IContainer>(made);
}

class frame_adapter : public testing::Test {
protected:
    void SetUp() override {
        ITvnUnknown* made = nullptr;
        ASSERT_EQ(CreateYrtVideoFrameAdapter(clock_.get(), schedule_.get(), &made), CORVANE_OK);
        adapter_ = CTvnPtr<ITvnUnknown>(made);
        ASSERT_EQ(input_.Query(made, IID_IVideoInput), CORVANE_OK);
        CTvnPtr<IVideoOutput> output;
        ASSERT_EQ(output.Query(made, IID_IVideoOutput), CORVANE_OK);
        // Set before Connect so that kept() holds every delivered container; ProducerId and the
        // lock checks read from it.
        sink_->keep_frames = true;
        ASSERT_EQ(output->Connect(sink_.get()), CORVANE_OK);
    }
    void TearDown() override {
        // input_ is a second reference to the same object, so it goes first and leaves adapter_ as
        // the fixture's last one.
        input_.Reset();
        adapter_.Reset();  // joins the thread
    }
    // The producer key of the n-th delivered frame (0 the first).
    uint32_t ProducerId(size_t n) {
        uint32_t id = 0;
        sink_->kept().at(n)->GetUInt32(kProducerKey, &id);
        return id;
    }

    CTvnPtr<fake_clock> clock_ = fake_clock::make(1000);
    CTvnPtr<fake_schedule> schedule_ = fake_schedule::make();
    CTvnPtr<test_node> sink_ = test_node::make();
    CTvnPtr<ITvnUnknown> adapter_;
    CTvnPtr<IVideoInput> input_;
};

TEST_F(frame_adapter, repeats_the_last_frame_every_period_after_the_first_and_nothing_before) {
    // The first timer is added without any frame having been delivered.
    ASSERT_EQ(schedule_->wait_added(1).due, 80u);
    schedule_->fire(1);
    // Timer 2 appears once the adapter has dealt with the empty period, so the emptiness check
    // below does not run too early.
    ASSERT_EQ(schedule_->wait_added(2).due, 80u) << "a period without a frame";
    EXPECT_TRUE(sink_->received().empty()) << "nothing before the first frame";

    const auto produced = ProducerFrame(7);
    ASSERT_EQ(input_->Deliver(produced.get()), CORVANE_OK);
    ASSERT_TRUE(sink_->wait_for(1));
    produced->SetUInt32(VFKEY_FORMAT, 3);  // the producer goes on using its own frame
    // The delivered frame leads to a new timer, so the test fires number 3 and leaves number 2
    // unfired.
    ASSERT_EQ(schedule_->wait_added(3).due, 80u);
    // The clock moves before the timer fires, because the adapter reads it when it stamps the
    // repeat: 1000 + 80 = 1080.
    clock_->now = 1080;
    schedule_->fire(3);
    ASSERT_TRUE(sink_->wait_for(2));
    ASSERT_EQ(schedule_->wait_added(4).due, 80u);
    clock_->now = 1160;
    schedule_->fire(4);
    ASSERT_TRUE(sink_->wait_for(3));

    const auto got = sink_->received();
    const struct {
        uint32_t timestamp;
        bool repeated;
    } expected[] = {{1000, false}, {1080, true}, {1160, true}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].id, expected[i].timestamp);
        EXPECT_EQ(got[i].repeated, expected[i].repeated);
        EXPECT_EQ(ProducerId(i), 7u);
        EXPECT_NE(got[i].frame, produced.get()) << "a container of its own";
        // A write to a delivered container must be refused, so no receiver can alter what another
        // one sees.
        EXPECT_FALSE(sink_->kept()[i]->SetUInt32(kProducerKey, 1) == CORVANE_OK) << "delivered locked";
        uint32_t format = 0;
        EXPECT_NE(sink_->kept()[i]->GetUInt32(VFKEY_FORMAT, &format), CORVANE_OK)
            << "the producer's later change stays with its frame";
    }
    // Each repeat is a new container as well, not the previous one sent again with a new stamp.
    EXPECT_NE(got[1].frame, got[2].frame);
    EXPECT_EQ(input_->Deliver(nullptr), CORVANE_E_INVALIDARG);
}

TEST_F(frame_adapter, a_burst_goes_out_in_order_without_waiting_for_a_timer) {
    ASSERT_EQ(schedule_->wait_added(1).due, 80u);
    // The first frame arrives already marked as repeated, to show that the adapter's copy
    // preserves the mark.
    const auto first = ProducerFrame(1, true), second = ProducerFrame(2), third = ProducerFrame(3);
    for (const auto& frame : {first, second, third})
        ASSERT_EQ(input_->Deliver(frame.get()), CORVANE_OK);
    ASSERT_TRUE(sink_->wait_for(3)) << "no timer was fired";
    const auto got = sink_->received();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ProducerId(i), i + 1);
        EXPECT_EQ(got[i].repeated, i == 0) << "a frame keeps the mark it came with";
    }
}

TEST(frame_adapter_creation, needs_a_clock_and_a_schedule_and_answers_in_the_content_table) {
    const auto clock = fake_clock::make(0);
    const auto schedule = fake_schedule::make();
    ITvnUnknown* made = nullptr;
    // A missing result pointer is an invalid argument, while a missing clock or schedule is a
    // plain failure that leaves the result null.
    EXPECT_EQ(CreateYrtVideoFrameAdapter(clock.get(), schedule.get(), nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(CreateYrtVideoFrameAdapter(nullptr, schedule.get(), &made), CORVANE_E_FAIL);
    EXPECT_EQ(CreateYrtVideoFrameAdapter(clock.get(), nullptr, &made), CORVANE_E_FAIL);
    EXPECT_EQ(made, nullptr);

    ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK);
    EXPECT_EQ(GetContent(0)->CreateYrtVideoFrameAdapter(nullptr), CORVANE_E_INVALIDARG);
    ASSERT_EQ(GetContent(0)->CreateYrtVideoFrameAdapter(&made), CORVANE_OK);
    CTvnPtr<IVideoInputGuard> guard;
    EXPECT_EQ(guard.Query(made, IID_IVideoInputGuard), CORVANE_OK);
    // Both references are given up before Uninit, so the adapter does not outlive the content
    // table's services.
    guard.Reset();
    made->Release();
    GetContent(0)->Uninit();
}

}  // namespace
