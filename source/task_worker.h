// Running callbacks somewhere else than on the caller's thread. A task worker runs queued
// tasks one at a time, in order, on a thread of its own; a simple dispatch queues tasks and
// pokes its owner, who drains the queue on a thread of its choosing; a main-thread
// notification and a UI timer run their owner's callback on the thread that created them,
// from that thread's message loop, on demand or on a timer.
//
// Callbacks are task sinks: Run when the task runs, Cancel when a queued task is dropped
// without having run. Queues hold plain pointers: a sink outlives its queued entries, which
// RemoveTask (or Remove) takes away.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "source/locks.h"
#include "source/os_helpers.h"
#include "source/tvn_unknown.h"

namespace Corvane {

class ITaskSink {
public:
    virtual void Run() = 0;
    virtual void Cancel() = 0;

protected:
    ~ITaskSink() = default;
};

// The queue that the worker and the dispatch share: entries in order, the task now running,
// and a lock held for the whole of its Run.
class CTaskQueue {
public:
    CTaskQueue() = default;
    CTaskQueue(const CTaskQueue&) = delete;
    CTaskQueue& operator=(const CTaskQueue&) = delete;

    // The queue's lock, which guards the entries and the running task.
    CCriticalSection& GetLock() { return m_lock; }
    bool IsEmpty() const { return m_entries.empty(); }  // under the lock

    void Push(ITaskSink* sink);
    // Called with the lock entered once and the queue not empty: takes the first entry,
    // enters the run lock, leaves the queue's lock and runs it.
    void RunFirstAndUnlock();
    // Takes away every entry of the sink (Cancel for each, outside the lock), then waits for
    // the sink's Run when it is running on another thread.
    void Remove(ITaskSink* sink);
    // Cancels and takes away every entry.
    void CancelAll();

private:
    std::deque<ITaskSink*> m_entries;
    CCriticalSection m_lock{0};
    CCriticalSection m_runLock{0};
    ITaskSink* m_pCurrent = nullptr;
};

class ITaskWorker : public ITvnUnknown {
public:
    // Queues the sink (the same sink may be queued several times; each entry runs once) and
    // starts the worker thread if it does not run yet. CORVANE_E_INVALIDARG for null,
    // CORVANE_E_FAIL when the thread cannot be started.
    virtual int32_t AddTask(ITaskSink* sink) = 0;
    // Drops every queued entry of the sink (Cancel once per entry) and, when the sink is
    // running, waits until its Run returned, so that on return it is neither queued nor
    // running; from inside the sink's own Run it does not wait. CORVANE_E_INVALIDARG for
    // null, else CORVANE_OK.
    virtual int32_t RemoveTask(ITaskSink* sink) = 0;

protected:
    ~ITaskWorker() = default;
};

// Idle without a thread until the first task. Its end stops the thread (a running task
// finishes first) and cancels what is still queued.
class CTaskWorker final : public CTvnUnknown, public ITaskWorker {
public:
    CTaskWorker() = default;

    TVN_DECLARE_UNKNOWN
    int32_t AddTask(ITaskSink* sink) override;
    int32_t RemoveTask(ITaskSink* sink) override;

private:
    ~CTaskWorker() override;
    static void WorkerLoop(void* self);

    CTaskQueue m_queue;
    CConditionVariable m_wake;  // with the queue's lock
    CCriticalSection m_threadLock{0};
    bool m_stop = false;  // under the queue's lock
    CThread m_thread;     // under m_threadLock
};

class ISimpleDispatch : public ITvnUnknown {
public:
    // Queues the sink, then calls the owner's Run (outside the queue's lock) so that the owner
    // arranges a Dispatch. CORVANE_E_INVALIDARG for null.
    virtual int32_t Post(ITaskSink* sink) = 0;
    // As ITaskWorker::RemoveTask.
    virtual int32_t Remove(ITaskSink* sink) = 0;
    // Runs the queued tasks on the calling thread until the queue is empty. CORVANE_OK.
    virtual int32_t Dispatch() = 0;

protected:
    ~ISimpleDispatch() = default;
};

// Its end cancels what is still queued.
class CSimpleDispatch final : public CTvnUnknown, public ISimpleDispatch {
public:
    CSimpleDispatch() = default;

    TVN_DECLARE_UNKNOWN
    // The owner sink, told of every Post; false for null.
    bool Init(ITaskSink* owner);

    int32_t Post(ITaskSink* sink) override;
    int32_t Remove(ITaskSink* sink) override;
    int32_t Dispatch() override;

private:
    ~CSimpleDispatch() override;

    ITaskSink* m_pOwner = nullptr;
    CTaskQueue m_queue;
};

class IMainthreadNotification : public ITvnUnknown {
public:
    // Any thread: the owner's Run runs once on the creating thread's loop per call.
    // CORVANE_E_FAIL when the message cannot be posted.
    virtual int32_t Notify() = 0;

protected:
    ~IMainthreadNotification() = default;
};

class IUITimer : public ITvnUnknown {
public:
    // On the creating thread: (re)starts the timer; the owner's Run runs every `interval`
    // ms, or once when `repeat` is false. CORVANE_E_FAIL when it cannot be started.
    virtual int32_t SetTimer(uint32_t interval, bool repeat) = 0;
    virtual int32_t KillTimer() = 0;  // CORVANE_OK

protected:
    ~IUITimer() = default;
};

class CCallbackWindow;

// Both live on a hidden window of the creating thread's message loop, named after the
// object ("CMainthreadNotification_0x…", "CUITimer_0x…"), and are let go on that thread.
class CMainthreadNotification final : public CTvnUnknown, public IMainthreadNotification {
public:
    CMainthreadNotification();

    TVN_DECLARE_UNKNOWN
    // False for a null owner or when the window cannot be made (no message loop here).
    bool Init(ITaskSink* owner);
    int32_t Notify() override;

private:
    ~CMainthreadNotification() override;

    std::unique_ptr<CCallbackWindow> m_window;
};

class CUITimer final : public CTvnUnknown, public IUITimer {
public:
    CUITimer();

    TVN_DECLARE_UNKNOWN
    bool Init(ITaskSink* owner);
    int32_t SetTimer(uint32_t interval, bool repeat) override;
    int32_t KillTimer() override;

private:
    ~CUITimer() override;

    std::unique_ptr<CCallbackWindow> m_window;
};

// The creation functions hand out one reference: CORVANE_E_INVALIDARG for a null out,
// CORVANE_E_OUTOFMEMORY, and CORVANE_E_FAIL for a null owner or a window that cannot be
// made. The worker's thread starts with its first task. The notification and the timer
// belong to the calling thread, whose message loop runs their callbacks.
int32_t CreateTaskWorker(ITaskWorker** out);
int32_t CreateSimpleDispatch(ITaskSink* owner, ISimpleDispatch** out);
int32_t CreateMainthreadNotification(ITaskSink* owner, IMainthreadNotification** out);
int32_t CreateUITimer(ITaskSink* owner, IUITimer** out);

}  // namespace Corvane
