/*
 * Runs ITaskSink tasks in the order they were queued, on a thread of its own or on whichever
 * thread calls Dispatch, and calls an owner back through the messages of a hidden window.
 * CTaskWorker and CSimpleDispatch share CTaskQueue, where one lock guards the entries and a second
 * is held while a task runs, so that Remove can wait for it. The notification and the timer share
 * CCallbackWindow and differ in the message it listens for. Sinks and owners are held as plain
 * pointers.
 */
#include "source/task_worker.h"

#include <algorithm>
#include <cstdio>

#include "os/ui/window.h"
#include "source/interface_ids.h"

namespace Corvane {

// --- CTaskQueue -----------------------------------------------------------------------------

void CTaskQueue::Push(ITaskSink* sink) {
    CAutoLock hold(&m_lock);
    m_entries.push_back(sink);
}

// The caller holds the queue's lock and has checked that there is an entry; the lock is released
// on return. Run is called without it, so a task can push others. Taking the run lock first leaves
// no moment in which Remove could see the task as current and yet not wait for it.
void CTaskQueue::RunFirstAndUnlock() {
    ITaskSink* task = m_entries.front();
    m_entries.pop_front();
    m_pCurrent = task;
    m_runLock.Lock();
    m_lock.Unlock();
    task->Run();
    m_runLock.Unlock();
}

void CTaskQueue::Remove(ITaskSink* sink) {
    size_t removed = 0;
    bool running = false;
    {
        CAutoLock hold(&m_lock);
        // std::remove leaves unspecified values behind the kept entries, so only their number is
        // used. A sink queued twice is cancelled twice.
        const auto kept = std::remove(m_entries.begin(), m_entries.end(), sink);
        removed = static_cast<size_t>(m_entries.end() - kept);
        m_entries.erase(kept, m_entries.end());
        // Read under the same lock as the entries: a sink taken off the queue is already current,
        // so it cannot slip between the two checks.
        running = m_pCurrent == sink;
    }
    // Outside the queue's lock, so that a cancelled or running task may queue new tasks
    // while another thread removes this one.
    for (size_t i = 0; i < removed; ++i)
        sink->Cancel();
    // The runner entered the run lock before it left the queue's lock, so a sink seen
    // running is held until its Run returned; the run lock lets its own thread through.
    if (running) CAutoLock wait(&m_runLock);
}

void CTaskQueue::CancelAll() {
    std::deque<ITaskSink*> dropped;
    {
        CAutoLock hold(&m_lock);
        // Swapped out so that Cancel runs without the lock and may use the queue. A task already
        // running is not waited for here.
        dropped.swap(m_entries);
    }
    for (ITaskSink* sink : dropped)
        sink->Cancel();
}

// --- CTaskWorker ----------------------------------------------------------------------------

int32_t CTaskWorker::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_ITaskWorker)) return CopyOut(static_cast<ITaskWorker*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// The flag is set under the queue's lock because WorkerLoop tests it under that lock before
// sleeping; otherwise the wake could fall between test and sleep and be lost. The running task
// finishes, and after the join the tasks still queued are cancelled, not run.
CTaskWorker::~CTaskWorker() {
    {
        CAutoLock hold(&m_queue.GetLock());
        m_stop = true;
    }
    m_wake.WakeAll();
    {
        CAutoLock hold(&m_threadLock);
        m_thread.Join();
    }
    m_queue.CancelAll();
}

int32_t CTaskWorker::AddTask(ITaskSink* sink) {
    if (sink == nullptr) return CORVANE_E_INVALIDARG;
    {
        // The thread starts with the first task, and this lock keeps two callers from both
        // starting it. If the start fails, the sink is neither queued nor cancelled.
        CAutoLock hold(&m_threadLock);
        if (!m_thread.IsRunning()) {
            {
                CAutoLock queue(&m_queue.GetLock());
                m_stop = false;
            }
            if (!m_thread.Start(&CTaskWorker::WorkerLoop, this, "task.worker")) return CORVANE_E_FAIL;
        }
    }
    m_queue.Push(sink);
    m_wake.Wake();
    return CORVANE_OK;
}

int32_t CTaskWorker::RemoveTask(ITaskSink* sink) {
    if (sink == nullptr) return CORVANE_E_INVALIDARG;
    m_queue.Remove(sink);
    return CORVANE_OK;
}

void CTaskWorker::WorkerLoop(void* self) {
    auto* worker = static_cast<CTaskWorker*>(self);
    CCriticalSection& lock = worker->m_queue.GetLock();
    for (;;) {
        lock.Lock();
        // Tested again after each wake, since a wake alone does not prove that there is an entry.
        while (!worker->m_stop && worker->m_queue.IsEmpty())
            worker->m_wake.SleepCS(lock);
        // Stopping goes before the remaining entries, which are left to the destructor.
        if (worker->m_stop) {
            lock.Unlock();
            return;
        }
        worker->m_queue.RunFirstAndUnlock();
    }
}

// --- CSimpleDispatch ------------------------------------------------------------------------

int32_t CSimpleDispatch::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_ISimpleDispatch)) return CopyOut(static_cast<ISimpleDispatch*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

CSimpleDispatch::~CSimpleDispatch() {
    m_queue.CancelAll();
}

// Post uses m_pOwner without a check, so this must have succeeded before anything is posted.
bool CSimpleDispatch::Init(ITaskSink* owner) {
    m_pOwner = owner;
    return owner != nullptr;
}

int32_t CSimpleDispatch::Post(ITaskSink* sink) {
    if (sink == nullptr) return CORVANE_E_INVALIDARG;
    m_queue.Push(sink);
    // Runs the owner on the posting thread, not the sink. The sink is queued by then, so a
    // Dispatch made from the owner's Run finds it.
    m_pOwner->Run();
    return CORVANE_OK;
}

int32_t CSimpleDispatch::Remove(ITaskSink* sink) {
    if (sink == nullptr) return CORVANE_E_INVALIDARG;
    m_queue.Remove(sink);
    return CORVANE_OK;
}

// Returns only once the queue is empty, so tasks posted by the tasks it runs are run in the same
// call.
int32_t CSimpleDispatch::Dispatch() {
    CCriticalSection& lock = m_queue.GetLock();
    for (;;) {
        lock.Lock();
        if (m_queue.IsEmpty()) {
            lock.Unlock();
            return CORVANE_OK;
        }
        m_queue.RunFirstAndUnlock();
    }
}

// --- the hidden window ----------------------------------------------------------------------

// A window that is never shown: it runs the owner's Run for one message, on its thread.
class CCallbackWindow final : public os::ui::window {
public:
    static constexpr uint32_t kNotifyMessage = 36901;
    static constexpr uint32_t kTimerId = 1;

    CCallbackWindow(ITaskSink* owner, uint32_t message) : m_pOwner(owner), m_message(message) {}

    // A window class of its own, named after the object.
    bool Create(const char* kind, const void* object) {
        // The address keeps the class names of two live objects apart. The buffer has to last
        // until `create` returns.
        char name[96];
        std::snprintf(name, sizeof name, "%s_0x%p", kind, object);
        os::ui::create_params params;
        params.class_name = name;
        return create(params);
    }

    bool m_repeat = false;  // of the timer

protected:
    intptr_t on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) override {
        if (id != m_message || (id == os::ui::wm::timer && wparam != kTimerId))
            return default_message(id, wparam, lparam);
        // A one-shot timer fires once.
        if (id == os::ui::wm::timer && !m_repeat) kill_timer(kTimerId);
        // Comes after the one-shot timer is killed, so a timer that the owner sets again inside
        // Run stays alive.
        m_pOwner->Run();
        return 0;
    }

private:
    ITaskSink* m_pOwner;
    uint32_t m_message;
};

// --- CMainthreadNotification, CUITimer ------------------------------------------------------

CMainthreadNotification::CMainthreadNotification() = default;
// Defined here because deleting the window through its unique_ptr needs the complete
// CCallbackWindow.
CMainthreadNotification::~CMainthreadNotification() = default;

int32_t CMainthreadNotification::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IMainthreadNotification))
        return CopyOut(static_cast<IMainthreadNotification*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CMainthreadNotification::Init(ITaskSink* owner) {
    if (owner == nullptr) return false;
    m_window = std::make_unique<CCallbackWindow>(owner, CCallbackWindow::kNotifyMessage);
    return m_window->Create("CMainthreadNotification", this);
}

int32_t CMainthreadNotification::Notify() {
    // Success means only that the message was posted; the owner's Run comes later, when the window
    // handles it.
    return os::ui::post_message(m_window->handle(), CCallbackWindow::kNotifyMessage, 0, 0) ? CORVANE_OK
                                                                                           : CORVANE_E_FAIL;
}

CUITimer::CUITimer() = default;
CUITimer::~CUITimer() = default;

int32_t CUITimer::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IUITimer)) return CopyOut(static_cast<IUITimer*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CUITimer::Init(ITaskSink* owner) {
    if (owner == nullptr) return false;
    m_window = std::make_unique<CCallbackWindow>(owner, os::ui::wm::timer);
    return m_window->Create("CUITimer", this);
}

int32_t CUITimer::SetTimer(uint32_t interval, bool repeat) {
    // A new timer replaces the old one under the same id. If starting it fails, the old one is
    // gone all the same.
    KillTimer();
    if (!m_window->set_timer(CCallbackWindow::kTimerId, interval)) return CORVANE_E_FAIL;
    m_window->m_repeat = repeat;
    return CORVANE_OK;
}

int32_t CUITimer::KillTimer() {
    m_window->kill_timer(CCallbackWindow::kTimerId);
    return CORVANE_OK;
}

// --- creation -------------------------------------------------------------------------------

namespace {

// Out checked first, then the object made, then its owner and window.
template <class T, class I>
int32_t CreateWithOwner(ITaskSink* owner, const TVNGUID& iid, I** out) {
    // Init rejects a null owner in all three classes created this way.
    return CreateTvnInterface<T>(iid, out, [owner](T& object) { return object.Init(owner); });
}

}  // namespace

int32_t CreateTaskWorker(ITaskWorker** out) {
    // A worker has no owner to be given, and its thread waits for the first AddTask.
    return CreateTvnInterface<CTaskWorker>(IID_ITaskWorker, out, TvnNoInit{});
}

int32_t CreateSimpleDispatch(ITaskSink* owner, ISimpleDispatch** out) {
    return CreateWithOwner<CSimpleDispatch>(owner, IID_ISimpleDispatch, out);
}

int32_t CreateMainthreadNotification(ITaskSink* owner, IMainthreadNotification** out) {
    return CreateWithOwner<CMainthreadNotification>(owner, IID_IMainthreadNotification, out);
}

int32_t CreateUITimer(ITaskSink* owner, IUITimer** out) {
    return CreateWithOwner<CUITimer>(owner, IID_IUITimer, out);
}

}  // namespace Corvane
