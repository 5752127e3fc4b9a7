// Hardware H.264 encoding as the encoder cores use it: a platform that starts, lists the
// machine's hardware encoders by their friendly names and tells what video controllers and
// driver versions the machine has, and an asynchronous encoder transform per encoder that
// takes NV12 pictures and gives Annex B access units, announcing from a thread of its own
// when it wants input and when it has output.
//
// This system creates no encoder on its own, and no machine it runs on has a device for one,
// so the product's platform is `none`: it starts and lists no encoder. Tests install a
// platform of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace os::hwcodec {

// The encoder's codec settings, each one 64-bit value.
enum class encoder_setting {
    temporal_layer_count,
    quality_vs_speed,  // 0 fastest .. 100 best
    min_qp,
    max_qp,
    gop_size,            // pictures between key frames; 0xFFFFFFFF: none after the first
    slice_control_mode,  // 2: slices of slice_control_size macroblock rows
    slice_control_size,
    cabac_enable,       // 0 or 1
    rate_control_mode,  // 0 constant bitrate, 3 constant quality
    mean_bitrate,       // bits per second at the output type's frame rate
    encode_qp,
    force_key_frame,  // 1: the next picture is an IDR
};

struct encoder_media_type {
    bool h264 = false;  // else NV12 pictures
    int profile = 0;    // profile_idc of the H.264 output
    bool compressed = false;
    int interlace_mode = 2;  // 2 progressive
    int width = 0;
    int height = 0;
    int frame_rate_num = 30;
    int frame_rate_den = 1;
    int aspect_num = 1;
    int aspect_den = 1;
    bool operator==(const encoder_media_type&) const = default;
};

enum class encoder_message { flush, start_of_stream, end_of_stream, end_streaming };

enum class encoder_event { need_input, have_output };

enum class transfer_status {
    ok,
    not_accepting,   // input: the transform is full and asks again later
    stream_changed,  // output: the output type must be set again before output flows
    failed,
};

// One opened hardware encoder. The calls come from one thread at a time; the event sink is
// called from the transform's own thread, never while a call of this interface holds a lock
// the sink might need. A failing call keeps its status for last_status().
class encoder_transform {
public:
    virtual ~encoder_transform() = default;

    virtual std::string friendly_name() = 0;
    // Asynchronous operation unlocked, dynamic format changes and low latency.
    virtual bool set_low_latency() = 0;
    // From now on until shutdown, `sink` hears every need-input and have-output event.
    virtual bool begin_events(std::function<void(encoder_event)> sink) = 0;

    virtual bool set_value(encoder_setting setting, uint64_t value) = 0;
    virtual bool get_value(encoder_setting setting, uint64_t* value) = 0;
    virtual bool set_output_type(const encoder_media_type& type) = 0;
    virtual bool set_input_type(const encoder_media_type& type) = 0;
    virtual bool message(encoder_message message) = 0;

    // One NV12 picture of the input type's size (size bytes); the transform copies it.
    virtual transfer_status process_input(const uint8_t* picture, size_t size) = 0;
    // One access unit into *out (replacing what it held).
    virtual transfer_status process_output(std::vector<uint8_t>* out) = 0;

    // Ends event delivery; the transform takes no call afterwards but destruction.
    virtual void shutdown() = 0;
    virtual int64_t last_status() const = 0;
};

struct video_controller {
    std::string name;
    std::optional<std::string> driver_version;  // "27.21.14.5167"; none when unreadable
};

class encoder_platform {
public:
    virtual ~encoder_platform() = default;

    // Starts the platform (counted: each start wants one stop); false when it cannot run.
    virtual bool start() = 0;
    // Stops it once and unloads what start loaded.
    virtual void stop() = 0;
    virtual bool started() const = 0;

    // The hardware H.264 encoders, each by its friendly name (none: the name cannot be
    // read); false when they cannot be listed.
    virtual bool list_encoders(std::vector<std::optional<std::string>>* names) = 0;
    // Opens the encoder at `index` of the list; null when that fails.
    virtual std::unique_ptr<encoder_transform> open_encoder(int index) = 0;
    // The machine's video controllers; false when they cannot be asked.
    virtual bool video_controllers(std::vector<video_controller>* out) = 0;
};

// The product's platform: it starts and lists no encoder. Its video controllers are the
// graphics adapters the renderers see; a Linux driver version is not the four-number form
// of the other platform's drivers, so none is given.
encoder_platform* none_encoder_platform();

}  // namespace os::hwcodec
