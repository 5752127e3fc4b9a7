/*
 * Builds cores that log their operations through the factory's call log and give answers worked
 * out from the arguments. The factory creates a core with a count of zero and takes the first
 * reference through query; the last release deletes it. Each core keeps a raw pointer to its
 * factory for the log and the alive count, so the factory and its log must outlive every core.
 */
#include "fake_miravon_core.h"

#include <string>

#include "app/miravon_client.h"

namespace miravon::test {

class fake_core final : public if_miravon {
public:
    fake_core(fake_core_factory* factory, int id) : factory_(factory), name_("core" + std::to_string(id)) {
        ++factory_->alive_;
    }
    ~fake_core() override {
        // Logged before the count drops, so a test that sees alive() go down already has the line.
        say("destroyed");
        --factory_->alive_;
    }

    int32_t add_ref() override { return ++count_; }
    int32_t release() override {
        // Copied to a local because count_ is gone once the object has deleted itself.
        const int32_t left = --count_;
        if (left == 0) delete this;  // the holder's own last release
        return left;
    }
    // A known id adds a reference that the caller must release. An unknown one adds none and
    // leaves *out untouched.
    int32_t query(uint32_t id, void** out) override {
        if (id != kMiravonHolderId && id != kMiravonObjectId) return kQueryNoInterface;
        add_ref();
        *out = static_cast<if_miravon*>(this);
        return kQueryOk;
    }

    bool init(if_miravon_sink* client) override {
        client_ = client;
        say(std::string("init client=") + (client != nullptr ? "yes" : "no"));
        return true;
    }
    int32_t uninit() override {
        say("uninit");
        client_ = nullptr;
        return 1;
    }
    bool start(int32_t flags) override {
        say("start flags=" + std::to_string(flags));
        // The client is called from inside start, after the line is logged. Without a client, as
        // after uninit, start answers true.
        return client_ == nullptr || client_->on_notify(772, 1, nullptr, 0) != kCallbackCallFailed;
    }
    bool stop() override {
        say("stop");
        return true;
    }
    bool set_flag(bool announce) override {
        say(std::string("set_flag announce=") + (announce ? "1" : "0"));
        return true;
    }
    bool set_display_mode(int32_t mode) override {
        say("set_display_mode mode=" + std::to_string(mode));
        return mode >= 1 && mode <= 3;
    }
    bool command(mv_command_record* r) override {
        say("command kind=" + std::to_string(r->kind) + " x=" + std::to_string(r->x) +
            " y=" + std::to_string(r->y) + " width=" + std::to_string(r->width) +
            " height=" + std::to_string(r->height) + " window=" + std::to_string(r->window_id));
        if (r->kind != 1) return false;
        // The record carries the answer back: x = 5 gives window id 105. The line above shows the
        // id as it came in.
        r->window_id = 100 + r->x;
        return true;
    }
    bool set_params(int32_t key, const uint8_t* data, int32_t length) override {
        say("set_params key=" + std::to_string(key) + " data=" + bytes(data, length) +
            " len=" + std::to_string(length));
        return key >= 48 && key <= 63 && (data != nullptr || key == 49);
    }
    bool send_data(int32_t type, const uint8_t* data, int32_t length) override {
        say("send_data type=" + std::to_string(type) + " data=" + bytes(data, length) +
            " len=" + std::to_string(length));
        return (type == 1 || type == 2) && data != nullptr;
    }

private:
    void say(const std::string& what) { factory_->log_->add(name_ + " " + what); }
    static std::string bytes(const uint8_t* data, int32_t length) {
        return data == nullptr ? std::string("null")
                               : hex(data, length > 0 ? static_cast<size_t>(length) : 0);
    }

    fake_core_factory* factory_;
    std::string name_;
    std::atomic<int32_t> count_{0};
    if_miravon_sink* client_ = nullptr;
};

if_miravon* fake_core_factory::create() {
    if (fail) return nullptr;
    auto* holder = new fake_core(this, ++created_);  // owned by its reference count from here
    void* out = nullptr;
    // The constructor leaves the count at 0; this query raises it to the one reference the caller
    // gets.
    if (holder->query(kMiravonObjectId, &out) != kQueryOk) {
        delete holder;
        return nullptr;
    }
    return static_cast<if_miravon*>(out);
}

}  // namespace miravon::test
