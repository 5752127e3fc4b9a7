/*
 * Carries nanosecond timestamps on video frames and turns them into one line of delays per frame.
 * A receipt goes into a ring under its media time, a delivery looks it up there, and the hand-on
 * writes the differences from receipt. Between those steps the times sit on the frame as pairs of
 * 32-bit halves. The ring, the counts and the output file are shared under one lock, and the
 * totals are written last, after which no frame line follows.
 */
#include "source/frame_timing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <ctime>

namespace Corvane {

namespace {

// pair: (lower, upper) 32 bits of the monotonic time in nanoseconds at which the mirroring
// stream completed the frame. Only present while frame timing is on.
constexpr TVNGUID kReceivedAtKey = {
    0x5B0E6C21, 0x93D4, 0x4A7F, {0xB1, 0x62, 0x0C, 0x8E, 0x47, 0xD5, 0x29, 0xA3}};
// The same for the video source's decode start and delivery.
constexpr TVNGUID kDecodeStartAtKey = {
    0x5B0E6C22, 0x93D4, 0x4A7F, {0xB1, 0x62, 0x0C, 0x8E, 0x47, 0xD5, 0x29, 0xA3}};
constexpr TVNGUID kDeliveredAtKey = {
    0x5B0E6C23, 0x93D4, 0x4A7F, {0xB1, 0x62, 0x0C, 0x8E, 0x47, 0xD5, 0x29, 0xA3}};

bool set_time(IContainer* frame, const TVNGUID& key, uint64_t at_ns) {
    return frame != nullptr &&
           frame->SetPair(key, static_cast<uint32_t>(at_ns), static_cast<uint32_t>(at_ns >> 32)) == CORVANE_OK;
}

uint64_t get_time(IContainer* frame, const TVNGUID& key) {
    uint32_t pair[2] = {0, 0};
    if (frame == nullptr || frame->GetPair(key, pair) != CORVANE_OK) return 0;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. 5000000000 ns is
    // stored as lower 705032704 and upper 1, and joins back to the same number.
    return uint64_t{pair[1]} << 32 | pair[0];
}

}  // namespace

std::unique_ptr<frame_timing_log> frame_timing_log::create(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        // A failed fdopen does not take over the descriptor, so it is closed here; after success
        // fclose closes it.
        return nullptr;
    }
    // Private constructor; the caller owns it.
    return std::unique_ptr<frame_timing_log>(new frame_timing_log(file));
}

frame_timing_log::~frame_timing_log() {
    finish();
    std::fclose(file_);
}

frame_timing_log* frame_timing_log::instance() {
    // Never destroyed: threads of the program may still hand on a frame while it exits. The
    // counts are written and the file flushed at exit instead.
    static frame_timing_log* const log = [] {
        const char* path = std::getenv("MIRAVON_FRAME_TIMING");
        frame_timing_log* made = path != nullptr && *path != 0 ? create(path).release() : nullptr;
        // Registered only when a log was made, so instance() is not null inside the handler.
        if (made != nullptr) std::atexit([] { instance()->finish(); });
        return made;
    }();
    return log;
}

void frame_timing_log::finish() {
    std::lock_guard hold(lock_);
    // The destructor and the exit handler both come here; the flag keeps the totals to a single
    // line.
    if (finished_) return;
    finished_ = true;
    std::fprintf(file_, "received %" PRIu64 " delivered %" PRIu64 " handed_on %" PRIu64 " unmatched %" PRIu64 "\n",
                 received_, delivered_, handed_on_, unmatched_);
    std::fflush(file_);
}

uint64_t frame_timing_log::now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void frame_timing_log::frame_received(uint32_t media_ms, uint64_t at_ns) {
    std::lock_guard hold(lock_);
    receipts_[next_] = {media_ms, at_ns};
    next_ = (next_ + 1) % kRemembered;
    ++received_;
}

uint64_t frame_timing_log::frame_delivered(uint32_t media_ms) {
    std::lock_guard hold(lock_);
    ++delivered_;
    // Newest first: a media time that comes again (a sender restarting its clock) means the
    // latest frame.
    for (uint32_t i = 1; i <= kRemembered; ++i) {
        // Adding kRemembered first keeps the difference from going below zero: with next_ at 0, i
        // = 1 reads slot 255, the newest, and i = 256 reads slot 0, the oldest.
        const receipt& r = receipts_[(next_ + kRemembered - i) % kRemembered];
        // Slots fill in order, so every slot older than an empty one is empty too.
        if (r.at_ns == 0) break;
        if (r.media_ms == media_ms) return r.at_ns;
    }
    return 0;
}

void frame_timing_log::frame_handed_on(uint64_t received_ns, uint64_t shm_ns, uint64_t render_ns,
                                       const frame_stage_times& stages) {
    std::lock_guard hold(lock_);
    if (finished_) return;
    ++handed_on_;
    // The differences below are unsigned, so a time before the receipt would wrap to a huge delay.
    // Such frames count as unmatched as well.
    if (received_ns == 0 || shm_ns < received_ns || render_ns < received_ns) {
        ++unmatched_;
        return;
    }
    // Received at 1000, in shared memory at 4000 and rendered at 9000 gives "frame 3000 8000".
    std::fprintf(file_, "frame %" PRIu64 " %" PRIu64, shm_ns - received_ns, render_ns - received_ns);
    // received_ns is not 0 here, so a stage left at 0 breaks this chain and all three columns are
    // left out together.
    if (stages.decode_start_ns >= received_ns && stages.delivered_ns >= stages.decode_start_ns &&
        stages.node_ns >= stages.delivered_ns)
        std::fprintf(file_, " %" PRIu64 " %" PRIu64 " %" PRIu64, stages.decode_start_ns - received_ns,
                     stages.delivered_ns - received_ns, stages.node_ns - received_ns);
    std::fputc('\n', file_);
}

bool SetVideoFrameReceivedAt(IContainer* frame, uint64_t at_ns) {
    return set_time(frame, kReceivedAtKey, at_ns);
}

uint64_t GetVideoFrameReceivedAt(IContainer* frame) {
    return get_time(frame, kReceivedAtKey);
}

bool SetVideoFrameDecodeTimes(IContainer* frame, uint64_t decode_start_ns, uint64_t delivered_ns) {
    // The second time is tried only if the first was stored, so false can leave a frame with just
    // its decode start.
    return set_time(frame, kDecodeStartAtKey, decode_start_ns) && set_time(frame, kDeliveredAtKey, delivered_ns);
}

void GetVideoFrameDecodeTimes(IContainer* frame, uint64_t* decode_start_ns, uint64_t* delivered_ns) {
    *decode_start_ns = get_time(frame, kDecodeStartAtKey);
    *delivered_ns = get_time(frame, kDeliveredAtKey);
}

}  // namespace Corvane
