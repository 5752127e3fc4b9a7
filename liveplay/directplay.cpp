/*
 * Sorts each incoming item by media type into audio, video or picture, gets a decoder of that type
 * ready, and hands the bytes to the matching sink in one reused packet. open must come first,
 * since a push whose sink was not made returns bad_argument. Decoders are made on demand and
 * shared with the sinks that decode with them. Pictures may take a detour through a map of files,
 * which store_picture fills and read_picture reads back. close takes the sinks, decoders and files
 * down, after which open can start again.
 */
#include "liveplay/directplay.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "common/platform/util/log.h"
#include "os/user_folders.h"

namespace ns_liveplay {
namespace {

// Makes the folder and any missing folder above it, private to the user. `path` may end in
// a separator.
void make_folders(const std::string& path) {
    // Starting at 1 skips a leading separator, and reaching size() covers a path without a
    // trailing one. "/a/b/" tries "/a", "/a/b" and "/a/b/", the last of which already exists.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        const std::string level = path.substr(0, at);
        // Nothing is reported from here: a folder that could not be made shows up later as
        // cannot_open from store_picture.
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

std::string default_cache_folder() {
    const std::string user = os::user_cache_folder();
    // The trailing separator is needed because store_picture appends the picture name directly to
    // the folder.
    return user.empty() ? user : user + "/Vexo/cache/";
}

bool plain_picture_name(const char* name) {
    if (name == nullptr || *name == 0) return false;
    // "a.jpg" passes, while "a/b.jpg" and "c:x" are refused because they could name another place.
    if (std::strpbrk(name, "/\\:") != nullptr) return false;
    return std::strcmp(name, "..") != 0;
}

// The packet may be null when memory is short; the push paths test for that and return
// out_of_memory.
directplay_t::directplay_t() : cache_folder_(default_cache_folder()), packet_(av_packet_alloc()) {}

directplay_t::~directplay_t() {
    directplay_t::close();
    // Freed after close because the sinks were handed pointers to this packet.
    av_packet_free(&packet_);
}

int32_t directplay_t::open(const liveplay_config* config) {
    if (config == nullptr) return liveplay_rc::bad_argument;
    int32_t result = 0;
    if ((config->media_type == 0 || config->media_type == 2) && !video_sink_) {
        video_sink_.reset(new (std::nothrow) video_sink_t);  // owned by video_sink_; null without memory
        if (!video_sink_) return liveplay_rc::out_of_memory;
        result = video_sink_->open(config->observers);
        if (result < 0) return result;
    }
    if (config->media_type == 0 || config->media_type == 1) {
        result = open_audio(*config);
        if (result < 0) return result;
        // Kept because the audio decoder is made later, by push_audio, which passes this array to
        // its init.
        audio_format_[0] = config->channels;
        std::memcpy(audio_format_ + 1, config->codec_params, sizeof config->codec_params);
    }
    sinks_linked_ = video_sink_ && audio_sink_;
    // Redone at each open, so sinks made by separate calls are linked too: media type 2 and then 1
    // links them on the second call. The audio sink gets a plain pointer, so the video sink must
    // outlive it.
    if (audio_sink_) audio_sink_->set_clock_follower(sinks_linked_ ? video_sink_.get() : nullptr);
    return result;
}

// A later open keeps the sink and its engine and only empties its queue.
int32_t directplay_t::open_audio(const liveplay_config& config) {
    if (audio_sink_) {
        audio_sink_->reset();
        return 0;
    }
    // Owned by audio_sink_; null without memory.
    audio_sink_.reset(new (std::nothrow) audio_direct_sink_t(config.pcm_receiver));
    if (!audio_sink_) return liveplay_rc::out_of_memory;
    if (const int32_t result = audio_sink_->create_engine(); result < 0) return result;
    return audio_sink_->configure_engine(config.channels, config.sample_rate);
}

int32_t directplay_t::push(const liveplay_item* item) {
    if (item == nullptr) return liveplay_rc::bad_argument;
    // Tested before the video range, because the picture type 4096 is also above 256 and would
    // otherwise go to push_video.
    if (item->media_type == liveplay_media::jpeg) return push_picture(*item);
    if (item->media_type >= liveplay_media::h264) return push_video(*item);
    if (item->media_type <= 0) return liveplay_rc::not_supported;
    return push_audio(*item);
}

// A decoder that cannot be opened drops the stream's audio, item by item, and is tried
// again with the next item; the session goes on serving.
int32_t directplay_t::push_audio(const liveplay_item& item) {
    if (!audio_sink_) return liveplay_rc::bad_argument;
    bool first_of_decoder = false;
    if (!audio_decoder_ || audio_decoder_->get_media_type() != item.media_type) {
        // The sink lets go of the old decoder first, so items of the new type are not decoded with
        // it.
        audio_sink_->set_decoder(nullptr);
        audio_decoder_.reset();
        std::shared_ptr<decoder_base_t> made = create_decoder(item.media_type);
        if (!made) return liveplay_rc::out_of_memory;
        if (const int32_t result = made->init(item.media_type, audio_format_); result < 0) {
            // Logs only when the failing type differs from the last one. Failures of types A, A,
            // B, A log three lines, and a decoder that opens clears the memory.
            if (failed_audio_type_ != item.media_type)
                TVN_LOG(ERROR, "directplay_t::push_audio no decoder, its audio is dropped, media type = "
                                   << item.media_type << ", rv = " << result);
            failed_audio_type_ = item.media_type;
            return result;
        }
        failed_audio_type_ = 0;
        // Set only after init succeeded, so a failed type leaves this empty and the next item
        // tries again.
        audio_decoder_ = made;
        audio_sink_->set_decoder(std::move(made));
        first_of_decoder = true;
    }
    if (item.info == nullptr) return liveplay_rc::bad_argument;
    if (packet_ == nullptr) return liveplay_rc::out_of_memory;
    if (item.length < 0 || (item.data == nullptr && item.length > 0)) return liveplay_rc::bad_argument;
    // The packet borrows the caller's bytes and is given no buffer reference, so the unref below
    // does not free them.
    packet_->data = const_cast<uint8_t*>(item.data);
    packet_->size = item.length;
    packet_->pts = item.info->timestamp;
    // The field normally holds a byte position; here it carries the item's sequence number to the
    // sink.
    packet_->pos = item.info->sequence;
    packet_->flags = first_of_decoder ? AV_PKT_FLAG_KEY : 0;
    liveplay_sink_packet record;
    record.media_type = item.media_type;
    record.packet = packet_;
    // This is the size of the packet structure; the payload's length travels in packet_->size.
    record.length = sizeof(AVPacket);
    const int32_t result = audio_sink_->push(&record);
    // Also resets the fields to their defaults. push_to_video_sink sets neither pos nor flags, so
    // without this a video packet would inherit those of the last audio item.
    av_packet_unref(packet_);
    return result;
}

int32_t directplay_t::push_video(const liveplay_item& item) {
    if (!video_sink_) return liveplay_rc::bad_argument;
    if (const int32_t result = renew_video_decoder(&video_decoder_, item.media_type); result < 0) return result;
    if (item.info == nullptr) return liveplay_rc::bad_argument;
    return push_to_video_sink(item.media_type, item.rotation, item.data, item.length, item.info->timestamp);
}

int32_t directplay_t::push_picture(const liveplay_item& item) {
    if (!video_sink_) return liveplay_rc::bad_argument;
    // Repeats the test inside renew_video_decoder so that the folder is made only along with a new
    // decoder. control must therefore name the folder before the first picture for it to be made
    // here.
    if (!picture_decoder_ || picture_decoder_->get_media_type() != liveplay_media::jpeg) {
        if (const int32_t result = renew_video_decoder(&picture_decoder_, liveplay_media::jpeg); result < 0)
            return result;
        if (!cache_folder_.empty()) make_folders(cache_folder_);
    }
    if (item.info == nullptr) return liveplay_rc::bad_argument;
    const liveplay_item_info& info = *item.info;

    int32_t result = 0;
    // Store and show are independent: with both, the picture is saved and then shown from the
    // item's own bytes, and a failed save also stops the showing.
    if (info.flags & liveplay_picture::store) {
        result = store_picture(item);
        if (result < 0) return result;
    }
    if (!(info.flags & liveplay_picture::show)) return result;

    const uint8_t* data = item.data;
    int32_t length = item.length;
    std::unique_ptr<uint8_t[]> loaded;
    // An item without bytes asks for a cached picture by name. The loaded copy lives until this
    // method returns.
    if (data == nullptr) {
        result = read_picture(info.name, &loaded, &length);
        if (result < 0) return result;
        data = loaded.get();
    }
    // Showing counts as use even when the bytes came with the item, which protects the entry from
    // eviction; a name that was never stored is passed over.
    if (info.name != nullptr) {
        if (const auto found = picture_cache_.find(info.name); found != picture_cache_.end())
            touch(found->second, info.flags);
    }
    return push_to_video_sink(liveplay_media::jpeg, 0, data, length, 0);
}

// Callers must have checked video_sink_, which is used here without a test.
int32_t directplay_t::renew_video_decoder(std::shared_ptr<decoder_base_t>* decoder, int32_t media_type) {
    if (*decoder && (*decoder)->get_media_type() == media_type) return 0;
    // Emptied before the attempt, so a failure is retried with the next item instead of leaving a
    // decoder of the wrong type.
    decoder->reset();
    std::shared_ptr<decoder_base_t> made = create_decoder(media_type);
    if (!made) return liveplay_rc::out_of_memory;
    // For video and pictures the second argument is the mutex; push_audio passes its format array
    // there. Registering comes after this, so the sink gets only decoders that opened.
    if (const int32_t result = made->init(media_type, &lock_); result < 0) return result;
    *decoder = made;
    video_sink_->register_decoder(std::move(made));
    return 0;
}

int32_t directplay_t::push_to_video_sink(int32_t media_type, int32_t rotation, const uint8_t* data, int32_t length,
                                         int64_t pts) {
    if (packet_ == nullptr) return liveplay_rc::out_of_memory;
    if (length < 0 || (data == nullptr && length > 0)) return liveplay_rc::bad_argument;
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = length;
    packet_->pts = pts;
    liveplay_sink_packet record;
    record.media_type = media_type;
    record.rotation = rotation;
    record.info_size = sizeof stream_info_;
    // ff_videodec_t::decode rejects a packet whose info is null, so the record must carry one.
    record.info = &stream_info_;
    record.packet = packet_;
    record.length = sizeof(AVPacket);
    const int32_t result = video_sink_->push(&record);
    av_packet_unref(packet_);
    return result;
}

// ---- the picture cache

int32_t directplay_t::store_picture(const liveplay_item& item) {
    const char* name = item.info->name;
    // The name becomes part of a path: only a plain file name stays inside the cache folder.
    if (!plain_picture_name(name)) return liveplay_rc::bad_argument;
    // A known name keeps its first file: new bytes under the same name are not written, only its
    // use and flags are renewed.
    if (const auto found = picture_cache_.find(name); found != picture_cache_.end()) {
        touch(found->second, item.info->flags);
        return 0;
    }
    if (item.length < 0 || (item.data == nullptr && item.length > 0)) return liveplay_rc::bad_argument;
    // Runs before the insertion, so 16 entries drop to 15 and the new one makes 16 again.
    if (picture_cache_.size() >= kMaxPictures) evict_least_recent();
    if (cache_folder_.empty()) return liveplay_rc::cannot_open;

    const std::string path = cache_folder_ + name + ".tmp";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return liveplay_rc::cannot_open;
    const size_t length = static_cast<size_t>(item.length);
    const size_t written = length > 0 ? std::fwrite(item.data, 1, length, file) : 0;
    // Buffered bytes may reach the disk only here, so a full disk can show up as a failed close
    // after a complete fwrite.
    const bool closed = std::fclose(file) == 0;
    if (written < length || !closed) {
        std::remove(path.c_str());  // not kept: a partial file would outlive the cache
        return liveplay_rc::out_of_range;
    }
    // Added only once the file is whole. The full path is kept, so naming another cache folder
    // later does not lose this file.
    picture_cache_entry& entry = picture_cache_[name];
    entry.path = path;
    entry.size = static_cast<int32_t>(written);
    touch(entry, item.info->flags);
    return 0;
}

int32_t directplay_t::read_picture(const char* name, std::unique_ptr<uint8_t[]>* data, int32_t* length) {
    if (name == nullptr) return liveplay_rc::bad_argument;
    const auto found = picture_cache_.find(name);
    if (found == picture_cache_.end()) return liveplay_rc::not_cached;
    const picture_cache_entry& entry = found->second;
    FILE* file = std::fopen(entry.path.c_str(), "rb");
    if (file == nullptr) return liveplay_rc::cannot_open;
    // Owned by the caller's *data; null without memory.
    data->reset(new (std::nothrow) uint8_t[static_cast<size_t>(entry.size) + 16]);
    if (!*data) {
        std::fclose(file);
        return liveplay_rc::no_buffer;
    }
    const size_t read = std::fread(data->get(), 1, static_cast<size_t>(entry.size), file);
    std::fclose(file);
    *length = static_cast<int32_t>(read);
    // The file has become shorter than what was stored. The buffer is dropped, and the caller must
    // go by the result, since *length already holds the short count.
    if (read < static_cast<size_t>(entry.size)) {
        data->reset();
        return liveplay_rc::out_of_range;
    }
    return 0;
}

void directplay_t::touch(picture_cache_entry& entry, int32_t flags) {
    // A running count instead of a clock: a higher number means a later use.
    entry.last_use = ++use_counter_;
    entry.flags = flags;
}

// The entry used longest ago; of equal ones the first by name.
void directplay_t::evict_least_recent() {
    auto oldest = picture_cache_.begin();
    for (auto it = picture_cache_.begin(); it != picture_cache_.end(); ++it) {
        if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    // With an empty map begin() equals end() and the loop never runs, so nothing is dereferenced
    // before this test.
    if (oldest == picture_cache_.end()) return;
    std::remove(oldest->second.path.c_str());
    picture_cache_.erase(oldest);
}

int32_t directplay_t::close() {
    // It also holds a plain pointer to the video sink when the two are linked, so it must go
    // before that one.
    audio_sink_.reset();  // stops the playout thread, which decodes with the audio decoder
    audio_decoder_.reset();
    video_sink_.reset();
    video_decoder_.reset();
    picture_decoder_.reset();
    sinks_linked_ = false;
    // The map is the only record of these files, so they must be deleted before it is cleared.
    for (const auto& [name, entry] : picture_cache_)
        std::remove(entry.path.c_str());
    picture_cache_.clear();
    return 0;
}

// The code decides what type value is cast to, so the caller must pass a pointer that matches it.
int32_t directplay_t::control(int32_t code, void* value) {
    if (value == nullptr) return 0;
    switch (code) {
        case liveplay_control::attach_observers:
        case liveplay_control::detach_observers:
            return video_sink_ ? video_sink_->control(*static_cast<const liveplay_observer_list*>(value)) : 0;
        case liveplay_control::cache_folder:
            // Copied into the string, so the caller's text need not last. It must end in a
            // separator, as none is added.
            cache_folder_ = static_cast<const char*>(value);
            return 0;
        case liveplay_control::volume:
            // Without an audio sink the volume is dropped, not remembered, so it has to be sent
            // after open.
            if (audio_sink_) audio_sink_->set_volume(*static_cast<const int32_t*>(value));
            return 0;
        case liveplay_control::resume_point:
            if (audio_sink_) audio_sink_->set_resume_sequence(static_cast<const liveplay_resume_point*>(value)->sequence);
            return 0;
        case liveplay_control::audio_device:
            if (audio_sink_) audio_sink_->set_output_device(*static_cast<const int32_t*>(value));
            return 0;
        case liveplay_control::end_of_stream:
            return video_sink_ ? video_sink_->end_stream(*static_cast<const uint32_t*>(value)) : 0;
        default:
            return 0;
    }
}

}  // namespace ns_liveplay
