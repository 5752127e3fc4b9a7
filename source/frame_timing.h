// Per-frame timing of the mirroring and share roads, for the road benchmarks (bench/app,
// bench/asproxy): from the moment the mirroring stream holds the last byte of a frame (the
// share receive channel its last packet) to the moment the main render node has written the
// decoded picture to shared memory and to the moment it hands it to its renderer.
//
// Off unless the process was started with MIRAVON_FRAME_TIMING naming a file that does not
// exist yet: only whoever starts the process can turn it on (nothing received, no setting and
// no call from the meeting client reaches it), and the file is made new, readable by its owner
// alone, never through a symbolic link and never over an existing file. When off, every hook
// costs one load of a pointer.
//
// The receipt time travels by the frame's media time (the sender time in milliseconds that
// the packet record and the decoded picture carry) from the stream to the video source, which
// stamps it on the frame it delivers; the render node reads it back from the frame. On the
// share road the media time is the decoded picture's timestamp, and the share converter
// stamps the frame it composes. Lines of the file, one per frame handed on and one at the end:
//   frame <ns from receipt to shared memory> <ns from receipt to renderer>
//         [<ns to decode start> <ns to delivery> <ns to the render node>]
//   received <n> delivered <n> handed_on <n> unmatched <n>
// The three stage times, from receipt as well, follow where the frame carries them all (the
// mirroring road's video source stamps when it started decoding the picture's packet and when
// it delivered the picture; the render node when the picture reached it): they tell which
// stage a slow frame lost its time in.
// counting the frames the stream completed, the pictures the video source delivered, those
// the render node handed to its renderer, and those among them without a known receipt.
// The last line is written, and the file flushed, by finish: when the log is destroyed, and
// at process exit for the process-wide one (which lives on, so that no late frame meets a
// destroyed log).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "source/container.h"

namespace Corvane {

// When a frame passed the stages before shared memory; 0 where unknown.
struct frame_stage_times {
    uint64_t decode_start_ns = 0;
    uint64_t delivered_ns = 0;
    uint64_t node_ns = 0;
};

class frame_timing_log {
public:
    // How many receipts are remembered for the video source to find: about two seconds of
    // 120 frames per second, far more than the road ever holds.
    static constexpr uint32_t kRemembered = 256;

    // Null when the file exists already or cannot be made.
    static std::unique_ptr<frame_timing_log> create(const std::string& path);
    ~frame_timing_log();
    frame_timing_log(const frame_timing_log&) = delete;
    frame_timing_log& operator=(const frame_timing_log&) = delete;

    // The process-wide log, made at first use from MIRAVON_FRAME_TIMING; null when off.
    static frame_timing_log* instance();

    static uint64_t now_ns();  // the monotonic clock

    // The mirroring stream completed the frame of media time `media_ms` at `at_ns`.
    void frame_received(uint32_t media_ms, uint64_t at_ns);
    // The video source delivers the picture of media time `media_ms`: when the newest frame
    // of that media time was received, 0 when it is not remembered.
    uint64_t frame_delivered(uint32_t media_ms);
    // The render node handed on a frame received at `received_ns` (0: unknown, counted but
    // not written).
    void frame_handed_on(uint64_t received_ns, uint64_t shm_ns, uint64_t render_ns, const frame_stage_times& stages = {});
    // Writes the counts and flushes; later frames are not written. Once only.
    void finish();

private:
    explicit frame_timing_log(std::FILE* file) : file_(file) {}

    struct receipt {
        uint32_t media_ms = 0;
        uint64_t at_ns = 0;  // 0: empty
    };
    mutable std::mutex lock_;
    std::FILE* file_;
    receipt receipts_[kRemembered];
    uint32_t next_ = 0;  // where the next receipt goes
    uint64_t received_ = 0;
    uint64_t delivered_ = 0;
    uint64_t handed_on_ = 0;
    uint64_t unmatched_ = 0;
    bool finished_ = false;
};

// The receipt time on a frame (a pair of the lower and upper 32 bits), for the render node.
bool SetVideoFrameReceivedAt(IContainer* frame, uint64_t at_ns);
uint64_t GetVideoFrameReceivedAt(IContainer* frame);  // 0 when absent
// When the video source started decoding the frame's packet and when it delivered the frame,
// in the same way; 0 for both when absent.
bool SetVideoFrameDecodeTimes(IContainer* frame, uint64_t decode_start_ns, uint64_t delivered_ns);
void GetVideoFrameDecodeTimes(IContainer* frame, uint64_t* decode_start_ns, uint64_t* delivered_ns);

}  // namespace Corvane
