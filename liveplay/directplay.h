// The engine behind the media session: its sinks, its decoders and its picture cache.
//
// open makes the sinks the configuration asks for; push wraps each item's bytes into a
// decoder-library packet, makes (or remakes) the decoder of the item's stream kind when the
// media type changes, and hands video and pictures to the video sink. Pictures the sender
// asks to keep are written as files into the cache folder and can be shown again by name;
// at most 16 are kept, the least recently stored or shown going first, and close deletes
// them all (the folder stays).
//
// Every operation runs under the media session's lock. The sinks' threads decode with the
// decoders made here; a replaced decoder stays alive for as long as the sink holds it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "liveplay/audio_sink.h"
#include "liveplay/decoder_base.h"
#include "liveplay/liveplay.h"
#include "liveplay/video_sink.h"

namespace ns_liveplay {

class directplay_t {
public:
    static constexpr size_t kMaxPictures = 16;

    directplay_t();
    virtual ~directplay_t();  // closes

    // Video (media type 0 or 2): a video sink opened on the configuration's observers, once.
    // Audio (0 or 1): the audio sink and its playback engine. The result of the last sink
    // step; 0 when there was none.
    virtual int32_t open(const liveplay_config* config);
    // By media type: 4096 a picture, 256 and above video, 1 to 255 audio; -31 for 0 and below.
    virtual int32_t push(const liveplay_item* item);
    // Destroys the sinks and then the decoders, and deletes every cached picture: 0.
    virtual int32_t close();
    // 5 volume, 6 and 7 observers (the video sink's result), 8 the cache folder, 9 the
    // resume point, 11 the audio device, 12 the end of the video stream (the video sink's
    // result); nothing without a value or the sink. 0 otherwise.
    virtual int32_t control(int32_t code, void* value);

    // What the engine holds now, for the program's own checks.
    video_sink_t* video_sink() const { return video_sink_.get(); }
    audio_direct_sink_t* audio_sink() const { return audio_sink_.get(); }
    const std::string& cache_folder() const { return cache_folder_; }

private:
    struct picture_cache_entry {
        std::string path;
        int32_t size = 0;
        int32_t flags = 0;
        uint32_t last_use = 0;
    };

    int32_t open_audio(const liveplay_config& config);
    int32_t push_audio(const liveplay_item& item);
    int32_t push_video(const liveplay_item& item);
    int32_t push_picture(const liveplay_item& item);
    // Makes *decoder anew for `media_type` unless it already decodes that type, and
    // registers it with the video sink: 0, -14 without such a decoder, or init's result.
    int32_t renew_video_decoder(std::shared_ptr<decoder_base_t>* decoder, int32_t media_type);
    int32_t store_picture(const liveplay_item& item);
    int32_t read_picture(const char* name, std::unique_ptr<uint8_t[]>* data, int32_t* length);
    void touch(picture_cache_entry& entry, int32_t flags);
    void evict_least_recent();
    // Sends `packet` over `data` to the video sink as the item's media type: its result.
    int32_t push_to_video_sink(int32_t media_type, int32_t rotation, const uint8_t* data, int32_t length,
                               int64_t pts);

    std::map<std::string, picture_cache_entry> picture_cache_;
    uint32_t use_counter_ = 0;
    std::unique_ptr<audio_direct_sink_t> audio_sink_;  // before the video sink it may follow
    std::unique_ptr<video_sink_t> video_sink_;
    std::shared_ptr<decoder_base_t> audio_decoder_;
    std::shared_ptr<decoder_base_t> video_decoder_;
    std::shared_ptr<decoder_base_t> picture_decoder_;
    std::mutex lock_;  // held by a decoder while it opens its codec
    liveplay_stream_info stream_info_;
    std::string cache_folder_;
    int32_t audio_format_[12] = {};  // channels, then the 11 codec parameters
    bool sinks_linked_ = false;
    int32_t failed_audio_type_ = 0;  // the media type whose decoder failed last, logged once
    AVPacket* packet_ = nullptr;  // reused for every item
};

// The media session's cache folder before the application names one: "Vexo/cache/" in the
// user's cache folder; empty when the user has none.
std::string default_cache_folder();

// Whether a picture name is a plain file name, which the cache may use as one.
bool plain_picture_name(const char* name);

}  // namespace ns_liveplay
