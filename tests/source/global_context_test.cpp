// The global context: Init starts its three members (or undoes them when the system
// information cannot start its thread); every slot makes its object on the first
// acquisition, counts its users and keeps or destroys the object at zero; two threads that
// acquire at once share one object; Uninit empties every slot whatever its count.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>

#include "os/module.h"
#include "os/sysinfo.h"
#include "source/config.h"
#include "source/content.h"
#include "source/dynamic_loaders.h"
#include "source/ezu_sub_host.h"
#include "source/global_context.h"
#include "source/recyclable_memory_buffer.h"
#include "source/systeminfo.h"
#include "support/temp_dir.h"
#include "tests/source/fake_plugins.h"
#include "tests/source/gpu_platform_scopes.h"

namespace global_context_test {

using namespace Corvane;
using miravon::test::scoped_env;
using miravon::test::temp_dir;
using miravon::test::write_file;

// Handed to SetTrustedModuleLoader, so the context's libraries come from the fake plug-in
// directory: "wyq.so" becomes MIRAVON_FAKE_PLUGINS followed by "/wyq.so".
std::unique_ptr<os::module> LoadFromFakes(const char* fileName) {
    return os::module::load(std::string(MIRAVON_FAKE_PLUGINS) + "/" + fileName);
}

// Stand-ins for the classes other components bring: a counted cell behind the slot's type.
std::atomic<int> g_externalAlive{0};
// Only ever rises, while g_externalAlive falls again in the deleter. A test therefore reads it
// first and compares the difference, as objects made by other tests stay counted.
std::atomic<int> g_externalMade{0};
template <class T>
SharedObject<T> MakeExternal() {
    ++g_externalAlive;
    ++g_externalMade;
    // The int gives the pointer a unique address and a lifetime. No T is ever constructed there,
    // so the pointer may be compared and handed back but not dereferenced, and the deleter has to
    // cast back to int* to match the new.
    return SharedObject<T>(reinterpret_cast<T*>(new int(0)), [](T* object) {
        --g_externalAlive;
        delete reinterpret_cast<int*>(object);
    });
}

// Covers the seven slots that the table below checks with external: 4, 5, 13 and 17 to 20.
const ExternalSlotMakers kExternalMakers = {
    &MakeExternal<CKrvRhqWrapper>,        &MakeExternal<CKrvWrapper>,  &MakeExternal<CMessageImages>,
    &MakeExternal<CMediaFoundationLoader>, &MakeExternal<CD3d9Loader>, &MakeExternal<CD3d11Loader>,
    &MakeExternal<CDxgiLoader>,
};

// Whether a plug-in is loaded in the process now (without loading it).
bool PluginLoaded(const char* fileName) {
    const std::string path = std::string(MIRAVON_FAKE_PLUGINS) + "/" + fileName;
    // RTLD_NOLOAD yields a handle only when the library is already resident, but that handle still
    // counts as a reference. Without the dlclose the check itself would pin the plug-in, and every
    // later answer would be true.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

// The context is one shared instance that outlives each test, so whatever SetUp installs in it,
// TearDown has to take out again.
class global_context : public testing::Test {
protected:
    void SetUp() override {
        SetTrustedModuleLoader(&LoadFromFakes);
        context_.SetExternalSlotMakers(kExternalMakers);
        ezuProbe_ = os::module::load(std::string(MIRAVON_FAKE_PLUGINS) + "/ezuagent.so");
        // A fatal failure here keeps the test body from running, so no test reaches ezu_ while it
        // is null.
        ASSERT_NE(ezuProbe_, nullptr);
        ezu_ = static_cast<fake_ezu_state*>(ezuProbe_->symbol("fake_ezu"));
    }
    void TearDown() override {
        // Uninit goes first, so the slots are emptied while the fakes are still installed; only
        // then do the built-in makers and the null loader come back for the next test.
        context_.Uninit();
        context_.SetExternalSlotMakers(CGlobalContext::BuiltInSlotMakers());
        SetTrustedModuleLoader(nullptr);
    }

    CGlobalContext& context_ = CGlobalContext::Instance();
    // As a fixture member it is made before SetUp and destroyed after TearDown, so it also covers
    // the objects that the final Uninit destroys.
    miravon::test::no_gpu_runtime noRuntime_;
    std::unique_ptr<os::module> ezuProbe_;  // keeps the agent's record readable
    fake_ezu_state* ezu_ = nullptr;
};

// A slot as the test drives it.
struct slot_case {
    const char* name;
    uint32_t slot;
    // True when the object survives its count reaching zero and is handed out again; false when
    // the last release destroys it.
    bool kept;
    // Pointers travel as void* so that one loop can drive slots of different types.
    std::function<void*(CGlobalContext&)> acquire;
    std::function<void(CGlobalContext&, void*)> release;
    // Whether the slot's object exists now, where the test can see it.
    std::function<bool(const fake_ezu_state&)> alive;
};

// Turns a typed release method into one that takes void*. The cast back is exact for pointers from
// the matching acquire, because SLOT_CASE names the same slot on both sides.
template <class T>
std::function<void(CGlobalContext&, void*)> Releaser(void (CGlobalContext::*release)(T*)) {
    return [release](CGlobalContext& c, void* object) { (c.*release)(static_cast<T*>(object)); };
}

// Pastes Name into both method names and the trace label: WyqWrapper gives AcquireWyqWrapper and
// ReleaseWyqWrapper. An alive lambda passed here must keep its commas inside parentheses, or the
// preprocessor splits it into two arguments.
#define SLOT_CASE(Name, Type, slot, kept, alive)                                                         \
    slot_case {                                                                                           \
        #Name, slot, kept, [](CGlobalContext& c) -> void* { return c.Acquire##Name(); },                \
            Releaser<Type>(&CGlobalContext::Release##Name), alive                                       \
    }

TEST_F(global_context, slots_count_their_users_and_keep_or_destroy_their_object_at_zero) {
    // One counter serves all the external slots. That works because each turn of the loop ends
    // with Uninit, so no earlier slot's object is still alive to be mistaken for the current one.
    const auto external = [](const fake_ezu_state&) { return g_externalAlive > 0; };
    const auto subHost = [](const fake_ezu_state& s) { return s.live_hosts > 0 && s.started_hosts > 0; };
    // A null alive marks an object the test cannot observe from outside; for those slots only the
    // pointers and the counts are checked.
    const slot_case cases[] = {
        SLOT_CASE(MemoryBufferAllocator, SlotObjectHolder<IMemoryBufferAllocator>, 0, true, nullptr),
        SLOT_CASE(FrameBufferAllocator, CFrameMemoryBufferAllocatorWrapper, 1, true, nullptr),
        SLOT_CASE(TimeSchedule, SlotObjectHolder<ITimeSchedule>, 2, true, nullptr),
        SLOT_CASE(TaskWorker, SlotObjectHolder<ITaskWorker>, 3, true, nullptr),
        SLOT_CASE(KrvRhqWrapper, CKrvRhqWrapper, 4, true, external),
        SLOT_CASE(KrvWrapper, CKrvWrapper, 5, false, external),
        SLOT_CASE(WyqWrapper, CWyqWrapper, 6, false, [](const fake_ezu_state&) { return PluginLoaded("wyq.so"); }),
        SLOT_CASE(EzuFilterHost, CEzuSubHost, 7, true, subHost),
        SLOT_CASE(EzuBgrHost, CEzuSubHost, 8, true, subHost),
        SLOT_CASE(EzuFdHost, CEzuSubHost, 9, false, subHost),
        SLOT_CASE(EzuPlayerHost, CEzuSubHost, 10, true, subHost),
        SLOT_CASE(EzuHost3, CEzuSubHost, 11, true, subHost),
        SLOT_CASE(EzuWrapper, CEzuWrapper, 12, true, nullptr),
        SLOT_CASE(MessageImages, CMessageImages, 13, true, external),
        SLOT_CASE(GmvShareLoader, CGmvShareLoader, 14, false,
                  [](const fake_ezu_state&) { return PluginLoaded("gmvshare.so"); }),
        SLOT_CASE(TurboJpegLoader, CTurboJpegLoader, 15, false, nullptr),
        SLOT_CASE(LibPngLoader, CLibPngLoader, 16, false, nullptr),
        SLOT_CASE(MediaFoundationLoader, CMediaFoundationLoader, 17, true, external),
        SLOT_CASE(D3d9Loader, CD3d9Loader, 18, true, external),
        SLOT_CASE(D3d11Loader, CD3d11Loader, 19, true, external),
        SLOT_CASE(DxgiLoader, CDxgiLoader, 20, true, external),
    };
    for (const slot_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(context_.GetSlotUsers(c.slot), 0u);
        // An empty std::function tests false; calling it would throw, so each use of alive is
        // guarded.
        if (c.alive) {
            EXPECT_FALSE(c.alive(*ezu_)) << "nothing is made before the first acquisition";
        }
        void* first = c.acquire(context_);
        ASSERT_NE(first, nullptr);
        if (c.alive) {
            EXPECT_TRUE(c.alive(*ezu_));
        }
        EXPECT_EQ(c.acquire(context_), first) << "one object for all users";
        EXPECT_EQ(context_.GetSlotUsers(c.slot), 2u);

        // The address of a local can never equal a slot's object, so this release must leave both
        // users counted.
        int unrelated = 0;
        c.release(context_, &unrelated);
        EXPECT_EQ(context_.GetSlotUsers(c.slot), 2u) << "another pointer changes nothing";
        c.release(context_, first);
        // The count goes 2, 1, 0 over these two releases, and the third one below must not take it
        // under zero, where an unsigned count would wrap.
        c.release(context_, first);
        EXPECT_EQ(context_.GetSlotUsers(c.slot), 0u);
        c.release(context_, first);
        EXPECT_EQ(context_.GetSlotUsers(c.slot), 0u) << "a release at zero does nothing";
        if (c.alive) {
            EXPECT_EQ(c.alive(*ezu_), c.kept);
        }

        // For a slot that destroys its object nothing is claimed about the new address, since the
        // allocator may well reuse the old one.
        void* again = c.acquire(context_);
        ASSERT_NE(again, nullptr);
        if (c.kept) {
            EXPECT_EQ(again, first) << "kept at zero, handed out again";
        }
        EXPECT_EQ(context_.GetSlotUsers(c.slot), 1u);
        // One user is still counted here on purpose. After this call the pointer in again is
        // dangling and must not be used.
        context_.Uninit();
        EXPECT_EQ(context_.GetSlotUsers(c.slot), 0u) << "Uninit empties the slot with its user";
        if (c.alive) {
            EXPECT_FALSE(c.alive(*ezu_)) << "and destroys the object";
        }
    }
}

TEST_F(global_context, loader_and_allocator_objects_are_made_as_the_slots_say) {
    CFrameMemoryBufferAllocatorWrapper* frames = context_.AcquireFrameBufferAllocator();
    // The dynamic type tells the two allocators apart: the frame allocator must be the recyclable
    // class, and the same cast on the plain one must give null.
    auto* pooled = dynamic_cast<CRecyclableMemoryBufferAllocator*>(frames->Get());
    ASSERT_NE(pooled, nullptr);
    EXPECT_EQ(pooled->GetName(), "CFrameMemoryBufferAllocatorWrapper::m_pFrameMemoryBufferAllocator");
    SlotObjectHolder<IMemoryBufferAllocator>* plain = context_.AcquireMemoryBufferAllocator();
    for (IMemoryBufferAllocator* a : {frames->Get(), plain->Get()}) {
        // Starts at 0 so that a GetAlignment which writes nothing fails the check.
        uint32_t alignment = 0;
        a->GetAlignment(&alignment);
        EXPECT_EQ(alignment, 64u);
    }
    EXPECT_EQ(dynamic_cast<CRecyclableMemoryBufferAllocator*>(plain->Get()), nullptr) << "not pooled";

    // The codec loader is loaded anew after its last user left.
    const auto wyqProbe = LoadFromFakes("wyq.so");
    const auto* wyq = static_cast<fake_wyq_state*>(wyqProbe->symbol("fake_wyq"));
    // Read after the probe has loaded the library itself, so the probe is already in the baseline.
    // The probe also keeps the record readable while the context lets the library go; the two
    // acquisitions then account for the + 2.
    const int loads = wyq->loads;
    CWyqWrapper* w = context_.AcquireWyqWrapper();
    context_.ReleaseWyqWrapper(w);
    w = context_.AcquireWyqWrapper();
    context_.ReleaseWyqWrapper(w);
    EXPECT_EQ(wyq->loads, loads + 2);

    // Every sub-host starts with its role's type; one that does not start is destroyed.
    CGlobalContext& context = context_;
    // Each entry pairs an acquisition with the type the agent must have seen last: 1 for the
    // filter, background and Fd hosts, 2 for the player and 3 for host 3.
    const std::pair<std::function<CEzuSubHost*()>, uint32_t> roles[] = {
        {[&] { return context.AcquireEzuFilterHost(); }, 1}, {[&] { return context.AcquireEzuBgrHost(); }, 1},
        {[&] { return context.AcquireEzuFdHost(); }, 1},     {[&] { return context.AcquireEzuPlayerHost(); }, 2},
        {[&] { return context.AcquireEzuHost3(); }, 3}};
    for (const auto& [acquire, type] : roles) {
        ASSERT_NE(acquire(), nullptr);
        EXPECT_EQ(ezu_->last_type, type);
    }
    // None of the five sub-hosts has been released yet, so slot 12, the agent's wrapper, counts
    // one user for each.
    EXPECT_EQ(context_.GetSlotUsers(12), 5u) << "each sub-host holds the agent";
    context_.Uninit();
    EXPECT_EQ(ezu_->live_hosts, 0);

    // Two failures are forced in turn: first the sub-host is created but its start fails, then its
    // creation itself fails.
    ezu_->host_init_result = 4;
    EXPECT_EQ(context_.AcquireEzuFilterHost(), nullptr);
    EXPECT_EQ(ezu_->live_hosts, 0) << "a sub-host that did not start was destroyed";
    EXPECT_EQ(context_.GetSlotUsers(12), 0u) << "and the agent given back";
    ezu_->host_init_result = 0;
    ezu_->create_result = 2;
    EXPECT_EQ(context_.AcquireEzuPlayerHost(), nullptr);
    EXPECT_EQ(context_.GetSlotUsers(10), 0u);
    // Both results go back to 0 so that the agent's record does not carry a failure into another
    // test.
    ezu_->create_result = 0;
}

TEST_F(global_context, a_slot_without_its_maker_or_its_library_stays_empty) {
    context_.SetExternalSlotMakers({});
    EXPECT_EQ(context_.AcquireKrvWrapper(), nullptr);
    EXPECT_EQ(context_.AcquireD3d11Loader(), nullptr);
    // A failed acquisition must not count a user; otherwise the slot would look occupied with
    // nothing in it.
    EXPECT_EQ(context_.GetSlotUsers(19), 0u);
    // This slot has a built-in maker, so it is starved through the loader instead of the maker
    // table.
    SetTrustedModuleLoader(nullptr);
    EXPECT_EQ(context_.AcquireWyqWrapper(), nullptr);
    EXPECT_EQ(context_.GetSlotUsers(6), 0u);
    SetTrustedModuleLoader(&LoadFromFakes);
    CWyqWrapper* w = context_.AcquireWyqWrapper();
    EXPECT_NE(w, nullptr) << "a later acquisition tries again";
    context_.ReleaseWyqWrapper(w);
}

TEST_F(global_context, two_first_acquisitions_at_once_share_one_object) {
    const int made = g_externalMade;
    for (int round = 0; round < 20; ++round) {
        // Neither thread passes the latch before the other arrives, which brings the two
        // acquisitions as close together as possible; the rounds give the race repeated chances to
        // show.
        std::latch start(2);
        CMessageImages* got[2] = {nullptr, nullptr};
        std::thread a([&] {
            start.arrive_and_wait();
            got[0] = context_.AcquireMessageImages();
        });
        std::thread b([&] {
            start.arrive_and_wait();
            got[1] = context_.AcquireMessageImages();
        });
        a.join();
        b.join();
        EXPECT_EQ(got[0], got[1]);
        EXPECT_EQ(context_.GetSlotUsers(13), 2u);
        // Slot 13 keeps its object at zero users, so only Uninit makes the next round a first
        // acquisition again.
        context_.Uninit();
    }
    EXPECT_EQ(g_externalMade, made + 20) << "one object made per round";
}

TEST_F(global_context, init_starts_the_system_information_reads_the_settings_and_makes_the_clock) {
    temp_dir home;
    // Has to be in place before Init, which reads the settings from below this directory.
    scoped_env xdg("XDG_CONFIG_HOME", home.path());
    std::filesystem::create_directories(home / "Vexo/data");
    write_file(home / "Vexo/data/corvane.ini", "[render]\nmethod=gdi\n");

    ASSERT_TRUE(context_.Init());
    ASSERT_NE(context_.GetSystemInfo(), nullptr);
    EXPECT_EQ(context_.GetSystemInfo()->GetCpuName(), os::cpu_brand_name());
    ASSERT_NE(context_.GetConfig(), nullptr);
    EXPECT_EQ(context_.GetConfig()->renderMethod, 2u);
    ASSERT_NE(context_.GetClock(), nullptr);
    // Taken before the clock is read, so the unsigned difference is small even when the tick
    // wraps: from 0xFFFFFFF0 to 0x10 it is 32. A clock on another base would almost surely give a
    // huge value.
    const uint32_t before = GetTickCountMs();
    const uint32_t now = CClockGuard().Get()->Now();
    EXPECT_LE(now - before, 1000u) << "milliseconds of the system's tick";
    {
        CTimeScheduleGuard schedule;
        ASSERT_NE(schedule.Get(), nullptr);
        EXPECT_EQ(context_.GetSlotUsers(2), 1u);
    }
    EXPECT_EQ(context_.GetSlotUsers(2), 0u) << "the guard gave it back";

    context_.Uninit();
    EXPECT_EQ(context_.GetSystemInfo(), nullptr);
    EXPECT_EQ(context_.GetConfig(), nullptr);
    EXPECT_EQ(context_.GetClock(), nullptr);
    // With no clock in the context the guard must hand out null rather than fail.
    EXPECT_EQ(CClockGuard().Get(), nullptr);
}

// New threads cannot start while the default stack is larger than the address space.
class no_new_threads {
public:
    no_new_threads() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        // 1 << 50 bytes is 1 PiB of stack for each thread.
        pthread_attr_setstacksize(&huge, size_t(1) << 50);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
        pthread_t probe;
        // Null attributes mean the default just set, so this shows whether it really blocks
        // threads. If the probe does start, it is joined and the scope reports itself inactive.
        active_ = pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0;
        if (!active_) pthread_join(probe, nullptr);
    }
    ~no_new_threads() {
        // Without this, every later thread in the process would still ask for the huge stack.
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    bool active() const { return active_; }

private:
    pthread_attr_t saved_;
    bool active_ = false;
};

// Through the content factory, whose first Init initialises the context.
TEST_F(global_context, init_fails_cleanly_when_the_system_information_cannot_start_its_thread) {
    GContent& content = *GetContent(0);
    int32_t started = CORVANE_OK;
    {
        // The inner block ends the scope before the checks, so the second Init below can start
        // threads. Skipping returns from the test, and the destructor still restores the default.
        no_new_threads scope;
        if (!scope.active()) GTEST_SKIP() << "this system still starts threads with a huge stack";
        started = content.Init();
    }
    EXPECT_EQ(started, CORVANE_E_FAIL);
    EXPECT_EQ(context_.GetSystemInfo(), nullptr);
    EXPECT_EQ(context_.GetConfig(), nullptr);
    EXPECT_EQ(context_.GetClock(), nullptr);
    IContainer* frame = nullptr;
    EXPECT_EQ(content.CreateContainer(&frame), CORVANE_E_NOTINITIALIZED) << "the factory counts no Init";
    // A failed Init leaves nothing to balance, so Uninit is refused; only the successful Init
    // below gets its matching Uninit.
    EXPECT_EQ(content.Uninit(), CORVANE_E_NOTINITIALIZED);
    ASSERT_EQ(content.Init(), CORVANE_OK) << "threads start again";
    EXPECT_NE(context_.GetSystemInfo(), nullptr);
    EXPECT_EQ(content.Uninit(), CORVANE_OK);
}

}  // namespace
