/*
 * Makes video sources through the framework's content factory and joins them to video inputs,
 * behind the interface the sinks use. create_source wraps the framework's source in a
 * content_video_source, which forwards the sink's calls; connect_video and disconnect_video unwrap
 * it to reach the framework's node. The wrapper holds the source until release() deletes it.
 */
#include "liveplay/content_video_framework.h"

#include <new>

#include "source/content.h"

namespace ns_liveplay {
namespace {

// A source of the framework behind the sink's view of it; release() lets the source go.
class content_video_source final : public video_source_it {
public:
    explicit content_video_source(Corvane::IMiravonVideoSource* adopted) : source_(adopted) {}

    int32_t start() override { return source_->Start(); }
    int32_t stop() override { return source_->Stop(); }
    int32_t push_data(const void* record, uint32_t length, uint32_t rotation, uint32_t time) override {
        return source_->PushData(record, length, rotation, time);
    }
    // The audio playout position anchors the source's pacing.
    int32_t set_audio_clock(uint32_t value) override { return source_->SetMode(value); }
    bool wait_idle(uint32_t bound_ms) override { return source_->WaitIdle(bound_ms) == Corvane::CORVANE_OK; }
    void release() override { delete this; }

    Corvane::ITvnUnknown* node() const { return source_.get(); }

private:
    // Private, so code outside the class cannot delete a wrapper or put one on the stack;
    // release() is the way to end it.
    ~content_video_source() = default;

    Corvane::CTvnPtr<Corvane::IMiravonVideoSource> source_;
};

Corvane::ITvnUnknown* node_of(video_source_it* source) {
    // The cast is unchecked: only sources made by create_source may be passed in.
    return source != nullptr ? static_cast<content_video_source*>(source)->node() : nullptr;
}

}  // namespace

int32_t content_video_framework::create_source(Corvane::IMiravonVideoSourceTranscodePlugin* plugin,
                                               Corvane::IMiravonVideoSourceObserver_RealTime* observer,
                                               video_source_it** out) {
    if (out == nullptr) return Corvane::CORVANE_E_INVALIDARG;
    *out = nullptr;
    Corvane::IMiravonVideoSource* made = nullptr;
    const int32_t result = Corvane::GetContent(0)->CreateMiravonVideoSource(plugin, observer, &made);
    if (result != Corvane::CORVANE_OK) return result;
    // Holds the new source while the wrapper is allocated, so a failed allocation lets it go on
    // return. Detach then gives up this hold without releasing, leaving the reference to the
    // wrapper.
    Corvane::CTvnPtr<Corvane::IMiravonVideoSource> source(made);
    auto* wrapper = new (std::nothrow) content_video_source(source.get());  // the caller owns it through *out
    if (wrapper == nullptr) return Corvane::CORVANE_E_OUTOFMEMORY;
    source.Detach();
    *out = wrapper;
    return Corvane::CORVANE_OK;
}

bool content_video_framework::connect_video(video_source_it* source, Corvane::IVideoInput* input) {
    Corvane::ITvnUnknown* node = node_of(source);
    // A null source or input gives false without asking the helper.
    return node != nullptr && input != nullptr &&
           Corvane::GetContent(0)->GetHelper()->ConnectVideo(node, input) == Corvane::CORVANE_OK;
}

void content_video_framework::disconnect_video(video_source_it* source, Corvane::IVideoInput* input) {
    Corvane::ITvnUnknown* node = node_of(source);
    if (node != nullptr && input != nullptr)
        Corvane::GetContent(0)->GetHelper()->DisconnectVideo(node, input);
}

}  // namespace ns_liveplay
