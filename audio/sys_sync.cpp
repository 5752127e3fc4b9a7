#include "audio/sys_sync.h"

#include <pthread.h>

#include <climits>
#include <cstring>

#include "common/platform/util/log.h"
#include "common/platform/util/result.h"
#include "os/thread_priority.h"

// --- SysEvent ---------------------------------------------------------------------------

int SysEvent::Wait(uint32_t ms) {
    os::waitable* const objects[] = {&event_, &timer_};
    const int timeout = ms == kInfinite ? -1 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    const int r = os::wait_any(objects, timeout);
    if (r >= 0) return kSignaled;
    return r == os::kWaitTimedOut ? kTimeout : kFailed;
}

bool SysEvent::StartTimer(bool periodic, uint32_t ms) {
    timer_.stop();
    return timer_.start(ms, periodic);
}

// --- SysThread --------------------------------------------------------------------------

// What the running thread uses besides its step's argument; the thread holds it until it
// ends, so the SysThread object may go away first.
struct SysThread::State {
    StepFn step;
    void* argument;
    std::shared_ptr<void> hold;
    std::string name;
    std::atomic<bool> alive{false};
    std::atomic<bool> dead{true};
    os::auto_event started{false};
    os::manual_event ended{false};
};

namespace {

constexpr size_t kSystemNameLength = 15;  // the kernel keeps 15 characters and a terminator
constexpr size_t kMaxNameBytes = 64;

bool priority_step(int priority, os::thread_priority* step) {
    switch (priority) {
        case 1:
            *step = os::thread_priority::below_normal;
            return true;
        case 2:
            *step = os::thread_priority::normal;
            return true;
        case 3:
            *step = os::thread_priority::above_normal;
            return true;
        case 4:
            *step = os::thread_priority::highest;
            return true;
        case 5:
            *step = os::thread_priority::time_critical;
            return true;
        default:
            return false;
    }
}

}  // namespace

std::unique_ptr<SysThread> SysThread::Create(StepFn step, void* argument, int priority, const char* name,
                                             std::shared_ptr<void> hold) {
    return std::make_unique<SysThread>(step, argument, priority, name, std::move(hold));
}

SysThread::SysThread(StepFn step, void* argument, int priority, const char* name, std::shared_ptr<void> hold)
    : step_(step), argument_(argument), priority_(priority), hold_(std::move(hold)) {
    if (name != nullptr) name_.assign(name, strnlen(name, kMaxNameBytes));
}

SysThread::~SysThread() {
    if (thread_) Stop();  // when it will not end, Stop leaves it detached
}

void SysThread::SetNotAlive() {
    if (state_) state_->alive.store(false);
}

bool SysThread::Start(uint32_t* id) {
    if (thread_ || step_ == nullptr) return false;
    auto state = std::make_shared<State>();
    state->step = step_;
    state->argument = argument_;
    state->hold = hold_;
    state->name = name_;
    // The thread's own reference, handed over through the start argument.
    auto reference = std::make_unique<std::shared_ptr<State>>(state);
    auto thread = std::make_unique<tvn::thread_base_t>();
    const uint32_t tid = thread->start(&SysThread::Run, reference.get());
    if (tid == 0) return false;
    reference.release();  // adopted by Run
    state->started.wait(-1);
    os::thread_priority step;
    if (priority_step(priority_, &step) && !os::set_thread_priority(tid, step)) {
        TVN_LOG(WARNING,
                "SysThread::Start the system refused the priority, the thread runs on at its present one"
                    << ", priority = " << priority_ << ", name = " << name_ << ", id = " << tid
                    << ", this = " << static_cast<const void*>(this));
    }
    state_ = std::move(state);
    thread_ = std::move(thread);
    if (id != nullptr) *id = tid;
    return true;
}

void SysThread::Run(void* p) {
    const std::unique_ptr<std::shared_ptr<State>> reference(static_cast<std::shared_ptr<State>*>(p));
    State& s = **reference;
    s.dead.store(false);
    s.alive.store(true);
    s.started.set();
    if (!s.name.empty()) pthread_setname_np(pthread_self(), s.name.substr(0, kSystemNameLength).c_str());
    while (s.step(s.argument)) {
        if (!s.alive.load()) break;
    }
    s.alive.store(false);
    s.dead.store(true);
    s.ended.set();
}  // the state, and the owner's hold, are let go here

bool SysThread::Stop() {
    if (!state_) return true;  // never started
    state_->alive.store(false);
    if (!thread_) return state_->dead.load();
    const int r = thread_->join(kStopWaitMs);
    if (r == tvn::rc::ok) {
        thread_.reset();
        return true;
    }
    if (r == tvn::rc::busy) thread_.reset();  // timed out: it runs on detached
    return false;
}

bool SysThread::Join(uint32_t ms) {
    if (!state_ || !thread_) return true;
    const int timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    if (os::wait_one(&state_->ended, timeout) != os::wait_result::signalled) return false;
    thread_->join();  // it has left its loop: the join returns at once
    thread_.reset();
    return true;
}

bool SysThread::Terminate() {
    if (!state_) return true;
    state_->alive.store(false);
    if (thread_) {
        // A zero wait detaches a thread that is still running and joins one that has ended;
        // on the thread itself, letting go of the handle detaches it.
        thread_->join(0);
        thread_.reset();
    }
    state_->dead.store(true);
    return true;
}
