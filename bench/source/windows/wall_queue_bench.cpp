// Posting frames to a wall of 64 views at 60 frames a second while the render thread is held:
// every post replaces the view's queued frame. The wall's queue finds that one through an
// index by (class, key); beside it the same queue with the plain linear search from the
// front, which is what the index must beat to be kept. Both hold the same commands (each
// with a referenced frame) and keep the same order.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <vector>

#include "source/frame_attributes.h"
#include "source/windows/wall_renderer.h"
#include "support/bench_goal.h"

namespace {

using Corvane::CTvnPtr;
using Corvane::CWallRenderer;
using Corvane::IContainer;
using Corvane::InnerWndKey;

constexpr int kViews = 64;
constexpr int kFramesPerSecond = 60;

// A frame command as the wall queues one: a key, a replacing class, a referenced frame.
class FrameCmd final : public CWallRenderer::ICmd {
public:
    FrameCmd(InnerWndKey key, IContainer* frame) : key_(key), frame_(frame) { frame->AddRef(); }
    void Execute() override {}
    InnerWndKey GetKey() const override { return key_; }
    const void* ReplaceClass() const override { return &kClass; }

private:
    static inline const char kClass = 0;
    InnerWndKey key_;
    CTvnPtr<IContainer> frame_;
};

// The linear form: search from the front for the queued command of the class and key.
class LinearQueue {
public:
    void Push(std::unique_ptr<CWallRenderer::ICmd> cmd) {
        if (const void* replaces = cmd->ReplaceClass()) {
            for (auto it = list_.begin(); it != list_.end(); ++it) {
                if ((*it)->ReplaceClass() == replaces && (*it)->GetKey() == cmd->GetKey()) {
                    list_.erase(it);
                    break;
                }
            }
        }
        list_.push_back(std::move(cmd));
    }

private:
    std::deque<std::unique_ptr<CWallRenderer::ICmd>> list_;
};

template <class Queue>
void post_frames(benchmark::State& state) {
    IContainer* frame = nullptr;
    Corvane::CreateFrameContainer(&frame);
    const CTvnPtr<IContainer> keep(frame);
    Queue queue;
    // One second of frames for the wall: 60 rounds over the 64 views, the thread held.
    for (auto _ : state) {
        for (int f = 0; f < kFramesPerSecond; ++f)
            for (int v = 0; v < kViews; ++v)
                queue.Push(std::make_unique<FrameCmd>(InnerWndKey(0x1000 + v * 64), frame));
    }
    state.SetItemsProcessed(state.iterations() * kFramesPerSecond * kViews);
}

const bool goal = bench_goal("wall_queue_post_64_views", 1.0);

}  // namespace

BENCHMARK(post_frames<CWallRenderer::CCmdQueue>)->Name("wall_queue_post_64_views/miravon");
BENCHMARK(post_frames<LinearQueue>)->Name("wall_queue_post_64_views/linear_search");
