// The GPU wrapper and its kernels on the test run time: making a wrapper, the method
// operations by id, the kernels shared by the methods, kernel creation, launch and the
// timing watchdog, and the buffer queries.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/vpp/rhq_wrapper.h"
#include "tests/codec/vpp/rhq_test_support.h"

namespace rhq_wrapper_test {

using namespace rhq_test;
using ns_rhq::rhqKernel;
using ns_rhq::rhqParamEntry;
using ns_rhq::rhqWrapper;
using ns_util::krv_result;

// What the test methods were asked.
struct method_record {
    int inits = 0;
    int uninits = 0;
    int runs = 0;
    int sets = 0;
    int queries = 0;
    rhqWrapper* wrapper = nullptr;
    rhqParamEntry* entries = nullptr;
    int32_t count = 0;
    int32_t kind = 0;
};
// A global, because a maker takes no arguments and so cannot hand its method a recorder. SetUp
// clears it, since the last test's wrapper still counts uninitialisations as the fixture is
// destroyed. The pointers in it are borrowed: compare them while their targets live.
method_record g_methods;

// Answers with its own codes, so that the test sees what the wrapper passes on.
class test_method final : public ns_rhq::rhqMethod {
public:
    krv_result Init(rhqWrapper* owner) override {
        ++g_methods.inits;
        g_methods.wrapper = owner;
        ns_rhq::rhqMethod::Init(owner);
        // Not 0, though InitMethod still keeps the method: the wrapper hands the code on without
        // taking it for a failure. Run, SetParam and Query have codes of their own, so a call sent
        // to the wrong one shows.
        return 0x00000011;
    }
    krv_result Uninit() override {
        ++g_methods.uninits;
        return 0;
    }
    krv_result Run() override {
        ++g_methods.runs;
        return 0x00000022;
    }
    krv_result SetParam(rhqParamEntry* entries, int32_t count) override {
        ++g_methods.sets;
        g_methods.entries = entries;
        g_methods.count = count;
        return 0x00000033;
    }
    // Reached with a kind such as 5. The wrapper answers kinds 1 and 2 itself from its buffer
    // list, so a test of the forwarding must not use those.
    krv_result Query(rhqParamEntry*, int32_t, int32_t kind, int32_t) override {
        ++g_methods.queries;
        g_methods.kind = kind;
        return 0x00000044;
    }
};

std::unique_ptr<ns_rhq::rhqMethod> MakeTestMethod() {
    return std::make_unique<test_method>();
}
// Ids 0 and 1 get the same class, so the tests tell the methods apart by `method_id`; id 2 is the
// first unknown one.
const ns_rhq::rhqMethodMakers kTestMethods = {{&MakeTestMethod, &MakeTestMethod}};

class rhq_wrapper : public testing::Test {
protected:
    void SetUp() override {
        g_methods = {};
        ASSERT_TRUE(fake_.loaded()) << fake_.path();
        MakeReady();
    }

    void MakeReady() {
        const ns_rhq::rhqTestRuntimeScope runtime({}, fake_.path());
        made_ = MakePlatform(&log_);
        ASSERT_EQ(made_.created, 0);
        ASSERT_EQ(made_.set_up(), 0u);
        krv_result code = 1;
        wrapper_ = rhqWrapper::Create(made_.platform.get(), &code, kTestMethods);
        ASSERT_EQ(code, 0u);
        ASSERT_NE(wrapper_, nullptr);
        log_.lines.clear();
    }

    // Finds the kernel by id or makes it for `user`, the id of the method; `created` becomes 1 for
    // a new kernel and 0 for one found. Null means the id is unknown or the kernel could not be
    // made.
    rhqKernel* Acquire(int id, int user, int32_t* created = nullptr) {
        return wrapper_->KernelList().Acquire(wrapper_->Program(), wrapper_->Queue(), id, user, created);
    }

    // Declaration order matters: members are destroyed from the last up, so the wrapper goes
    // before the platform it was made on, and the log that the platform reports to and the run
    // time outlast both.
    own_registry registry_;
    fake_runtime fake_;
    report_log log_;
    made_platform made_;
    std::unique_ptr<rhqWrapper> wrapper_;
};

TEST_F(rhq_wrapper, is_made_only_on_a_platform_with_all_its_pieces) {
    ns_rhq::rhqInterface* out = nullptr;
    EXPECT_EQ(ns_rhq::rhqCreateWrapper(nullptr, made_.platform.get()), 0xffbdffbfu);

    // It calls itself ready, so the refusal comes from its class and not from its state.
    class other_platform final : public rhqPlatform {
        int IsReady() override { return 1; }
    } other;
    EXPECT_EQ(ns_rhq::rhqCreateWrapper(&out, &other), 0xfe27ffbfu) << "a platform of another class";
    EXPECT_EQ(out, nullptr);

    made_platform never;
    {
        // The object is made although its set-up fails below, so this refusal is about the
        // platform's state, not its class.
        const ns_rhq::rhqTestRuntimeScope runtime({}, "");
        never = MakePlatform(&log_);
    }
    ASSERT_EQ(never.set_up(), 0xffb2fff8u);
    EXPECT_EQ(ns_rhq::rhqCreateWrapper(&out, never.platform.get()), 0xfe27ffbfu) << "no entry points";
    EXPECT_EQ(out, nullptr);

    // This entry takes no makers, so the wrapper has the library's methods, which answer 0 where
    // the test ones answer 0x11. It comes as a raw pointer and must be destroyed by hand.
    ASSERT_EQ(ns_rhq::rhqCreateWrapper(&out, made_.platform.get()), 0u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->InitMethod(0), 0u) << "the library's background extraction";
    EXPECT_EQ(out->InitMethod(1), 0u) << "the library's colour conversion";
    EXPECT_EQ(out->InitMethod(2), 0xff08ffbau);
    krvDestroyInterface(out);
}

TEST_F(rhq_wrapper, method_operations_on_unknown_ids_fail_and_add_nothing) {
    rhqParamEntry entry{0, nullptr, 0};
    EXPECT_EQ(wrapper_->InitMethod(2), 0xff08ffbau);
    EXPECT_EQ(wrapper_->RunMethod(-1), 0xfef8ffbau);
    EXPECT_EQ(wrapper_->SetParam(2, &entry, 1), 0xfee0ffbau);
    EXPECT_EQ(wrapper_->QueryBuffer(9, &entry, 0, 3, 0), 0xfeadffbau);
    EXPECT_EQ(wrapper_->UninitMethod(7), 0u);
    EXPECT_TRUE(wrapper_->MethodList().Methods().empty());
    EXPECT_EQ(g_methods.inits + g_methods.runs + g_methods.sets + g_methods.queries, 0);
}

TEST_F(rhq_wrapper, a_method_is_made_once_and_gets_its_calls) {
    EXPECT_EQ(wrapper_->InitMethod(1), 0x11u);
    EXPECT_EQ(wrapper_->InitMethod(1), 0x11u);
    ASSERT_EQ(wrapper_->MethodList().Methods().size(), 1u) << "found again by its id";
    EXPECT_EQ(g_methods.wrapper, wrapper_.get());
    EXPECT_EQ(wrapper_->MethodList().Methods()[0]->error_helper, wrapper_->ErrorHelper());

    rhqParamEntry entries[3] = {};
    EXPECT_EQ(wrapper_->SetParam(1, entries, 3), 0x33u);
    EXPECT_EQ(g_methods.entries, entries);
    EXPECT_EQ(g_methods.count, 3);
    EXPECT_EQ(wrapper_->RunMethod(1), 0x22u);
    EXPECT_EQ(wrapper_->QueryBuffer(1, entries, 0, 5, 0), 0x44u);
    EXPECT_EQ(g_methods.kind, 5);

    EXPECT_EQ(wrapper_->RunMethod(0), 0x22u) << "a method named first by RunMethod is made";
    EXPECT_EQ(wrapper_->MethodList().Methods().size(), 2u);
    EXPECT_EQ(wrapper_->UninitMethod(1), 0u);
    EXPECT_EQ(g_methods.uninits, 1);
    ASSERT_EQ(wrapper_->MethodList().Methods().size(), 1u);
    EXPECT_EQ(wrapper_->MethodList().Methods()[0]->method_id, 0);
    wrapper_.reset();
    EXPECT_EQ(g_methods.uninits, 2) << "the wrapper uninitialises what is left";
}

TEST_F(rhq_wrapper, uninitialising_a_method_releases_only_the_kernels_no_other_method_uses) {
    int32_t created = 0;
    // No InitMethod runs in this test: kernels are tied to methods by their user flags, so
    // UninitMethod drops them even with no method on the list.
    rhqKernel* background = Acquire(0, 0, &created);
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(created, 1);
    ASSERT_NE(Acquire(4, 1), nullptr);
    ASSERT_NE(Acquire(8, 1), nullptr);
    rhqKernel* shared = Acquire(5, 1);
    ASSERT_NE(shared, nullptr);
    // Set by hand, because acquiring an existing kernel for another user does not mark that user,
    // as the next line shows.
    shared->User(0) = 1;  // used by both methods
    EXPECT_EQ(Acquire(4, 0, &created)->User(0), 0) << "an existing kernel keeps its users";
    EXPECT_EQ(created, 0);
    const int kernelsMade = fake_.state().calls[fake_clCreateKernel];

    // Of kernels 0, 4, 8 and 5, method 1 is the sole user of 4 and 8, which go. Kernel 5 loses its
    // flag for method 1 but stays for method 0, so the list keeps 0 and 5 in that order.
    EXPECT_EQ(wrapper_->UninitMethod(1), 0u);
    auto& kernels = wrapper_->KernelList().Kernels();
    ASSERT_EQ(kernels.size(), 2u);
    EXPECT_EQ(kernels[0]->Id(), 0);
    EXPECT_EQ(kernels[1]->Id(), 5);
    EXPECT_EQ(kernels[1]->User(1), 0);
    EXPECT_EQ(fake_.state().calls[fake_clReleaseKernel], 2) << "the conversion kernels 4 and 8";
    EXPECT_EQ(fake_.state().calls[fake_clCreateKernel], kernelsMade);

    EXPECT_EQ(wrapper_->UninitMethod(0), 0u);
    EXPECT_TRUE(kernels.empty());
}

TEST_F(rhq_wrapper, kernels_come_from_their_program_by_id) {
    for (int id = 0; id < ns_rhq::kRhqKernelCount; ++id) {
        SCOPED_TRACE(id);
        rhqKernel* kernel = Acquire(id, id < 4 ? 0 : 1);
        ASSERT_NE(kernel, nullptr);
        EXPECT_NE(kernel->Handle(), nullptr);
    }
    EXPECT_EQ(Acquire(10, 1), nullptr);
    EXPECT_EQ(Acquire(4, 0)->Id(), 4) << "found by id whatever the user";
}

TEST_F(rhq_wrapper, a_kernel_that_cannot_be_made_names_itself_in_the_error_line) {
    std::strcpy(fake_.state().missing_kernel, "Kernel_3");
    // Made outside the list, because Acquire answers a failure with null alone and the code would
    // be lost.
    rhqKernel kernel(wrapper_->ErrorHelper(), wrapper_->Program(), wrapper_->Queue(), 5, 1, wrapper_->EntryPoints());
    EXPECT_EQ(kernel.Create(), 0xff8dffc9u);
    EXPECT_TRUE(log_.Has("[G];E;113;0,Kernel_3,20.19.15.4531")) << log_.All();
    // A kernel that fails to be made must not stay listed, or a later search by id would find it
    // without a handle.
    EXPECT_EQ(Acquire(5, 1), nullptr);
    EXPECT_TRUE(wrapper_->KernelList().Kernels().empty());

    fake_.fail(fake_clCreateKernelsInProgram, CL_OUT_OF_RESOURCES);
    log_.lines.clear();
    EXPECT_EQ(kernel.Create(), 0xff9bffc9u);
    EXPECT_TRUE(log_.Has("[G];E;100;-5,20.19.15.4531")) << log_.All();
    // Takes the place of the first fault in slot 0, so making the kernels works again and Create
    // gets as far as the information query.
    fake_.fail(fake_clGetKernelInfo, CL_OUT_OF_RESOURCES);
    EXPECT_EQ(kernel.Create(), 0xff92ffc9u);
    wrapper_.reset();
    made_.platform.reset();
    EXPECT_EQ(fake_.state().live_objects, 0) << "the listed kernels are released too";
}

TEST_F(rhq_wrapper, a_kernel_of_a_program_that_was_not_made_or_built_fails) {
    struct program_case {
        const char* name;
        void (*script)(fake_runtime&);
        krv_result setUp;
        krv_result created;
    };
    const program_case cases[] = {
        {"no program was made", [](fake_runtime& f) { f.fail(fake_clCreateProgramWithBinary, CL_OUT_OF_HOST_MEMORY); },
         0xff02ffc9, 0xffa3ffbf},
        {"the programs were not built", [](fake_runtime& f) { f.state().failing_build = 1; }, 0xfea7ffc9,
         0xff9bffc9},
    };
    for (const program_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.reset();
        c.script(fake_);
        const ns_rhq::rhqTestRuntimeScope runtime({}, fake_.path());
        made_platform failed = MakePlatform(&log_);
        EXPECT_EQ(failed.set_up(), c.setUp);
        krv_result code = 1;
        // A failed set-up does not rule out a wrapper: a platform with no entry points is refused,
        // but this one has its context and queue, and the failure shows in Create. A program that
        // exists but is unbuilt fails with the code of a failing clCreateKernelsInProgram,
        // 0xff9bffc9.
        std::unique_ptr<rhqWrapper> wrapper = rhqWrapper::Create(failed.platform.get(), &code);
        ASSERT_NE(wrapper, nullptr) << "its context and queue exist";
        rhqKernel kernel(wrapper->ErrorHelper(), wrapper->Program(), wrapper->Queue(), 0, 0, wrapper->EntryPoints());
        EXPECT_EQ(kernel.Create(), c.created);
    }
}

TEST_F(rhq_wrapper, a_launch_passes_its_work_size_and_waits_for_its_event) {
    rhqKernel* kernel = Acquire(4, 1);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->SetWorkSize(nullptr, nullptr), 0xff69ffbfu);
    // The dimension count is the number of non-zero sizes, not the place of the last one: 0, 64, 8
    // gives 2.
    const uint32_t noX[3] = {0, 64, 8};
    ASSERT_EQ(kernel->SetWorkSize(noX, nullptr), 0u);
    EXPECT_EQ(kernel->WorkDimensions(), 2u) << "each non-zero size counts";
    // Both sizes in use are multiples of their local ones, 160 = 20 × 8 and 360 = 45 × 8, the rule
    // OpenCL 1.x sets when a local size is given.
    const uint32_t global[3] = {160, 360, 0};
    const uint32_t local[3] = {8, 8, 0};
    ASSERT_EQ(kernel->SetWorkSize(global, local), 0u);
    // Nanoseconds, as OpenCL's profiling times are; LastRunMs gives them as 2.5.
    fake_.state().run_ns = 2500000;
    ASSERT_EQ(kernel->Launch(), 0u);
    const fake_cl_state& s = fake_.state();
    EXPECT_EQ(s.last_work_dim, 2u);
    EXPECT_EQ(s.last_global[0], 160u);
    EXPECT_EQ(s.last_global[1], 360u);
    EXPECT_EQ(s.last_local_given, 1);
    EXPECT_EQ(s.last_local[1], 8u);
    EXPECT_EQ(s.calls[fake_clWaitForEvents], 1);
    EXPECT_EQ(s.calls[fake_clReleaseEvent], 1);
    EXPECT_FLOAT_EQ(kernel->LastRunMs(), 2.5f);
}

TEST_F(rhq_wrapper, launch_failures_report_the_kernel_or_the_failing_query) {
    // Enqueue failures log the kernel's name; those of the wait and the time queries do not. Where
    // the call raises there is no OpenCL status, so the line has another negative code in its
    // place, such as -13172791 instead of -54.
    struct launch_case {
        const char* name;
        void (*script)(fake_runtime&);
        krv_result launched;
        const char* line;
    };
    const launch_case cases[] = {
        {"the enqueue fails",
         [](fake_runtime& f) { f.fail(fake_clEnqueueNDRangeKernel, CL_INVALID_WORK_GROUP_SIZE); }, 0xff2bfff8,
         "[G];E;211;-54,Kernel_2,20.19.15.4531"},
        {"the enqueue raises, local sizes given", [](fake_runtime& f) { f.raise(fake_clEnqueueNDRangeKernel); },
         0xff2bfff8, "[G];E;211;-13172791,Kernel_2,20.19.15.4531"},
        {"the wait fails: the kernel's results are unknown",
         [](fake_runtime& f) { f.fail(fake_clWaitForEvents, CL_OUT_OF_RESOURCES); }, 0xff28ffc9,
         "[G];E;229;-5,20.19.15.4531"},
        {"the wait raises", [](fake_runtime& f) { f.raise(fake_clWaitForEvents); }, 0xff28ffc9,
         "[G];E;229;-14942263,20.19.15.4531"},
        {"the queued time fails",
         [](fake_runtime& f) {
             // The third argument picks the first call, the fourth the question asked. The enqueue
             // and the wait work here, yet Launch fails because the time cannot be read.
             f.fail(fake_clGetEventProfilingInfo, CL_PROFILING_INFO_NOT_AVAILABLE, 1, CL_PROFILING_COMMAND_QUEUED);
         },
         0xff28ffc9, "[G];E;233;-7,20.19.15.4531"},
        {"the end time raises",
         [](fake_runtime& f) { f.raise(fake_clGetEventProfilingInfo, 1, CL_PROFILING_COMMAND_END); }, 0xff28ffc9,
         "[G];E;237;-15466551,20.19.15.4531"},
    };
    // One kernel serves all the cases, so a failed launch must leave it fit for the next. Each
    // script overwrites slot 0, which is why no heal() is needed between them.
    rhqKernel* kernel = Acquire(4, 1);
    ASSERT_NE(kernel, nullptr);
    const uint32_t global[3] = {64, 16, 0};
    const uint32_t local[3] = {8, 8, 0};
    ASSERT_EQ(kernel->SetWorkSize(global, local), 0u);
    for (const launch_case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.lines.clear();
        c.script(fake_);
        EXPECT_EQ(kernel->Launch(), c.launched);
        EXPECT_TRUE(log_.Has(c.line)) << log_.All();
    }
    // Its name cannot be read either: the name query's own line.
    log_.lines.clear();
    fake_.fail(fake_clEnqueueNDRangeKernel, CL_INVALID_WORK_GROUP_SIZE);
    // Slot 1, so that the enqueue fault in slot 0 stays. The code returned is then the name
    // query's, 0xff2effc9, not the enqueue's 0xff2bfff8.
    fake_.fail(fake_clGetKernelInfo, CL_INVALID_KERNEL, 0, 0, 1);
    EXPECT_EQ(kernel->Launch(), 0xff2effc9u);
    EXPECT_TRUE(log_.Has("[G];E;209;-48,20.19.15.4531")) << log_.All();

    wrapper_.reset();
    made_.platform.reset();
    EXPECT_EQ(fake_.state().live_objects, 0) << "the events of untimed runs are released too";
}

TEST_F(rhq_wrapper, thirty_slow_runs_in_a_row_pass_and_the_next_ones_fail_until_a_fast_one) {
    rhqKernel* kernel = Acquire(4, 1);
    ASSERT_NE(kernel, nullptr);
    const uint32_t global[3] = {64, 16, 0};
    ASSERT_EQ(kernel->SetWorkSize(global, nullptr), 0u);
    fake_.state().run_ns = 20000000;
    for (int run = 1; run <= 30; ++run) ASSERT_EQ(kernel->Launch(), 0u) << "run " << run;
    EXPECT_TRUE(log_.lines.empty());
    // The 31st slow run in a row is the first to fail. The line ends in the count, 31 and then 32,
    // and its -17104951 is 0xfefaffc9 read as signed, not the 0xfef9ffc9 returned, so the two must
    // be checked apart.
    EXPECT_EQ(kernel->Launch(), 0xfef9ffc9u);
    EXPECT_TRUE(log_.Has("[G];E;261;-17104951,31")) << log_.All();
    EXPECT_EQ(kernel->Launch(), 0xfef9ffc9u) << "every further slow run";
    EXPECT_TRUE(log_.Has("[G];E;261;-17104951,32")) << log_.All();

    // 14.999 ms drops the count from 32 to 0 at once, not by one; exactly 15 ms then takes it to
    // 1.
    fake_.state().run_ns = 14999000;
    EXPECT_EQ(kernel->Launch(), 0u) << "a run below 15 ms clears the count";
    EXPECT_EQ(kernel->SlowCount(), 0);
    fake_.state().run_ns = 15000000;
    EXPECT_EQ(kernel->Launch(), 0u) << "15 ms is slow, the first of a new series";
    EXPECT_EQ(kernel->SlowCount(), 1);
}

TEST_F(rhq_wrapper, kernel_arguments_pass_their_size_and_failures_report_line_182) {
    rhqKernel* kernel = Acquire(4, 1);
    ASSERT_NE(kernel, nullptr);
    const int32_t value = 7;
    ASSERT_EQ(kernel->SetArg(&value, 11, 4), 0u);
    EXPECT_EQ(fake_.state().last_arg_index, 11u);
    EXPECT_EQ(fake_.state().last_arg_size, 4u);
    ASSERT_EQ(kernel->SetArg(nullptr, 3, 64), 0u);
    EXPECT_EQ(fake_.state().last_arg_size, 0u) << "a null value passes no size";

    fake_.fail(fake_clSetKernelArg, CL_INVALID_ARG_SIZE);
    EXPECT_EQ(kernel->SetArg(&value, 2, 4), 0xff49ffc9u);
    EXPECT_TRUE(log_.Has("[G];E;182;-51,20.19.15.4531")) << log_.All();
    fake_.raise(fake_clSetKernelArg);
    EXPECT_EQ(kernel->SetArg(nullptr, 2, 4), 0xff49ffc9u);
    EXPECT_TRUE(log_.Has("[G];E;182;-11534391,20.19.15.4531")) << log_.All();

    fake_.heal();
    ASSERT_EQ(kernel->Release(), 0u);
    EXPECT_EQ(kernel->Release(), 0xff81ffc0u) << "no handle any more";
}

TEST_F(rhq_wrapper, buffer_queries_answer_without_a_method) {
    // 64 × 16 in I420 takes 1024 + 256 + 256 = 1536 bytes, which is where the plane offsets 1024
    // and 1280 below come from.
    std::vector<uint8_t> picture(64 * 16 * 3 / 2, 1);
    ns_rhq::rhqPictureDesc desc{};
    desc.plane[0] = picture.data();
    desc.plane[1] = picture.data() + 1024;
    desc.plane[2] = picture.data() + 1280;
    desc.width = 64;
    desc.height = 16;
    desc.plane_size[0] = 1024;
    desc.plane_size[1] = desc.plane_size[2] = 256;
    desc.stride[0] = 64;
    desc.stride[1] = desc.stride[2] = 32;
    desc.format = 1280;

    std::vector<uint8_t> other(16);
    // The mapped addresses start non-null, so the nulls below prove that the query clears them
    // when it finds no buffer.
    ns_rhq::rhqBufferQuery planes{{other.data(), nullptr, nullptr}, {other.data(), other.data(), other.data()}};
    rhqParamEntry request{0, &planes, 0};
    EXPECT_EQ(wrapper_->QueryBuffer(5, &request, 0, 2, 0), 0u) << "no method needed";
    EXPECT_EQ(planes.mapped[0], nullptr);
    EXPECT_EQ(planes.mapped[1], nullptr);
    EXPECT_EQ(planes.mapped[2], nullptr);

    int32_t changed = 0;
    ns_rhq::rhqBuffer* buffer = wrapper_->BufferList().AcquirePicture(&desc, 4, &changed);
    ASSERT_NE(buffer, nullptr);
    // Plane 0's address finds the buffer: the other two host pointers stay null, yet once it is
    // mapped all three planes get answers.
    planes.host[0] = picture.data();
    EXPECT_EQ(wrapper_->QueryBuffer(0, &request, 0, 2, 0), 0u);
    EXPECT_EQ(planes.mapped[0], nullptr) << "not mapped: no address, not its offsets";
    EXPECT_EQ(planes.mapped[1], nullptr);

    ASSERT_EQ(buffer->Map(CL_MAP_READ), 0u);
    EXPECT_EQ(wrapper_->QueryBuffer(0, &request, 0, 2, 0), 0u);
    EXPECT_EQ(planes.mapped[0], buffer->mapped);
    EXPECT_EQ(planes.mapped[1], buffer->mapped + 1024);
    EXPECT_EQ(planes.mapped[2], buffer->mapped + 1280);

    ns_rhq::rhqMappedQuery base{picture.data(), nullptr};
    rhqParamEntry baseRequest{0, &base, 0};
    EXPECT_EQ(wrapper_->QueryBuffer(1, &baseRequest, 0, 1, 0), 0u);
    EXPECT_EQ(base.mapped, buffer->mapped);
    base.host = other.data();
    EXPECT_EQ(wrapper_->QueryBuffer(1, &baseRequest, 0, 1, 0), 0u);
    EXPECT_EQ(base.mapped, nullptr);

    rhqParamEntry empty{0, nullptr, 0};
    EXPECT_EQ(wrapper_->QueryBuffer(0, &empty, 0, 1, 0), 0xfebdffbfu);
    EXPECT_EQ(wrapper_->QueryBuffer(0, nullptr, 0, 2, 0), 0xfed0ffbfu);
    EXPECT_TRUE(wrapper_->MethodList().Methods().empty());
}

TEST_F(rhq_wrapper, destruction_releases_buffers_kernels_and_methods) {
    ASSERT_EQ(wrapper_->InitMethod(0), 0x11u);
    ASSERT_NE(Acquire(1, 0), nullptr);
    ns_rhq::rhqLinearDesc rows{nullptr, 0, nullptr, 2, 64, 4, 64};
    std::vector<uint8_t> host(256);
    rows.host = host.data();
    int32_t changed = 0;
    ns_rhq::rhqBuffer* buffer = wrapper_->BufferList().AcquireLinear(&rows, 0, &changed);
    ASSERT_NE(buffer, nullptr);
    // Left mapped, so that the wrapper's end has to unmap it as well as release it.
    ASSERT_EQ(buffer->Map(CL_MAP_WRITE), 0u);
    wrapper_.reset();
    // A reference into the run time, which `fake_` keeps loaded, so the counts can be read after
    // the wrapper and the platform are gone.
    const fake_cl_state& s = fake_.state();
    EXPECT_EQ(s.calls[fake_clEnqueueUnmapMemObject], 1);
    EXPECT_EQ(s.calls[fake_clReleaseMemObject], 1);
    EXPECT_EQ(s.calls[fake_clReleaseKernel], 1);
    EXPECT_EQ(g_methods.uninits, 1);
    made_.platform.reset();
    EXPECT_EQ(s.live_objects, 0);
}

}  // namespace
