// A video decoding device for the hardware decode core's tests, with libavcodec as its
// decoder. It keeps 20 NV12 surfaces; for each submitted picture it rebuilds an Annex B
// access unit from the stream's parameter sets and the slices found at the slice-control
// locations of the bitstream buffer, decodes it into the chosen surface, and checks that
// every reference frame the picture parameters name sits on a surface that still holds
// that frame (its frame number and picture number). Its failures are scripted: pending
// frame starts, failing or throwing calls, a submission held until the test lets it go,
// a fence that stays busy.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/avc/krv_dxva_buffers.h"
#include "os/hwcodec.h"

namespace miravon::test {

// Stands in for the hardware behind the decode core: a picture goes from begin_frame, which picks
// the surface, through get_buffer, which the core fills, to submit, which checks, records and
// decodes it, and map_surface then exposes the pixels. create_decoder must come first, since it
// sets the geometry and surface count that the other calls use. Tests steer it through the public
// script fields and read the public records afterwards. Apart from the gate around submit, the
// state has no lock, so tests should read the records once the core is at rest.
class fake_accelerator final : public os::hwcodec::h264_decoder_device {
public:
    using buffer_kind = os::hwcodec::buffer_kind;
    using call_status = os::hwcodec::call_status;

    struct surface {
        std::vector<uint8_t> nv12;
        // Both numbers stay -1 until a picture is submitted into the surface, so a reference to an
        // unused surface fails the check unless the parameters also say -1.
        int frame_num = -1;
        int number = -1;  // the picture number it was decoded with
    };

    // `parameter_sets`: the stream's SPS and PPS NAL units with their start codes.
    // `slice_formats`: the mask of formats the device offers.
    explicit fake_accelerator(std::vector<uint8_t> parameter_sets, int slice_formats = 1 << os::hwcodec::kSliceFormatShort)
        : formats(slice_formats), parameter_sets_(std::move(parameter_sets)) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (context_) {
            // One thread and low delay keep libavcodec from holding pictures back: submit expects
            // a frame out for each access unit it sends in.
            context_->thread_count = 1;
            context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
            // On failure this resets context_ to null, which submit reports as a problem when it
            // is asked to decode.
            if (avcodec_open2(context_, codec, nullptr) != 0) avcodec_free_context(&context_);
        }
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~fake_accelerator() override {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }

    int slice_formats() const override { return formats; }
    bool choose_slice_format(int format) override {
        // Any format is accepted, even one outside the offered mask; submit uses it to tell the
        // size of a slice-control entry.
        format_ = format;
        return true;
    }
    void adapter_luid(uint32_t* low, int32_t* high) const override {
        *low = 0x1234;
        *high = 7;
    }

    bool create_decoder(int width, int height, int surfaces) override {
        // Counted before the scripted failure, so refused attempts show up in the record too.
        ++decoders_made;
        surfaces_made = surfaces;
        if (fail_create) return fail(-2);
        width_ = width;
        height_ = height;
        // Without a scripted pitch, a width of 176 gives (176 + 63) / 64 * 64 = 192.
        pitch_ = pitch > 0 ? pitch : (width + 63) / 64 * 64;
        chroma_rows_ = chroma_rows > 0 ? chroma_rows : height;
        // Making a decoder again drops all earlier pixels and frame numbers, so old references no
        // longer match.
        surfaces_.assign(static_cast<size_t>(surfaces), {});  // pixels come with the first write or read
        return true;
    }

    call_status begin_frame(int index) override {
        ++begins;
        // Each pending answer uses up one scripted count and leaves current_ alone; with
        // pending_begins = 2 the third call goes through.
        if (pending_begins > 0) {
            --pending_begins;
            status_ = -3;
            return call_status::pending;
        }
        if (index < 0 || index >= static_cast<int>(surfaces_.size())) {
            fail(-4);
            return call_status::failed;
        }
        current_ = index;
        return call_status::done;
    }

    void* get_buffer(buffer_kind kind, uint32_t* capacity) override {
        std::vector<uint8_t>& b = buffers_[slot(kind)];
        // The bitstream buffer is as large as one surface, so its capacity follows the geometry;
        // the others get 1 MiB. Contents survive from picture to picture, because resizing to the
        // same size clears nothing.
        b.resize(kind == buffer_kind::bitstream ? surface_bytes() : 1 << 20);
        // A scripted kind shrinks to 8 bytes, to show how the core handles a buffer too small for
        // its data. The default of -1 is meant to match no kind.
        if (kind == small_buffer) b.resize(8);
        *capacity = static_cast<uint32_t>(b.size());
        return b.data();
    }
    bool release_buffer(buffer_kind) override { return true; }

    bool submit(const os::hwcodec::buffer_desc* descs, int count) override {
        {
            // Announces that the call has arrived, then sleeps until let_go clears hold. The wait
            // releases the lock, which lets the test thread take it meanwhile.
            std::unique_lock<std::mutex> lock(gate_);
            held_ = hold;
            gate_changed_.notify_all();
            gate_changed_.wait(lock, [&] { return !hold; });
            held_ = false;
        }
        // Thrown before anything is recorded, so a faulting submission leaves no entry in the
        // lists.
        if (throw_in_submit) throw std::runtime_error("driver fault");
        // A kind without a descriptor keeps its size from the previous picture.
        for (int i = 0; i < count; ++i)
            sizes_[slot(descs[i].kind)] = descs[i].size;
        // Must precede check_references, which takes the picture's index from the length of this
        // list.
        submitted.push_back(pp());
        matrices.emplace_back();
        std::memcpy(&matrices.back(), buffers_[slot(buffer_kind::inverse_quantization)].data(), sizeof matrices.back());
        bitstreams.emplace_back(buffers_[slot(buffer_kind::bitstream)].begin(),
                                buffers_[slot(buffer_kind::bitstream)].begin() + sizes_[slot(buffer_kind::bitstream)]);
        slice_controls.emplace_back(buffers_[slot(buffer_kind::slice_control)].begin(),
                                    buffers_[slot(buffer_kind::slice_control)].begin() + sizes_[slot(buffer_kind::slice_control)]);
        ns_avc::krvDxvaPicParamsH264 params = pp();
        // Runs before the target surface is relabelled below, so references are compared with what
        // the surfaces held before this picture.
        check_references(params);
        // The access unit as a stream carries it.
        std::vector<uint8_t> unit = parameter_sets_;
        const uint8_t* bits = buffers_[slot(buffer_kind::bitstream)].data();
        const uint32_t entry = format_ == os::hwcodec::kSliceFormatLong ? sizeof(ns_avc::krvDxvaSliceLong)
                                                                        : sizeof(ns_avc::krvDxvaSliceShort);
        // Whole entries only; a trailing partial entry is ignored.
        const uint32_t slices = sizes_[slot(buffer_kind::slice_control)] / entry;
        for (uint32_t s = 0; s < slices; ++s) {
            ns_avc::krvDxvaSliceShort c;  // the first 10 bytes of either format
            std::memcpy(&c, buffers_[slot(buffer_kind::slice_control)].data() + s * entry, sizeof c);
            // Stops before the target is relabelled, so the surface keeps the numbers of its
            // previous picture.
            if (c.BSNALunitDataLocation + c.SliceBytesInBuffer > sizes_[slot(buffer_kind::bitstream)])
                return note("slice " + std::to_string(s) + " lies outside the bitstream");
            unit.insert(unit.end(), bits + c.BSNALunitDataLocation, bits + c.BSNALunitDataLocation + c.SliceBytesInBuffer);
        }
        slices_per_picture.push_back(static_cast<int>(slices));
        surface& target = surfaces_[static_cast<size_t>(current_)];
        // Labelled even when decoding is off, so reference checks still work for crafted streams.
        target.frame_num = params.frame_num;
        target.number = params.CurrFieldOrderCnt[0];
        if (!decode_pictures) return true;
        target.nv12.resize(surface_bytes());
        if (!context_) return note("libavcodec has no H.264 decoder");
        // The packet only borrows the vector's memory and holds no reference to it; libavcodec
        // copies such data when it needs to keep it.
        packet_->data = unit.data();
        packet_->size = static_cast<int>(unit.size());
        if (avcodec_send_packet(context_, packet_) < 0) return note("libavcodec refused the access unit");
        if (avcodec_receive_frame(context_, frame_) < 0) return note("libavcodec gave no picture");
        // Copies the area common to surface and frame, row by row because the pitches differ. A
        // cropped frame is smaller than its surface, and the rest keeps its earlier bytes.
        for (int y = 0; y < height_ && y < frame_->height; ++y)
            std::memcpy(target.nv12.data() + static_cast<size_t>(y) * pitch_, frame_->data[0] + static_cast<ptrdiff_t>(y) * frame_->linesize[0],
                        static_cast<size_t>(std::min(width_, frame_->width)));
        // The decoder gives separate U and V planes, while NV12 wants them interleaved: the sample
        // at x = 3 goes to bytes 6 and 7 of its row.
        uint8_t* chroma = target.nv12.data() + static_cast<size_t>(pitch_) * chroma_rows_;
        for (int y = 0; y < height_ / 2 && y < (frame_->height + 1) / 2; ++y)
            for (int x = 0; x < width_ / 2 && x < (frame_->width + 1) / 2; ++x) {
                chroma[static_cast<size_t>(y) * pitch_ + 2 * x] = frame_->data[1][y * frame_->linesize[1] + x];
                chroma[static_cast<size_t>(y) * pitch_ + 2 * x + 1] = frame_->data[2][y * frame_->linesize[2] + x];
            }
        av_frame_unref(frame_);
        return true;
    }
    bool end_frame() override { return true; }

    bool query_status(int) override {
        ++status_queries;
        // With the failure scripted, fail stores -6 and its false becomes the result.
        return !fail_status_query || fail(-6);
    }

    bool map_surface(int index, const uint8_t** data, uint32_t* pitch, size_t* chroma_offset) override {
        if (index < 0 || index >= static_cast<int>(surfaces_.size())) return fail(-5);
        std::vector<uint8_t>& pixels = surfaces_[static_cast<size_t>(index)].nv12;
        // A surface not yet written gets its pixels here, as zeros. Later calls find the same
        // size, so the pointer handed out holds until create_decoder runs again.
        pixels.resize(surface_bytes());
        *data = pixels.data();
        *pitch = static_cast<uint32_t>(pitch_);
        *chroma_offset = static_cast<size_t>(pitch_) * chroma_rows_;
        return true;
    }
    void unmap_surface(int) override {}

    bool issue_fence() override { return true; }
    call_status poll_fence() override {
        ++polls;
        // Like pending_begins, counts down one busy answer per call.
        if (busy_polls > 0) {
            --busy_polls;
            return call_status::pending;
        }
        return call_status::done;
    }

    void* native_display() override { return this; }
    // A made-up handle that lets tests recognise the surface: index 3 gives 0x1003.
    uint32_t native_surface(int index) override { return 0x1000u + static_cast<uint32_t>(index); }
    const void* export_surface(int) override { return &prime_; }
    int64_t last_status() const override { return status_; }

    // Blocks the caller until submit() is held (hold set before the picture).
    void wait_until_held() {
        std::unique_lock<std::mutex> lock(gate_);
        gate_changed_.wait(lock, [&] { return held_; });
    }
    void let_go() {
        // hold changes under the same lock as the wait in submit, so the wake-up cannot be missed.
        std::lock_guard<std::mutex> lock(gate_);
        hold = false;
        gate_changed_.notify_all();
    }

    // Needs at least one submitted picture.
    const ns_avc::krvDxvaPicParamsH264& last_params() const { return submitted.back(); }

    // The surface bytes (NV12 with the chroma rows after `chroma_rows` luma rows).
    size_t surface_bytes() const { return static_cast<size_t>(pitch_) * (chroma_rows_ + height_ / 2); }
    // The pixels exist only once a decoding submit or a map_surface has sized them.
    const uint8_t* surface_pixels(int index) const { return surfaces_[static_cast<size_t>(index)].nv12.data(); }
    int surface_pitch() const { return pitch_; }

    // Script.
    int formats;
    int pitch = 0;        // 0: the width rounded up to 64
    int chroma_rows = 0;  // rows before the chroma plane; 0: the height
    bool fail_status_query = false;
    int pending_begins = 0;
    int busy_polls = 0;
    bool fail_create = false;
    bool throw_in_submit = false;
    bool hold = false;  // guarded by gate_ once the core runs
    bool decode_pictures = true;  // false: record the buffers only (crafted streams)
    buffer_kind small_buffer = static_cast<buffer_kind>(-1);
    // Record.
    int decoders_made = 0;
    int surfaces_made = 0;
    int begins = 0;
    int polls = 0;
    int status_queries = 0;
    std::vector<std::string> problems;
    std::vector<ns_avc::krvDxvaPicParamsH264> submitted;  // per picture, with its matrices and slice control
    std::vector<ns_avc::krvDxvaQMatrixH264> matrices;
    std::vector<std::vector<uint8_t>> slice_controls;
    std::vector<std::vector<uint8_t>> bitstreams;
    std::vector<int> slices_per_picture;

private:
    static int slot(buffer_kind kind) {
        switch (kind) {
        case buffer_kind::picture_parameters:
            return 0;
        case buffer_kind::inverse_quantization:
            return 1;
        case buffer_kind::slice_control:
            return 2;
        // The bitstream lands here, along with any kind not named above.
        default:
            return 3;
        }
    }
    ns_avc::krvDxvaPicParamsH264 pp() const {
        ns_avc::krvDxvaPicParamsH264 p;
        // Copied out because the buffer is plain bytes without a guaranteed alignment for the
        // struct.
        std::memcpy(&p, buffers_[0].data(), sizeof p);
        return p;
    }
    bool fail(int64_t status) {
        // The false return lets callers set the status and leave in one statement.
        status_ = status;
        return false;
    }
    bool note(const std::string& problem) {
        problems.push_back(problem);
        return fail(-1);
    }
    void check_references(const ns_avc::krvDxvaPicParamsH264& p) {
        const int current = p.CurrPic.bPicEntry;
        if (current != current_) problems.emplace_back("CurrPic names another surface than the frame began on");
        for (int j = 0; j < 16; ++j) {
            // 0xFF marks an unused entry. Otherwise the low seven bits are the surface and the top
            // bit marks a long-term reference: 0x83 is surface 3, long-term.
            const uint8_t e = p.RefFrameList[j].bPicEntry;
            if (e == 0xFF) continue;
            const int index = e & 0x7F;
            const std::string where = "picture " + std::to_string(submitted.size() - 1) + " reference " + std::to_string(j);
            if (index >= static_cast<int>(surfaces_.size())) {
                problems.push_back(where + ": no such surface");
                continue;
            }
            const surface& s = surfaces_[static_cast<size_t>(index)];
            if (index == current) problems.push_back(where + ": decoded over");
            // The picture number must match for both kinds of reference, but frame_num only for
            // short-term ones, since FrameNumList holds a long-term index for the others.
            if (s.number != p.FieldOrderCntList[j][0] || ((e & 0x80) == 0 && s.frame_num != p.FrameNumList[j]))
                problems.push_back(where + ": surface " + std::to_string(index) + " holds another frame");
        }
    }

    std::vector<uint8_t> parameter_sets_;
    int format_ = 0;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int width_ = 0, height_ = 0, pitch_ = 0, chroma_rows_ = 0;
    int prime_ = 0;
    int current_ = -1;
    std::vector<surface> surfaces_;
    // The first buffer has its size from the start, so pp() has bytes to read even before
    // get_buffer was called for it.
    std::vector<uint8_t> buffers_[4] = {std::vector<uint8_t>(1 << 20), {}, {}, {}};
    uint32_t sizes_[4] = {};
    // Keeps the latest failure or pending code; a later success does not clear it.
    int64_t status_ = 0;
    std::mutex gate_;
    std::condition_variable gate_changed_;
    bool held_ = false;
};

}  // namespace miravon::test
