// The shared-memory channel to the meeting client. Every video frame that reaches the main
// window is copied into the video mapping ("miravonasshm<pid>", 64 MiB) as one frame record,
// and decoded audio goes into a ring of 2048-byte slots in the audio mapping
// ("miravonaudioshm<pid>", 256 KiB). Small records and notifications over the callback
// interface tell the client when mappings appear and what was written.
//
// The records cross into another process: every field is written byte by byte,
// little-endian, at the offset the client reads it from. The audio ring's header is written
// by the client too, so every offset read from it is checked before use.
//
// Frames arrive on the framework's delivery thread and are handled under the video lock;
// audio items arrive on the media session's audio thread and are handled under the audio
// lock, which also guards the audio mapping's creation and release.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/gmv_named_mapping.h"
#include "app/video_render.h"
#include "liveplay/liveplay.h"
#include "os/ui/geometry.h"
#include "os/ui/message_loop.h"

// How the channel reaches the meeting client (the application core forwards to its
// callback client). Results follow the callback client: -9999 and 1 are failures.
class mv_sharing_data_sink {
public:
    virtual int32_t on_data(const uint8_t* data, uint32_t length) = 0;
    virtual int32_t on_notify(int32_t code, int32_t value, const uint8_t* data, uint32_t length) = 0;

protected:
    ~mv_sharing_data_sink() = default;
};

// Notification codes and record types of the channel.
inline constexpr int32_t kNotifyVideoMappingCreated = 1000;
inline constexpr int32_t kNotifyVideoMappingReleased = 1001;
inline constexpr int32_t kNotifyAudioMappingCreated = 1002;
inline constexpr int32_t kNotifyAudioMappingReleased = 1003;
inline constexpr uint32_t kRecordPicture = 200;
inline constexpr uint32_t kRecordFrame = 201;
inline constexpr uint32_t kRecordReset = 203;
inline constexpr uint32_t kRecordAudio = 204;

// Layout of the mappings.
inline constexpr size_t kVideoMappingBytes = 64u << 20;
inline constexpr size_t kFrameHeaderBytes = 156;  // pixels start here
inline constexpr size_t kAudioMappingBytes = 256u << 10;
inline constexpr uint32_t kAudioRingStart = 16;
inline constexpr uint32_t kAudioSlotBytes = 2048;
inline constexpr uint32_t kAudioSlotDataOffset = 56;
inline constexpr uint32_t kAudioSlotMaxData = kAudioSlotBytes - kAudioSlotDataOffset;  // 1992
// Slot states.
inline constexpr uint16_t kSlotFree = 0;
inline constexpr uint16_t kSlotReady = 1;
inline constexpr uint16_t kSlotWriting = 2;

// A rectangle as the records carry it.
struct mv_ltrb {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool operator==(const mv_ltrb&) const = default;
};

class mv_sharing_data_handler : public video_render_content_sink,
                                public mv_audio_sink,
                                public liveplay_data_it {
public:
    explicit mv_sharing_data_handler(mv_sharing_data_sink* client);
    ~mv_sharing_data_handler() override;

    // The handler is owned by the application core; the render node's references are not
    // counted.
    int32_t add_ref() override { return 1; }
    int32_t release() override { return 1; }
    void on_render_start() override {}
    void on_render_stop() override { release_video_mapping(); }
    void on_window_changed() override {}
    void on_video_frame(Corvane::IContainer* frame) override;

    virtual bool create_video_mapping() = 0;
    virtual void release_video_mapping() = 0;
    virtual bool create_audio_mapping() = 0;
    virtual void release_audio_mapping() = 0;
    virtual uint8_t* audio_view() = 0;
    virtual size_t audio_view_size() = 0;

    // mv_audio_sink: the five values become one audio item.
    int32_t audio(int32_t rate, int32_t channels, int32_t bits, const uint8_t* data, int32_t length) override;
    // liveplay_data_it: writes the item into the ring; 0 in every case.
    int32_t audio_item(const liveplay_audio_item& item) override;

    // Video frames on or off; switching re-sends records 203 and 200 and writes the held
    // frame at once.
    void set_video_on(bool on);
    void set_audio_on(bool on);
    void set_window(os::ui::window_handle window) { window_.store(window); }

    // The largest rectangle of the proportions of `r` centred in `window`; `window` itself
    // when `r` has no width or height.
    static os::ui::rect fit_rect(const os::ui::rect& window, const os::ui::rect& r);

    // What was last written, for the program's own checks.
    int32_t sequence() const;
    bool video_on() const { return video_on_.load(); }
    bool audio_on() const { return audio_on_.load(); }

protected:
    // The ring write itself: 33 + length, or 0 when nothing was written.
    int32_t write_audio_item(const liveplay_audio_item& item);
    // With the video lock held.
    int32_t write_frame(Corvane::IContainer* frame);
    // Takes the frame's region; when it changed, the picture rectangle follows and, with
    // `send`, records 203 and 200 go out.
    void update_rects(Corvane::IContainer* frame, bool send);
    void send_picture_records();
    void forget_frame();
    bool sent(int32_t result) const { return result != -9999 && result != 1; }

    mv_sharing_data_sink* client_;
    std::atomic<bool> video_on_{false};
    bool video_ready_ = false;  // with the video lock
    std::atomic<bool> audio_on_{true};
    bool audio_ready_ = false;  // with the audio lock
    bool first_audio_item_ = true;
    uint8_t* video_view_ = nullptr;
    size_t video_view_size_ = 0;
    // Pixel bytes from the start that this channel wrote or cleared since the mapping
    // opened (beyond them the mapping may hold anything), and of those the bytes from the
    // start that may be non-zero.
    size_t pixels_known_ = 0;
    size_t pixels_written_ = 0;
    int32_t sequence_ = 0;
    mv_ltrb picture_;
    mv_ltrb region_;
    Corvane::IContainer* held_ = nullptr;  // one reference
    mutable std::recursive_mutex video_lock_;
    mutable std::recursive_mutex audio_lock_;
    std::atomic<os::ui::window_handle> window_{0};
};

// The channel over the named mappings.
class mv_sharing_data_handler_rpc final : public mv_sharing_data_handler {
public:
    explicit mv_sharing_data_handler_rpc(mv_sharing_data_sink* client);
    ~mv_sharing_data_handler_rpc() override;

    bool create_video_mapping() override;
    void release_video_mapping() override;
    bool create_audio_mapping() override;
    void release_audio_mapping() override;
    uint8_t* audio_view() override;
    size_t audio_view_size() override;

    // Key 58: below 2 bytes the default name, which this process creates; otherwise the
    // name in `data` (UTF-16, length ÷ 2 units) of a mapping the client made.
    void set_video_mapping_name(const uint8_t* data, int32_t length);
    std::string video_mapping_name() const;
    std::string audio_mapping_name() const { return audio_name_; }

private:
    bool notify_name(int32_t code, const std::string& name);

    bool client_named_ = false;
    std::string video_name_;  // UTF-8
    std::string audio_name_;
    gmv_named_mapping audio_mapping_;
};
