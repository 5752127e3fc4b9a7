// The processing object's contract over recording algorithms under spare method ids: which
// call reaches which algorithm operation, the codes of missing algorithms, the region
// check, the lifecycle of algorithms, pool and reporter, the band pattern with an injected
// processor count, throttled reports on an injected clock, the entries and the loader.
// Then the instance's region rule over the real scalers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/util/krv_cpu_model.h"
#include "codec/util/krv_trace.h"
#include "codec/util/krv_vpp_loader.h"
#include "codec/vpp/krv_vpp.h"
#include "codec/vpp/krv_vpp_algo.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"
#include "codec/vpp/krv_vpp_wrapper.h"

namespace krv_vpp_test {

using ns_util::krv_result;
using ns_util::krvPicture;
using namespace ns_vpp;
namespace method = ns_vpp::krv_vpp_method;

// Spare method ids the tests' factory fills with recording algorithms; 8 stays empty.
constexpr int32_t kFake = 40;
// A second recording id, so that tests can tell ascending id order from the order in which the
// algorithms were made.
constexpr int32_t kFake2 = 41;
constexpr int32_t kBanded = 42;

// Everything the recording algorithms and the factory saw, in order.
struct algo_log {
    std::vector<std::string> calls;
    int factory_calls = 0;
    // What every recording Process returns; tests set it to see how the instance treats success
    // and failure codes.
    krv_result process_result = 0;
    // When set, Process scribbles over both picture records it was given, to show whether the
    // caller's records are reached.
    bool edit_output = false;
    void* last_value = nullptr;   // of the last SetParam
    void* last_object = nullptr;  // of the last ProcessEx
    void* last_argument = nullptr;
    krvVppSideRegion seen_region{};  // the output side data Process saw
    int32_t seen_side_size = 0;

    void add(std::string s) { calls.push_back(std::move(s)); }
};

// Stands in for a real algorithm: each operation appends one line to the borrowed log and does no
// picture work. The destructor logs too, so the log must outlive every instance that owns such an
// algorithm.
class recording_algo : public krvIVppAlgoBase {
public:
    recording_algo(int32_t method, algo_log* log) : krvIVppAlgoBase(method), log_(log) {}
    ~recording_algo() override { log_->add("delete " + std::to_string(MethodId())); }

    krv_result Process(krvPicture* in, krvPicture* out) override {
        log_->add("Process " + std::to_string(MethodId()));
        // The region is copied out during the call, because the side data is only looked at while
        // Process runs. A null pointer leaves the previous seen_region standing.
        if (out->side_info != nullptr)
            log_->seen_region = *static_cast<const krvVppSideRegion*>(out->side_info);
        log_->seen_side_size = out->side_info_size;
        if (log_->edit_output) {
            out->width = 1;
            out->region_x = out->region_width = 3;
            out->side_info = nullptr;
            out->plane[0] = nullptr;
            in->format = 0;
        }
        return log_->process_result;
    }
    krv_result SetParam(int32_t id, void* value) override {
        log_->add("SetParam " + std::to_string(MethodId()) + " " + hex(id));
        log_->last_value = value;
        return 0;
    }
    krv_result GetParam(int32_t id, void*) override {
        log_->add("GetParam " + std::to_string(MethodId()) + " " + hex(id));
        return 0;
    }
    krv_result ProcessEx(int32_t operation, void* object, void* argument) override {
        log_->add("ProcessEx " + std::to_string(MethodId()) + " " + std::to_string(operation));
        log_->last_object = object;
        log_->last_argument = argument;
        return 0;
    }

    // The # flag adds the 0x prefix only to nonzero values, which is why parameter 0 appears in
    // the expected lines as "0" and parameter 7 as "0x7".
    static std::string hex(int32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "%#x", static_cast<unsigned>(v));
        return text;
    }

private:
    algo_log* log_;
};

// A banded algorithm: splits its output region like every threaded algorithm and records
// each band with the thread that ran it.
class banded_algo final : public krvCVppBandedAlgo {
public:
    struct band_seen {
        krv_vpp_band band;
        std::thread::id thread;
    };
    explicit banded_algo(std::vector<band_seen>* seen) : krvCVppBandedAlgo(kBanded), seen_(seen) {}

    krv_result SetParam(int32_t id, void* value) override {
        TakeThreadMgr(id, value);
        return 0;
    }
    // Follows the band pattern: ask for the count, split the rows, hand one job pointer per band
    // to RunBands, which reaches Run below. The bands live in this stack frame, so the job
    // pointers are good only until Process returns.
    krv_result Process(krvPicture*, krvPicture* out) override {
        const int32_t count = BandCount(out->region_width, out->region_height);
        krv_vpp_band bands[kMaxBands];
        krv_vpp_split_bands(out->region_height, count, bands);
        void* jobs[kMaxBands];
        for (int32_t i = 0; i < count; ++i)
            jobs[i] = &bands[i];
        // Cleared before the jobs start, so that the list holds the bands of the latest Process
        // only.
        seen_->clear();
        return RunBands(count, jobs);
    }
    // May run on several pool threads at once, hence the lock around the shared vector. The band
    // is stored by value, since the array it points into ends with Process; entries arrive in the
    // order the threads get here, not in row order.
    krv_result Run(void* job) override {
        std::lock_guard<std::mutex> hold(lock_);
        seen_->push_back({*static_cast<krv_vpp_band*>(job), std::this_thread::get_id()});
        return 0;
    }

private:
    std::mutex lock_;
    std::vector<band_seen>* seen_;
};

class report_recorder final : public krvIEventCallBack {
public:
    int OnEvent(int event, const void* data) override {
        const auto* r = static_cast<const ns_util::krvErrorReport*>(data);
        // The text is copied into a string, while the length is kept as reported, so that a test
        // can check the two separately.
        reports.push_back({event, r->text, r->length});
        return 0;
    }
    struct report {
        int event;
        std::string text;
        int32_t length;
    };
    std::vector<report> reports;
};

// The injected time in microseconds. It stands still unless a test moves it, so throttling does
// not depend on how fast the tests run.
uint64_t g_now_us = 1000000;
uint64_t test_clock() {
    return g_now_us;
}

struct vpp_deleter {
    void operator()(krvIVpp* vpp) const { krvDestroyInterface(vpp); }
};
using vpp_ptr = std::unique_ptr<krvIVpp, vpp_deleter>;

// An 8 × 8 picture record whose planes are never read by the recording algorithms.
krvPicture Record(int x = 0, int y = 0, int w = 8, int h = 8) {
    // All planes of all records share this one buffer, which is enough because only the record
    // fields matter to these tests.
    static uint8_t pixels[256];
    krvPicture p{};
    p.plane[0] = p.plane[1] = p.plane[2] = pixels;
    p.width = p.height = 16;
    p.region_x = x;
    p.region_y = y;
    p.region_width = w;
    p.region_height = h;
    p.stride[0] = p.stride[1] = p.stride[2] = 16;
    p.format = ns_util::VIDEOFMT_I420;
    return p;
}

// Each test gets an instance whose factory is Make's lambda, and reads the results from log_ and
// bands_. Tests that need a fresh start replace vpp_ and then clear the log, in that order.
class vpp_contract : public testing::Test {
protected:
    void SetUp() override {
        // The count has to be in place before Make, so that the instance sizes its pool by 8 on
        // any machine.
        ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(8);
        vpp_.reset(Make());
    }
    void TearDown() override {
        // The instance goes first, while the injected processor count still holds and the log can
        // still take the lines its algorithms write on deletion.
        vpp_.reset();
        ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
    }

    krvIVpp* Make() {
        krv_vpp_options options;
        options.clock = &test_clock;
        // The lambda captures the fixture, so an instance made here must not outlive it.
        options.create_algo = [this](int32_t id) -> krvIVppAlgoBase* {
            // Counted before the id is looked at, so that requests which end in a null algorithm
            // count as well.
            ++log_.factory_calls;
            // The upsample id gets a recorder too: the region test needs to see that calls reach
            // it, not what it computes.
            if (id == kFake || id == kFake2 || id == method::upsample_scale)
                return new recording_algo(id, &log_);
            if (id == kBanded) return new banded_algo(&bands_);
            // Other ids go to the real factory with no CPU flags; id 8 has no algorithm there,
            // which gives the tests their missing one.
            return krvVppCreateAlgo(id, 0);
        };
        return krvCVppWrapper::Create(std::move(options));
    }
    void Init(krvIEventCallBack* sink) {
        const krvDecoderInitParam param{0, nullptr, sink, 0};
        ASSERT_EQ(vpp_->Init(&param, 0), 0u);
    }

    algo_log log_;
    std::vector<banded_algo::band_seen> bands_;
    // Declared last and so destroyed first, before log_ and bands_, which the algorithms it owns
    // write to.
    vpp_ptr vpp_;
};

// In the packed calls the top byte carries the parameter or operation and the low bits the method:
// 255 << 24 | 40 is parameter 255 of method 40. Plain SetParam and GetParam take the parameter on
// its own, so values above a byte such as 0x123 pass whole.
TEST_F(vpp_contract, calls_reach_their_algorithm_operation_or_answer_their_code) {
    int32_t object = 0, argument = 0;
    krvPicture in = Record(), out = Record();
    struct {
        const char* name;
        std::function<krv_result(krvIVpp&)> call;
        krv_result expect;
        std::vector<std::string> calls;  // what the recording algorithm saw, after its making
    } const cases[] = {
        {"Process without algorithm", [&](krvIVpp& v) { return v.Process(8, &in, &out); }, 0xfe86ffbf, {}},
        {"SetParam without algorithm", [&](krvIVpp& v) { return v.SetParam(8, 0, &object); }, 0xfe65ffbf, {}},
        {"SetParamPacked without algorithm",
         [&](krvIVpp& v) { return v.SetParamPacked(8, &object); },
         0xfe74ffbf,
         {}},
        {"GetParam without algorithm", [&](krvIVpp& v) { return v.GetParam(8, 0, &object); }, 0xfe47ffbf, {}},
        {"GetParamPacked without algorithm",
         [&](krvIVpp& v) { return v.GetParamPacked(8, &object); },
         0xfe56ffbf,
         {}},
        {"Control without algorithm",
         [&](krvIVpp& v) { return v.Control(8, &object, &argument); },
         0xfe16ffbf,
         {}},
        {"Process with the top byte set",
         [&](krvIVpp& v) { return v.Process(0xab000000u | kFake, &in, &out); },
         0,
         {"Process 40"}},
        {"SetParamPacked to parameter 255",
         [&](krvIVpp& v) { return v.SetParamPacked(255u << 24 | kFake, &object); },
         0,
         {"SetParam 40 0xff"}},
        {"SetParamPacked to parameter 0",
         [&](krvIVpp& v) { return v.SetParamPacked(kFake, &object); },
         0,
         {"SetParam 40 0"}},
        {"plain SetParam",
         [&](krvIVpp& v) { return v.SetParam(kFake, 0x123, &object); },
         0,
         {"SetParam 40 0x123"}},
        {"GetParamPacked",
         [&](krvIVpp& v) { return v.GetParamPacked(7u << 24 | kFake, &object); },
         0,
         {"GetParam 40 0x7"}},
        {"plain GetParam",
         [&](krvIVpp& v) { return v.GetParam(kFake, 0x80001, &object); },
         0,
         {"GetParam 40 0x80001"}},
        {"Control to ProcessEx",
         [&](krvIVpp& v) { return v.Control(4u << 24 | kFake, &object, &argument); },
         0,
         {"ProcessEx 40 4"}},
        {"Control 0x70000004 null",
         [&](krvIVpp& v) { return v.Control(0x70000004, nullptr, nullptr); },
         0xfe1effc0,
         {}},
        {"Control 0x70000001 null",
         [&](krvIVpp& v) { return v.Control(0x70000001, nullptr, nullptr); },
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replacing the instance deletes the previous one, whose algorithms log their deletion.
        // Clearing the log first would leave those lines in this case's record.
        vpp_.reset(Make());
        log_ = algo_log{};
        EXPECT_EQ(c.call(*vpp_), c.expect);
        EXPECT_EQ(c.call(*vpp_), c.expect) << "the second call finds the same entry";
        // Two calls ask the factory once at the most. This holds for id 8 as well, so a null
        // answer is remembered, and the Control requests to the instance itself ask for no
        // algorithm.
        EXPECT_LE(log_.factory_calls, 1);
        std::vector<std::string> seen;
        for (const auto& call : log_.calls)
            if (call.rfind("SetParam 40 0x7000", 0) != 0) seen.push_back(call);
        // Each case made its call twice, so every expected line must be there twice.
        ASSERT_EQ(seen.size(), 2 * c.calls.size());
        if (!c.calls.empty()) {
            EXPECT_EQ(seen[0], c.calls[0]);
        }
    }
    vpp_.reset(Make());
    log_ = algo_log{};
    ASSERT_EQ(vpp_->Control(4u << 24 | kFake, &object, &argument), 0u);
    EXPECT_EQ(log_.last_object, &object) << "object and argument reach ProcessEx unchanged";
    EXPECT_EQ(log_.last_argument, &argument);
}

TEST_F(vpp_contract, one_odd_region_word_of_eight_is_refused_before_the_algorithm_is_made) {
    for (int word = 0; word < 8; ++word) {
        SCOPED_TRACE(word);
        krvPicture in = Record(), out = Record();
        // Words 0 to 3 are the input's region fields and 4 to 7 the output's: word 6 picks the
        // output and, by 6 % 4 = 2, its width, which goes from 8 to 9.
        krvPicture& p = word < 4 ? in : out;
        int32_t* fields[] = {&p.region_x, &p.region_y, &p.region_width, &p.region_height};
        *fields[word % 4] += 1;
        vpp_.reset(Make());
        log_ = algo_log{};
        EXPECT_EQ(vpp_->Process(kFake, &in, &out), 0xfe00ffbdu);
        // The refusal comes before the algorithm is looked up, so a bad region costs no
        // allocation.
        EXPECT_EQ(log_.factory_calls, 0);
        EXPECT_EQ(vpp_->Process(method::upsample_scale, &in, &out), 0u) << "method 5 takes odd regions";
        // Only the last line is compared, because the announcements to the new algorithm stand
        // before it.
        EXPECT_EQ(log_.calls.back(), "Process 5");
    }
}

TEST_F(vpp_contract, a_new_algorithm_hears_of_pool_reporter_and_shared_word_in_order) {
    report_recorder sink;
    Init(&sink);
    krvPicture in = Record(), out = Record();
    ASSERT_EQ(vpp_->Process(kFake, &in, &out), 0u);
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"SetParam 40 0x70001", "SetParam 40 0x70002",
                                                    "SetParam 40 0x70003", "Process 40"}));

    // A lent pool that is busy cannot be raised to the instance's count: no pool, no 0x70001.
    vpp_.reset(Make());
    Init(&sink);
    ns_util::krvCThreadMgrWrapper lender;
    krv_result rc = 1;
    // Two threads are fewer than the injected 8, so the instance would have to raise this pool
    // before using it.
    ns_util::krvCThreadMgr* pool = lender.CreateThreadMgr(2, &rc);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(vpp_->Control(0x70000001, &lender, nullptr), 0u);
    // Holds one worker until it is released, which keeps the lent pool busy for the whole Process
    // call below.
    struct blocker final : ns_util::krvIThreadRoutine {
        std::atomic<bool> started{false}, release{false};
        krv_result Run(void*) override {
            started = true;
            while (!release)
                std::this_thread::yield();
            return 0;
        }
    } job;
    ASSERT_EQ(pool->Run(&job, nullptr), 0u);
    // Run only posts the job. Waiting for its first step makes sure the pool is at work when the
    // instance tries to raise it.
    while (!job.started)
        std::this_thread::yield();
    log_.calls.clear();
    ASSERT_EQ(vpp_->Process(kFake2, &in, &out), 0u);
    // Released and waited for before the block ends, because the job lives on this stack and the
    // worker is still reading its flag.
    job.release = true;
    pool->Wait(-1);
    EXPECT_EQ(log_.calls,
              (std::vector<std::string>{"SetParam 41 0x70002", "SetParam 41 0x70003", "Process 41"}));
}

TEST_F(vpp_contract, init_uninit_and_lent_pools) {
    Init(nullptr);
    krvPicture in = Record(), out = Record();
    // Made in descending id order on purpose: the ascending lines expected below can then not come
    // from the order of creation.
    ASSERT_EQ(vpp_->Process(kFake2, &in, &out), 0u);
    ASSERT_EQ(vpp_->Process(kFake, &in, &out), 0u);

    // Lending re-announces the pool to every algorithm in ascending id order.
    ns_util::krvCThreadMgrWrapper lender;
    krv_result rc = 1;
    // Eight threads match the injected processor count, so this pool needs no raising and is
    // announced, unlike a busy pool of two.
    ASSERT_NE(lender.CreateThreadMgr(8, &rc), nullptr);
    log_.calls.clear();
    ASSERT_EQ(vpp_->Control(0x70000001, &lender, nullptr), 0u);
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"SetParam 40 0x70001", "SetParam 41 0x70001"}));

    // A second Init deletes the algorithms; Uninit only forgets the lent pool.
    int32_t shared = 7;
    ASSERT_EQ(vpp_->Control(0x70000004, &shared, nullptr), 0u);
    log_.calls.clear();
    Init(nullptr);
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"delete 40", "delete 41"}));
    ASSERT_EQ(vpp_->Uninit(), 0u);
    ASSERT_NE(lender.GetThreadMgr(), nullptr);
    // Counts its runs, to show that the pool still executes work after Uninit and does not merely
    // accept it.
    struct count_job final : ns_util::krvIThreadRoutine {
        std::atomic<int> runs{0};
        krv_result Run(void*) override { return ++runs, 0; }
    } job;
    EXPECT_EQ(lender.GetThreadMgr()->Run(&job, nullptr), 0u) << "the lender's pool still works";
    EXPECT_EQ(lender.GetThreadMgr()->Wait(-1), 0u);
    EXPECT_EQ(job.runs, 1);

    // The shared word outlives Uninit: a new algorithm gets its address and sees 7.
    log_.calls.clear();
    ASSERT_EQ(vpp_->Process(kFake, &in, &out), 0u);
    // The shared word is the last of the announcements, after pool and reporter, so the last value
    // set is its address.
    EXPECT_EQ(*static_cast<int32_t*>(log_.last_value), 7);
}

TEST_F(vpp_contract, an_algorithm_works_on_copies_and_sees_the_output_region_as_side_data) {
    // The two regions differ and are even in every field: they pass the region check, and an input
    // region handed over by mistake would show.
    krvPicture in = Record(2, 4, 6, 8), out = Record(4, 2, 8, 6);
    int32_t side = 0;
    out.side_info = &side;
    out.side_info_size = 4;
    const krvPicture in_before = in, out_before = out;
    log_.edit_output = true;
    ASSERT_EQ(vpp_->Process(kFake, &in, &out), 0u);
    // The whole records are compared bytewise, so that a change to any field the algorithm
    // overwrote, the plane pointer included, would be seen.
    EXPECT_EQ(std::memcmp(&in, &in_before, sizeof in), 0);
    EXPECT_EQ(std::memcmp(&out, &out_before, sizeof out), 0);
    // The size field carries a tag that marks the side data as a region, in place of the caller's
    // 4; the caller's own side data does not reach the algorithm.
    EXPECT_EQ(log_.seen_side_size, kKrvSideRegionTag);
    EXPECT_EQ(log_.seen_region.x, 4);
    EXPECT_EQ(log_.seen_region.y, 2);
    EXPECT_EQ(log_.seen_region.width, 8);
    EXPECT_EQ(log_.seen_region.height, 6);
}

TEST_F(vpp_contract, a_null_init_record_means_no_reports) {
    const krvDecoderInitParam* none = nullptr;
    EXPECT_EQ(vpp_->Init(none, 0), 0u);
    krvPicture in = Record(), out = Record();
    // A failure is what would normally be reported, so this call shows that the missing reporter
    // is tolerated and the code still comes back.
    EXPECT_EQ(vpp_->Process(8, &in, &out), 0xfe86ffbfu);
    EXPECT_EQ(vpp_->Process(kFake, nullptr, &out), krv_vpp_rc::process_null_picture);
}

TEST_F(vpp_contract, failed_pictures_are_reported_at_most_once_per_five_seconds) {
    report_recorder sink;
    krvPicture in = Record(), out = Record();
    Init(&sink);
    ASSERT_EQ(vpp_->Uninit(), 0u);
    EXPECT_EQ(vpp_->Process(8, &in, &out), 0xfe86ffbfu);
    EXPECT_TRUE(sink.reports.empty()) << "no reporter after Uninit";

    Init(&sink);
    g_now_us = 100000000;
    EXPECT_EQ(vpp_->Process(8, &in, &out), 0xfe86ffbfu);
    // 4.9 s after the first report, inside the interval: the code is returned as before, but no
    // second report is sent.
    g_now_us += 4900000;
    EXPECT_EQ(vpp_->Process(8, &in, &out), 0xfe86ffbfu);
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_EQ(sink.reports[0].event, 1);
    // The code is printed as a signed decimal: 0xfe86ffbf is 2^32 - 24707137, hence the minus
    // sign.
    EXPECT_EQ(sink.reports[0].text, "[P]=-24707137");
    // One more than the 13 characters of the text.
    EXPECT_EQ(sink.reports[0].length, 14);
    // Only 0.2 s after the second failure, yet a report is due: the interval runs from the last
    // report sent, not from the last failure.
    g_now_us += 200000;  // 5.1 s after the first
    log_.process_result = 0xfe00ffbd;
    EXPECT_EQ(vpp_->Process(kFake, &in, &out), 0xfe00ffbdu) << "algorithm codes pass unchanged";
    ASSERT_EQ(sink.reports.size(), 2u);
    EXPECT_EQ(sink.reports[1].text, "[P]=-33488963");
    log_.process_result = 0x12340000;  // low half 0: a success, not reported
    // Well past the interval, so that a missing report can only be due to the code counting as a
    // success.
    g_now_us += 6000000;
    EXPECT_EQ(vpp_->Process(kFake, &in, &out), 0x12340000u);
    EXPECT_EQ(sink.reports.size(), 2u);
}

// ---- bands

TEST_F(vpp_contract, bands_split_the_output_rows_by_processors_and_size) {
    struct {
        int processors, width, height;
        std::vector<int> rows;
    } const cases[] = {
        {8, 1280, 720, {90, 90, 90, 90, 90, 90, 90, 90}},
        {4, 1000, 560, {140, 140, 140, 140}},
        {3, 1280, 722, {240, 240, 242}},
        {8, 640, 360, {360}},
        {8, 640, 368, {368}},
        {1, 1920, 1080, {1080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.processors) + " processors, " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        // Set before the instance is made, as in SetUp, so that each case starts with a pool for
        // its own count.
        ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(c.processors);
        vpp_.reset(Make());
        krvPicture in = Record(), out = Record(0, 0, c.width, c.height);
        ASSERT_EQ(vpp_->Process(kBanded, &in, &out), 0u);
        ASSERT_EQ(bands_.size(), c.rows.size());
        // The bands were recorded in the order the threads reached the lock; sorting by first row
        // makes them comparable with the expected list.
        std::sort(bands_.begin(), bands_.end(),
                  [](const auto& a, const auto& b) { return a.band.first_row < b.band.first_row; });
        // Each band must start where the one before it ended, so the rows are covered without gaps
        // or overlaps.
        int next = 0;
        for (size_t i = 0; i < bands_.size(); ++i) {
            EXPECT_EQ(bands_[i].band.first_row, next);
            EXPECT_EQ(bands_[i].band.rows, c.rows[i]);
            next += bands_[i].band.rows;
        }
        if (c.rows.size() == 1) {
            // A single band is run by the calling thread itself, without going through the pool.
            EXPECT_EQ(bands_[0].thread, std::this_thread::get_id());
        }
    }
}

// Takes the result code of the pool's constructor in refusing_pool. It is a global because members
// of that class do not exist yet when its base is constructed.
krv_result g_pool_made = 0;

// Each band gets height / count rows and the last one the remainder as well: 721 rows in 3 bands
// give 240, 240 and 721 - 480 = 241. The split does not round to even rows, as 17 in 2 gives 8 and
// 9.
TEST(vpp_bands, the_last_band_takes_the_rows_the_even_split_leaves) {
    struct {
        int height, count;
        std::vector<int> rows;
    } const cases[] = {
        {721, 3, {240, 240, 241}},
        {720, 8, {90, 90, 90, 90, 90, 90, 90, 90}},
        {17, 2, {8, 9}},
        {5, 1, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        krv_vpp_band bands[8];
        krv_vpp_split_bands(c.height, c.count, bands);
        // The step adds the rows of the current band before i moves on; the other way round it
        // would add those of the next one.
        for (int i = 0, next = 0; i < c.count; next += bands[i].rows, ++i) {
            EXPECT_EQ(bands[i].first_row, next);
            EXPECT_EQ(bands[i].rows, c.rows[size_t(i)]);
        }
    }
}

// A pool that refuses its third job and runs the others at once.
class refusing_pool final : public ns_util::krvCThreadMgr {
public:
    refusing_pool() : krvCThreadMgr(2, &g_pool_made) {}
    krv_result Run(ns_util::krvIThreadRoutine* routine, void* job) override {
        // Only the third post is refused; a fourth would be taken. Jobs 4 and 5 staying away
        // therefore shows that the runner itself stops at the first refusal.
        if (++posts == 3) return ns_util::krv_rc::pool_no_worker;
        // Runs the job on the caller's thread, which makes the order of the jobs predictable
        // without a lock.
        return routine->Run(job);
    }
    krv_result Wait(int ms) override {
        waits.push_back(ms);
        return 0;
    }
    int posts = 0;
    std::vector<int> waits;
};

TEST(vpp_bands, a_refused_post_stops_waits_for_the_posted_and_returns_its_code) {
    struct order_job final : ns_util::krvIThreadRoutine {
        std::vector<intptr_t> order;
        krv_result Run(void* job) override { return order.push_back(reinterpret_cast<intptr_t>(job)), 0; }
    } routine;
    // Small numbers in place of addresses: the routine only converts them back and never reads
    // through them.
    void* jobs[5] = {reinterpret_cast<void*>(1), reinterpret_cast<void*>(2), reinterpret_cast<void*>(3),
                     reinterpret_cast<void*>(4), reinterpret_cast<void*>(5)};
    refusing_pool pool;
    EXPECT_EQ(krv_vpp_run_jobs(&pool, &routine, jobs, 5), ns_util::krv_rc::pool_no_worker);
    EXPECT_EQ(routine.order, (std::vector<intptr_t>{1, 2}));
    // Exactly one wait even after the refusal: with a real pool the jobs already posted could
    // still be using the caller's data when the code is returned.
    EXPECT_EQ(pool.waits, (std::vector<int>{-1}));

    // Two jobs stay below the refused third post, so this is the plain path: all posted, one wait,
    // code 0.
    refusing_pool fine;
    EXPECT_EQ(krv_vpp_run_jobs(&fine, &routine, jobs, 2), 0u);
    EXPECT_EQ(fine.waits, (std::vector<int>{-1}));
}

// ---- factory, entries, loader

TEST(vpp_factory, ids_without_an_algorithm_give_null) {
    // Each id is tried with no flags and with all of them, so that a null answer depends on the id
    // alone.
    for (const int32_t id : {0, 8, 18, 19, 21, 22, 29, -1, 0x7fffffff}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(krvVppCreateAlgo(id, 0), nullptr);
        EXPECT_EQ(krvVppCreateAlgo(id, 0xffffffff), nullptr);
    }
    // The algorithms made so far; every other id waits for its algorithm.
    const std::set<int32_t> made = {1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 13,
                                    14, 15, 16, 17, 20, 23, 24, 25, 26, 27, 28};
    for (int32_t id = 1; id <= 28; ++id) {
        SCOPED_TRACE(id);
        std::unique_ptr<krvIVppAlgoBase> algo(krvVppCreateAlgo(id, ns_util::g_krvCpuFlags));
        // Checks both directions: a listed id must give an algorithm and an unlisted one must not.
        // Adding an algorithm to the factory therefore means adding its id to the set.
        EXPECT_EQ(algo != nullptr, made.count(id) == 1);
        if (algo != nullptr) {
            EXPECT_EQ(algo->MethodId(), id);
        }
    }
}

// Serves only by its address, which the tests compare with the global sink.
class trace_sink final : public krvITraceCallBack {
public:
    krv_result OnTrace(int, const char*, int) override { return 0; }
};

TEST(vpp_entries, create_set_option_and_the_loader) {
    EXPECT_EQ(static_cast<uint32_t>(krvCreateVpp(nullptr)), 0xffbdffbfu);
    krvIVpp* made = nullptr;
    ASSERT_EQ(krvCreateVpp(&made), 0);
    vpp_ptr owned(made);

    // Type 2: the fast-path byte; nothing without an out pointer.
    void* out = nullptr;
    EXPECT_EQ(krvVppSetOption(2, nullptr, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(*static_cast<bool*>(out), (ns_util::g_krvCpuFlags & 0x110u) != 0);
    EXPECT_EQ(krvVppSetOption(2, nullptr, nullptr), 0);
    // Type 4: a per-method flag; type 1 and krvCreateVppEx: the trace sink.
    krvVppMethodFlag flag{14, 0};
    EXPECT_EQ(krvVppSetOption(4, &flag, nullptr), 0);
    EXPECT_EQ(ns_util::krv_get_feature_flag(14), 0x100u);
    EXPECT_EQ(krvVppSetOption(99, &flag, &out), 0);
    trace_sink sink;
    // Sink and mask are process-wide. They are saved here and put back below, because the sink is
    // a local of this test and later tests must not trace into it.
    krvITraceCallBack* const previous_sink = ns_util::g_krvTraceSink;
    const uint32_t previous_mask = ns_util::g_krvTraceMask;
    EXPECT_EQ(krvVppSetOption(1, &sink, nullptr), 0);
    EXPECT_EQ(ns_util::g_krvTraceSink, &sink);
    EXPECT_EQ(ns_util::g_krvTraceMask, 0xffffffffu);
    vpp_ptr ex(krvCreateVppEx(0x8, &sink));
    EXPECT_NE(ex, nullptr);
    EXPECT_EQ(ns_util::g_krvTraceMask, 0x8u);
    vpp_ptr ex2(krvCreateVppEx(0x4, nullptr));
    // The call asked for 0x4; without a sink it is ignored as a whole, so the mask of the previous
    // call remains.
    EXPECT_EQ(ns_util::g_krvTraceMask, 0x8u) << "no sink: the trace stays";
    ns_util::krv_set_trace(previous_mask, previous_sink);

    // The loader: nothing without the install, a working instance after it.
    const ns_util::krv_vpp_factory* before = ns_util::krv_set_vpp_factory(nullptr);
    krv_result error = 0;
    EXPECT_EQ(ns_util::krvCVppLoader::Create(&error, nullptr), nullptr);
    EXPECT_EQ(error, 0xffb8ffbcu);
    krv_vpp_install_loader();
    const krvDecoderInitParam param{0, nullptr, nullptr, 0};
    std::unique_ptr<ns_util::krvCVppLoader> loader(ns_util::krvCVppLoader::Create(&error, &param));
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(error, 0u);
    // A full-range white 2 × 2 I420 picture converted into BGRA.
    uint8_t yuv[6] = {255, 255, 255, 255, 128, 128}, bgra[16] = {};
    krvPicture in{}, to{};
    in.plane[0] = yuv, in.plane[1] = yuv + 4, in.plane[2] = yuv + 5;
    in.stride[0] = 2, in.stride[1] = in.stride[2] = 1;
    in.width = in.height = in.region_width = in.region_height = 2;
    in.format = ns_util::VIDEOFMT_I420;
    // Two pixels of four bytes make a stride of 8, and two such rows fill the 16 bytes.
    to.plane[0] = bgra, to.stride[0] = 8;
    to.width = to.height = to.region_width = to.region_height = 2;
    to.format = ns_util::VIDEOFMT_BGRA;
    EXPECT_EQ(loader->Object()->Process(method::color_convert, &in, &to), 0u);
    EXPECT_EQ(bgra[0], 255);
    // The loader and its instance go before the earlier factory is put back.
    loader.reset();
    ns_util::krv_set_vpp_factory(before);
}

// ---- the region rule over the real scalers

krvPicture Plane(int32_t format, uint8_t* data, int w, int h, int stride) {
    krvPicture p{};
    // The three planes point at the same data; for an interleaved format such as RGB888 the pixels
    // all lie in plane 0.
    p.plane[0] = p.plane[1] = p.plane[2] = data;
    p.width = p.region_width = w;
    p.height = p.region_height = h;
    p.stride[0] = p.stride[1] = p.stride[2] = stride;
    p.bit_depth = 8;
    p.format = format;
    return p;
}

// Uses the public entry and so the real algorithms, unlike the fixture above with its recorders.
class vpp_scalers : public testing::Test {
protected:
    void SetUp() override {
        krvIVpp* made = nullptr;
        ASSERT_EQ(krvCreateVpp(&made), 0);
        vpp_.reset(made);
        const krvDecoderInitParam param{0, nullptr, nullptr, 0};
        ASSERT_EQ(vpp_->Init(&param, 0), 0u);
    }
    vpp_ptr vpp_;
};

TEST_F(vpp_scalers, regions_must_be_even_except_for_the_cubic_resampler) {
    // Odd in both directions, 7 × 5, and filled with one value, so that any interpolation must
    // give 100 again. The output starts at zero, which makes an unwritten pixel visible.
    std::vector<uint8_t> src(7 * 5 * 3, 100), dst(14 * 10 * 3);
    krvPicture in = Plane(ns_util::VIDEOFMT_RGB888, src.data(), 7, 5, 21);
    krvPicture out = Plane(ns_util::VIDEOFMT_RGB888, dst.data(), 14, 10, 42);
    EXPECT_EQ(vpp_->Process(method::bilinear_scale, &in, &out), 0xfe00ffbdu);
    EXPECT_EQ(vpp_->Process(method::upsample_scale, &in, &out), 0u);
    // Column 13 of row 9 starts at byte 13 · 3 + 9 · 42 = 417, the last pixel of the 420-byte
    // output.
    EXPECT_EQ(dst[13 * 3 + 9 * 42], 100) << "the last pixel written";
}

}  // namespace
