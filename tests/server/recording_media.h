// A media session that writes down what it is asked, for the checks of the request handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "liveplay/liveplay.h"

namespace miravon::test {

// What a media session was asked: "control 5 <level>", "set <id> <value or ->", "get <id>",
// and every pushed item in full.
class recording_media final : public liveplay_it {
public:
    struct item {
        int32_t media_type = 0;
        int32_t sample_bits = 0;
        bool has_info = false;
        std::string name;
        int32_t flags = 0, sequence = 0;
        int64_t timestamp = 0;
        std::string data;
        double start_position = 0;
    };

    std::vector<std::string> calls;
    std::vector<item> items;
    double answers[4] = {};  // what get_property answers by id (1 … 3)

    int32_t open(liveplay_config*) override { return 0; }
    int32_t push(const liveplay_item* in) override {
        item i;
        i.media_type = in->media_type;
        i.sample_bits = in->sample_bits;
        i.has_info = in->info != nullptr;
        if (in->info) {
            if (in->info->name) i.name.assign(in->info->name, static_cast<size_t>(in->info->name_length));
            i.flags = in->info->flags;
            i.sequence = in->info->sequence;
            i.timestamp = in->info->timestamp;
        }
        if (in->data) i.data.assign(reinterpret_cast<const char*>(in->data), static_cast<size_t>(in->length));
        i.start_position = in->start_position;
        items.push_back(i);
        calls.push_back("push " + std::to_string(in->media_type));
        return 0;
    }
    int32_t set_property(int32_t id, const double* value) override {
        calls.push_back("set " + std::to_string(id) + " " + (value ? std::to_string(*value) : "-"));
        return 0;
    }
    int32_t get_property(int32_t id, double* out) override {
        calls.push_back("get " + std::to_string(id));
        if (id >= 1 && id <= 3) *out = answers[id];
        return 0;
    }
    int32_t control(int32_t code, void* value) override {
        std::string line = "control " + std::to_string(code);
        if (code == liveplay_control::volume && value)
            line += " " + std::to_string(*static_cast<int32_t*>(value));
        calls.push_back(line);
        return 0;
    }
    int32_t close() override { return 0; }
};

}  // namespace miravon::test
