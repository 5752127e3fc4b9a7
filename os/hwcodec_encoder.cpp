/*
 * Provides an encoder platform without encoders: starting and listing succeed, but the list is
 * empty and opening one yields null.
 */
#include "os/hwcodec_encoder.h"

#include <atomic>

#include "os/gpu/topology.h"

namespace os::hwcodec {

namespace {

class none_platform final : public encoder_platform {
public:
    bool start() override {
        starts_.fetch_add(1);
        return true;
    }
    // Drops the count to zero, so one stop ends any number of starts.
    void stop() override { starts_.store(0); }
    bool started() const override { return starts_.load() > 0; }
    bool list_encoders(std::vector<std::optional<std::string>>* names) override {
        names->clear();
        return true;
    }
    std::unique_ptr<encoder_transform> open_encoder(int) override { return nullptr; }
    bool video_controllers(std::vector<video_controller>* out) override {
        out->clear();
        // Follows an injected topology too; only the description is filled in.
        for (const auto& adapter : os::gpu::current_topology().adapters) out->push_back({adapter.description, {}});
        return true;
    }

private:
    std::atomic<int> starts_{0};
};

}  // namespace

encoder_platform* none_encoder_platform() {
    // One shared instance that callers must not delete.
    static none_platform platform;
    return &platform;
}

}  // namespace os::hwcodec
