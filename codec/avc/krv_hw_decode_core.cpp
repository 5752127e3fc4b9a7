/*
 * Decodes AVC pictures on a video device, using a software parser for the headers and reference
 * lists. DecodeFrame() feeds NAL units to the parser, whose reports arrive in OnInfo() on the way
 * and fill the parameter, slice and reference buffers. When a picture is complete, a worker thread
 * submits those buffers in Execute() and produces the picture in Output(), while the caller waits
 * for a limited time. Open() must come before decoding, and Setup() before SetSequence(), which
 * creates the decoder for the picture size. Buffers, job and picture are members shared by both
 * threads, which works because the caller leaves them alone until the wait ends.
 */
#include "codec/avc/krv_hw_decode_core.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "codec/avc/krv_pps.h"
#include "codec/avc/krv_slice_header.h"
#include "codec/avc/krv_sps.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

using ns_util::krv_error_number;
using ns_util::krv_failed;
using ns_util::krv_result;
namespace ctl = krv_core_control;

namespace {

constexpr uint32_t kNoMemory = 17;
constexpr uint32_t kNoCore = 18;
constexpr uint32_t kBufferTooSmall = 19;
constexpr uint32_t kDeviceFailed = 50;
constexpr uint32_t kException = 54;
constexpr uint32_t kWorkerTimedOut = 1074;  // 50 with the flag 0x400
constexpr uint32_t kGpuBusy = 1076;         // 52 with the flag 0x400
constexpr uint32_t kNoWorker = 11;
constexpr int kCopyBufferTag = 0x6877;
// Execute() sleeps 10 ms between attempts, so five attempts add at most four sleeps, about 40 ms.
constexpr int kBeginAttempts = 5;
constexpr int kFencePolls = 100;

krv_result exception_error() {
    return KRV_ERROR(kException);
}

}  // namespace

// Returns the stride of the copy, which the caller needs to find the chroma plane. The device
// pitch is kept when the padded picture fits, and rows are packed to the width otherwise. For 64 ×
// 64 with a pitch of 256 and a capacity of 12288, the padded size is 24576, so the rows are packed
// into 6144 bytes and 64 is returned.
size_t krvCopyBackNv12(const uint8_t* data, uint32_t pitch, size_t chroma_offset, int width, int height,
                       uint8_t* buffer, size_t capacity) {
    const size_t h = static_cast<size_t>(height), w = static_cast<size_t>(width), p = pitch;
    if (h * p * 3 / 2 <= capacity) {
        if (chroma_offset == h * p) {
            std::memcpy(buffer, data, h * p * 3 / 2);  // the whole NV12 block at once
        } else {
            // The device aligned its chroma rows further down: two blocks.
            std::memcpy(buffer, data, h * p);
            std::memcpy(buffer + h * p, data + chroma_offset, h / 2 * p);
        }
        return p;
    }
    // Packing drops the padding at the end of each row. It needs width × height × 3 / 2 bytes, and
    // AllocCopyBuffer() provides at least twice that.
    for (size_t r = 0; r < h; ++r)
        std::memcpy(buffer + r * w, data + r * p, w);
    // An NV12 chroma row holds interleaved pairs, so it is as wide as a luma row, but there are
    // half as many rows.
    for (size_t r = 0; r < h / 2; ++r)
        std::memcpy(buffer + (h + r) * w, data + chroma_offset + r * p, w);
    return w;
}

// ---- the shared part

krvCHwDecodeCore::krvCHwDecodeCore(int index) : index_(index) {}

krvCHwDecodeCore::~krvCHwDecodeCore() {
    FreeCopyBuffer();
}

krv_result krvCHwDecodeCore::SetSequence(const krvHwDecRequest* request) {
    // Compared before request_ is overwritten. A null buffer also counts as resized, so a failed
    // allocation is tried again at the next call even if the size is unchanged.
    const bool resized = copy_buffer_ == nullptr || request->width != request_.width || request->height != request_.height;
    request_ = *request;
    request_.flags = 0;  // the stream part only
    request_.adapterLuidLow = 0;
    request_.adapterLuidHigh = 0;
    if (resized) {
        if (const krv_result rc = AllocCopyBuffer(); rc != 0) return rc;
    }
    picture_.width = request->width;
    picture_.height = request->height;
    picture_.region_x = request->cropX;
    picture_.region_y = request->cropY;
    picture_.region_width = request->cropWidth;
    picture_.region_height = request->cropHeight;
    return UpdatePictureExt(request);
}

// Fills the side information that Output() attaches to each picture. The copy length is that of
// the destination array, so the request's assistExtra must be at least as large.
krv_result krvCHwDecodeCore::UpdatePictureExt(const krvHwDecRequest* request) {
    picture_ext_.sarWidth = request->sarWidth;
    picture_ext_.sarHeight = request->sarHeight;
    picture_ext_.darWidth = request->darWidth;
    picture_ext_.darHeight = request->darHeight;
    picture_ext_.videoRange = request->videoRange;
    picture_ext_.assistValue1 = request->assistValue[0];
    picture_ext_.assistValue2 = request->assistValue[1];
    std::memcpy(picture_ext_.assistExtra, request->assistExtra, sizeof picture_ext_.assistExtra);
    picture_ext_.roiInfo = request->roiRecord;
    picture_ext_.roiPresent = request->roiData != nullptr;
    return 0;
}

krv_result krvCHwDecodeCore::SetDecodeControl(const krvDecodeParams* params) {
    // A copy: the parser strips trailing zero bytes (mode 2), which the caller's own
    // settings need not do.
    decode_control_ = params ? *params : krvDecodeParams{};
    // Set after the copy so that it overrides the caller's value; null params give the defaults
    // with this mode.
    decode_control_.rbspMode = 2;
    return 0;
}

krv_result krvCHwDecodeCore::Decode(const ns_util::krvDecodeInput* input, const krvNalSlot* slots, int count,
                                    ns_util::krvPicture** picture, int* status) {
    return DecodeFrame(input, slots, count, picture, status);
}

krv_result krvCHwDecodeCore::Control(uint32_t id, void* in, void* out) {
    switch (id) {
    case ctl::kWaitForIdr:
        // A null input leaves the flag as it was, yet the picture list is still reset.
        if (in != nullptr) parse_flag_ = *static_cast<const int32_t*>(in) == 1;
        return ResetPictureList();
    case ctl::kLastNal: {
        // The result goes to out when given, otherwise into in, and either must have room for two
        // int32_t values. DecodeFrame() reads the parser's last NAL through in.
        auto* value = static_cast<int32_t*>(out != nullptr ? out : in);
        if (value != nullptr) {
            value[0] = last_nal_type_;
            value[1] = last_nal_ref_idc_;
        }
        return 0;
    }
    default:
        // Unknown ids also succeed, so a result of 0 does not show that a control was acted on.
        return 0;
    }
}

// The first counted failure leaves the core available and the second withdraws it. The return
// value is the new availability, not an error code.
int krvCHwDecodeCore::AddFailures(int n) {
    failures_ += n;
    available_ = failures_ < 2;
    return available_;
}

krv_result krvCHwDecodeCore::AllocCopyBuffer() {
    FreeCopyBuffer();
    // Each started 64 × 64 block gets 12288 bytes, three per pixel, which is twice what NV12 needs
    // and leaves room for a wider device pitch. For 1920 × 1088 that is 30 × 17 = 510 blocks, or
    // 6266880 bytes, against 3133440 for packed NV12.
    const size_t blocks = static_cast<size_t>((request_.width + 63) / 64) * static_cast<size_t>((request_.height + 63) / 64);
    const size_t size = blocks * 12288;
    // A zero width or height gives a size of 0 and is reported as out of memory.
    copy_buffer_ = size == 0 ? nullptr : static_cast<uint8_t*>(ns_util::krv_aligned_malloc(size, 0, kCopyBufferTag));
    if (copy_buffer_ == nullptr) {
        FreeCopyBuffer();
        return KRV_ERROR(kNoMemory);
    }
    copy_buffer_size_ = size;
    return 0;
}

// Pictures made by copy-back point into this buffer, so their planes must no longer be in use when
// it is freed.
void krvCHwDecodeCore::FreeCopyBuffer() {
    ns_util::krv_aligned_free(copy_buffer_);
    copy_buffer_ = nullptr;
    copy_buffer_size_ = 0;
}

// ---- the core over the video device

krvCVaHwDecodeCore::krvCVaHwDecodeCore(int index, os::hwcodec::decoder_device_maker make_device, int wait_ms)
    : krvCHwDecodeCore(index), make_device_(std::move(make_device)), wait_ms_(wait_ms) {}

// Close() ends the worker before the device goes, because a job under way still calls into it.
krvCVaHwDecodeCore::~krvCVaHwDecodeCore() {
    Close();
    device_.reset();
}

// Builds the parser and the worker but not the device, which Setup() creates. Each failure path
// calls Close(), so a failed Open() leaves nothing half built.
krv_result krvCVaHwDecodeCore::Open() {
    Close();
    Close();
    sw_core_.reset(krvCreateDecoderCore(0x20, nullptr, static_cast<uint32_t>(sw_flags_)));
    uint8_t prepare_only = 2;  // slices are prepared, their data never read
    if (!sw_core_) {
        Close();
        return KRV_ERROR(kNoCore);
    }
    sw_core_->Control(ctl::kNalSelector, &prepare_only, nullptr);
    parasite_ = ns_util::krv_make_unique<krvCSwCoreParasite>(0x20, nullptr, static_cast<uint32_t>(sw_flags_));
    if (!parasite_ || krv_failed(parasite_->Init())) {
        Close();
        return KRV_ERROR(kNoCore);
    }
    parasite_->Control(ctl::kNalSelector, &prepare_only, nullptr);
    // From here on the parser reports its progress to OnInfo() on this object.
    parasite_->SetViewer(this);
    worker_ = ns_util::krv_make_unique<ns_util::krvCThreadMgrWrapper>();
    krv_result rc = 0;
    if (!worker_ || worker_->CreateThreadMgr(2, &rc) == nullptr) {
        Close();
        // rc is still 0 when the wrapper itself could not be made, hence the substitute error.
        return rc != 0 ? rc : KRV_ERROR(kNoCore);
    }
    return 0;
}

// The worker goes first because its job runs on this object's members. The device is left in
// place; Setup() or the destructor replaces or drops it.
krv_result krvCVaHwDecodeCore::Close() {
    worker_.reset();  // waits for a job under way
    parasite_.reset();
    sw_core_.reset();
    return 0;
}

// Gives 0 before Open() and after Close().
int krvCVaHwDecodeCore::WorkerThreads() {
    ns_util::krvCThreadMgr* pool = worker_ ? worker_->GetThreadMgr() : nullptr;
    return pool ? pool->GetMaxThreadNum() : 0;
}

// Replaces the device and picks the slice format. An earlier decoder size is forgotten, so the
// next SetSequence() creates a decoder even for the same dimensions. *actual is written only on
// success and may be 0x10 when 0x20 was asked for.
krv_result krvCVaHwDecodeCore::Setup(int api, int* actual) {
    device_.reset();
    adapter_luid_low_ = 0;
    adapter_luid_high_ = 0;
    decoder_width_ = decoder_height_ = mb_count_ = 0;
    // Role 0x20 first when asked for, falling back on 0x10 without a word to the caller.
    const int roles[2] = {api == 0x20 ? 0x20 : 0x10, 0x10};
    int role = 0;
    try {
        // With 0x20 the loop tries both roles and stops at the first device made; with any other
        // value it tries 0x10 alone. role then names the one that worked.
        for (int i = 0; i < (api == 0x20 ? 2 : 1) && !device_; ++i) {
            role = roles[i];
            device_ = make_device_ ? make_device_(role) : nullptr;
        }
        if (!device_) return KRV_ERROR(kNoCore);
        // The short slice control when the device takes it: the device then reads the slice
        // headers itself.
        const int formats = device_->slice_formats();
        slice_format_ = (formats & (1 << os::hwcodec::kSliceFormatShort)) ? os::hwcodec::kSliceFormatShort
                        : (formats & (1 << os::hwcodec::kSliceFormatLong)) ? os::hwcodec::kSliceFormatLong
                                                                             : 0;
        if (slice_format_ == 0 || !device_->choose_slice_format(slice_format_)) {
            // The status is read before the device is destroyed, or the cause would be lost.
            last_hr_ = device_->last_status();
            device_.reset();
            return KRV_ERROR(kDeviceFailed);
        }
        device_->adapter_luid(&adapter_luid_low_, &adapter_luid_high_);
    } catch (...) {
        device_.reset();
        // An exception withdraws the core at once, without waiting for a second failure.
        available_ = 0;
        return exception_error();
    }
    api_ = role;
    requested_api_ = api == 0x20 && role == 0x20 ? 0x20 : api;
    if (actual) *actual = api_;
    return 0;
}

void krvCVaHwDecodeCore::AdapterLuid(uint32_t* low, int32_t* high) {
    *low = adapter_luid_low_;
    *high = adapter_luid_high_;
}

krv_result krvCVaHwDecodeCore::SetSequence(const krvHwDecRequest* request) {
    // The base class stores the request and sizes the copy buffer first, so its failure leaves the
    // device decoder untouched.
    if (const krv_result rc = krvCHwDecodeCore::SetSequence(request); rc != 0) return rc;
    const int width = request->width, height = request->height;
    if (width == decoder_width_ && height == decoder_height_) return 0;  // a new SPS of the same size keeps it
    try {
        if (!device_ || !device_->create_decoder(width, height, kDxvaSurfaces)) {
            if (device_) last_hr_ = device_->last_status();
            // Zeroed so that a later call with the same dimensions tries again instead of taking
            // the early return above.
            decoder_width_ = decoder_height_ = mb_count_ = 0;
            AddFailures(1);
            return KRV_ERROR(kDeviceFailed);
        }
    } catch (...) {
        decoder_width_ = decoder_height_ = mb_count_ = 0;
        available_ = 0;
        return exception_error();
    }
    decoder_width_ = width;
    decoder_height_ = height;
    // Counts whole 16 × 16 macroblocks, rounding up: 1920 × 1080 gives 120 × 68 = 8160. Execute()
    // puts this number in every buffer description.
    mb_count_ = ((width + 15) / 16) * ((height + 15) / 16);
    ++decoders_created_;
    return 0;
}

// A result of 0 does not promise a picture: *picture is left untouched when the input held only
// parameter sets, so callers should set it to null beforehand. On failure *status carries the last
// device status if one is known.
krv_result krvCVaHwDecodeCore::DecodeFrame(const ns_util::krvDecodeInput*, const krvNalSlot* slots, int count,
                                           ns_util::krvPicture** picture, int* status) {
    *status = 0;
    // What the previous picture left must go before parsing, because the parser's reports fill
    // these members while DecodeNals() runs.
    buffers_.Clear();
    pending_ = 0;
    pic_params_ = {};
    krv_result rc = 0;
    // Returns before the lambda because the failure path after it uses the parser.
    if (!parasite_) return KRV_ERROR(kNoCore);
    // The lambda lets each early return reach the shared failure handling below it.
    [&] {
        if ((rc = parasite_->SetDecodeParam(&decode_control_)) != 0) return;
        krvCYuvPicture* parsed = nullptr;
        rc = parasite_->DecodeNals(slots, count, &parsed);
        // These values stand if the parser writes nothing. They are fetched before rc is checked,
        // so the last NAL is known even when parsing failed.
        int32_t last[2] = {-1, 0};
        parasite_->Control(ctl::kLastNal, last, nullptr);
        last_nal_type_ = last[0];
        last_nal_ref_idc_ = last[1];
        if (rc != 0) {
            AddFailures(1);
            return;
        }
        // The parsed picture is marked already; the parser moves on to its next target.
        if (parsed != nullptr && (rc = parasite_->ReleaseOutput()) != 0) return;
        // pending_ is set by report 3 in OnInfo(), which marks a picture ready for the device.
        if (!pending_) return;  // parameter sets only: the device is not touched
        ns_util::krvCThreadMgr* pool = worker_ ? worker_->GetThreadMgr() : nullptr;
        if (pool == nullptr) {
            rc = KRV_ERROR(kNoWorker);
            return;
        }
        // The job is a member and not a local because, after a time-out, the worker may still
        // write to it once this function has returned.
        job_ = {this, nullptr};
        if ((rc = pool->Run(this, &job_)) != 0) return;
        if (pool->Wait(wait_ms_) != 0) {
            // The worker is stuck in the driver: the core is given up, never waited on.
            available_ = 0;
            rc = KRV_ERROR(kWorkerTimedOut);
            return;
        }
        // This is the value Run() returned on the worker; job_.picture is set only when it is 0.
        if ((rc = pool->GetResult()) != 0) return;
        *picture = job_.picture;
    }();
    if (rc == 0) return 0;
    // After a time-out the worker may still write the device status: it is not read then.
    if (krv_error_number(rc) != kWorkerTimedOut && last_hr_ != 0) *status = static_cast<int>(last_hr_);
    if (krv_error_number(rc) == kException) available_ = 0;
    // The parser is still allowed to be reset after a time-out, since the worker does not use it.
    parasite_->ResetPicture();
    ResetPictureList();
    return rc;
}

krv_result krvCVaHwDecodeCore::EndPicture() {
    return 0;
}

krv_result krvCVaHwDecodeCore::ResetPictureList() {
    return 0;
}

// ---- the parser's reports

krv_result krvCVaHwDecodeCore::OnInfo(int type, int, int arg) {
    // Report 0 prepares the slices, 1 starts the picture, 2 fills the lists of the slice given by
    // arg, and 3 marks the picture ready. Report 2 relies on 1 having run, because FillRefLists()
    // passes on the pic_params_ that BeginPicture() fills.
    switch (type) {
    case 0:
        return PrepareSlices();
    case 1:
        return BeginPicture();
    case 2:
        return FillRefLists(arg);
    case 3:
        pending_ = 1;
        return 0;
    default:
        return 0;
    }
}

// The spans only point at the ranges held by the parser's slice readers, so they must be used
// before the parser moves on or releases that data.
std::vector<std::span<const uint8_t>> krvCVaHwDecodeCore::SliceUnits() const {
    std::vector<std::span<const uint8_t>> units;
    const int n = parasite_->SliceCount();
    units.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        krvCDecBitstream::Range range{};
        parasite_->SliceReader(i)->GetRange(&range);
        units.emplace_back(range.data, static_cast<size_t>(range.length));
    }
    return units;
}

krv_result krvCVaHwDecodeCore::PrepareSlices() {
    return buffers_.PrepareSlices(SliceUnits(), decoder_width_, decoder_height_);
}

// Fills the parameters that hold for the whole picture, taking the SPS and PPS from slice 0, and
// chooses the target surface. The parser's current picture receives its number and surface tag
// here.
krv_result krvCVaHwDecodeCore::BeginPicture() {
    krvCSwCoreParasite& parser = *parasite_;
    const krvCSliceHdrParser* first = parser.SliceHeader(0);
    krvCYuvPicture* current = parser.CurrentPicture();
    if (first == nullptr || current == nullptr || first->Sps() == nullptr || first->Pps() == nullptr)
        return KRV_ERROR(kDeviceFailed);
    const bool idr = parser.IsIdr();
    if (idr) {
        // An IDR picture starts the surfaces and the numbering afresh.
        krvCDpbMgr* dpb = parser.PictureBuffer();
        // Checked before any tag is cleared, so a refused stream leaves the tags as they were.
        if (dpb->count() > kDxvaSurfaces) return KRV_ERROR(kDeviceFailed);
        for (int i = 0; i < dpb->count(); ++i)
            dpb->picture(i)->hw_tag = 0;
        picture_number_ = 0;
    }
    // The device orders references by picture number, not by picture order count: the
    // streams here have no reordering.
    current->poc = picture_number_;
    // Taken before the increment: an IDR picture gets 0 and the following one 1.
    const auto number = static_cast<int32_t>(picture_number_);
    ++picture_number_;

    const krvCSpsNal& sps = *first->Sps();
    const krvCPpsNal& pps = *first->Pps();
    // The feedback number keeps counting across IDR pictures, unlike the picture number.
    krvCDxvaBuffers::FillPicParams(&pic_params_, sps, pps, *first, feedback_number_++);
    const krvCDecReflist& refs = parser.References();
    // Besides the reference entries this yields ref_surface_mask_, which the choice of surface
    // below depends on.
    if (const krv_result rc = krvCDxvaBuffers::FillReferences(&pic_params_, refs.short_list, refs.short_count,
                                                              refs.long_list, refs.long_count, idr, number,
                                                              &ref_surface_mask_);
        rc != 0)
        return rc;
    krvCDxvaBuffers::FillQMatrix(&q_matrix_, sps.seq_scaling_matrix_present_flag != 0, pps);

    const std::vector<std::span<const uint8_t>> units = SliceUnits();
    buffers_.BuildSliceData(units, LongFormat());
    if (LongFormat()) {
        for (int s = 0; s < parser.SliceCount(); ++s) {
            // The reader stands after the slice header: its bits past the NAL header byte.
            const auto bits = static_cast<int>(parser.SliceReader(s)->BitsConsumed() - 8);
            buffers_.FillLongSlice(s, *parser.SliceHeader(s), pps, bits);
        }
    }
    // The mask of surfaces held by references goes in, since decoding onto one of them would
    // destroy a picture still needed. A negative result means no surface is free.
    const int surface = krvCDxvaBuffers::ChooseSurface(ref_surface_mask_);
    if (surface < 0) return KRV_ERROR(kDeviceFailed);
    current_surface_ = surface;
    // The tag ties the parser's picture to its surface for as long as the picture serves as a
    // reference; the next IDR picture clears it.
    current->hw_tag = krvHwSurfaceTag(surface);
    return 0;
}

krv_result krvCVaHwDecodeCore::FillRefLists(int slice) {
    const krvCSliceHdrParser* h = parasite_->SliceHeader(slice);
    if (h == nullptr) return KRV_ERROR(kDeviceFailed);
    const krvCDecReflist& refs = parasite_->References();
    // The header stores the count minus one, so 0 means one reference. The cap keeps the count
    // within the size of the parser's list.
    const int count = std::min(h->num_ref_idx_l0_active_minus1 + 1, krvCDecReflist::kMaxPictures);
    return buffers_.FillRefLists(slice, refs.list0, count, h->SliceTypeMod5(), LongFormat(), parasite_->IsIdr(),
                                 pic_params_);
}

// ---- on the worker

krv_result krvCVaHwDecodeCore::Run(void* param) {
    // Runs on the worker thread. Exceptions are turned into an error code here, because one
    // leaving the thread's function could not reach the waiting caller.
    auto* job = static_cast<job_args*>(param);
    krv_result rc = 0;
    try {
        rc = Execute();
        if (rc == 0) rc = Output();
    } catch (...) {
        available_ = 0;
        rc = exception_error();
    }
    if (rc == 0) job->picture = &picture_;
    return rc;
}

// Must directly follow the failed call, before another device call can change the status. The
// device must exist.
krv_result krvCVaHwDecodeCore::DeviceFailure() {
    last_hr_ = device_->last_status();
    return KRV_ERROR(kDeviceFailed);
}

// Copies one block into a buffer borrowed from the device. Once obtained, the buffer is given back
// on each path, including when it is too small.
krv_result krvCVaHwDecodeCore::Submit(os::hwcodec::buffer_kind kind, const void* data, uint32_t size) {
    uint32_t capacity = 0;
    void* target = device_->get_buffer(kind, &capacity);
    if (target == nullptr) {
        last_hr_ = device_->last_status();
        return KRV_ERROR(kNoMemory);
    }
    if (capacity < size) {
        device_->release_buffer(kind);
        return KRV_ERROR(kBufferTooSmall);
    }
    std::memcpy(target, data, size);
    return device_->release_buffer(kind) ? 0 : DeviceFailure();
}

krv_result krvCVaHwDecodeCore::Execute() {
    using os::hwcodec::buffer_kind;
    using os::hwcodec::call_status;
    if (!device_) return KRV_ERROR(kDeviceFailed);
    // The surface index was chosen on the calling thread by BeginPicture(); the same index must go
    // to begin_frame() below.
    pic_params_.CurrPic.bPicEntry = static_cast<uint8_t>(current_surface_);
    call_status begun = call_status::failed;
    for (int attempt = 1;; ++attempt) {
        begun = device_->begin_frame(current_surface_);
        // Only a pending status is worth another try; success, failure or the fifth attempt ends
        // the loop.
        if (begun != call_status::pending || attempt == kBeginAttempts) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the surface is still being shown
    }
    // No frame was opened, so this path returns without calling end_frame().
    if (begun != call_status::done) {
        last_hr_ = device_->last_status();
        AddFailures(1);
        return KRV_ERROR(kDeviceFailed);
    }
    // The size and the pointer below must follow the same format, as the two slice structures
    // differ.
    const uint32_t slice_bytes = static_cast<uint32_t>(buffers_.SliceCount()) *
                                 static_cast<uint32_t>(LongFormat() ? sizeof(krvDxvaSliceLong) : sizeof(krvDxvaSliceShort));
    const void* slices = LongFormat() ? static_cast<const void*>(buffers_.LongSlices()) : buffers_.ShortSlices();
    const auto mbs = static_cast<uint32_t>(mb_count_);
    const os::hwcodec::buffer_desc descs[4] = {
        {buffer_kind::picture_parameters, sizeof pic_params_, mbs},
        {buffer_kind::inverse_quantization, sizeof q_matrix_, mbs},
        {buffer_kind::bitstream, static_cast<uint32_t>(buffers_.BitstreamLength()), mbs},
        {buffer_kind::slice_control, slice_bytes, mbs},
    };
    // The order must match descs, because the loop pairs the two arrays by index.
    const void* data[4] = {&pic_params_, &q_matrix_, buffers_.Bitstream(), slices};
    krv_result rc = 0;
    for (int i = 0; i < 4 && rc == 0; ++i)
        rc = Submit(descs[i].kind, data[i], descs[i].size);
    // The device is told to decode only if all four buffers were filled.
    if (rc == 0 && !device_->submit(descs, 4)) rc = DeviceFailure();
    if (rc == 0) {
        if (!device_->end_frame()) {
            rc = DeviceFailure();
        } else if (api_ == 0x10 && !device_->query_status(current_surface_)) {
            rc = DeviceFailure();  // the role-16 interface reports the picture's fate here
        } else {
            return 0;
        }
    } else {
        // The opened frame is closed even after a failure. Its result is ignored so that rc keeps
        // the first error.
        device_->end_frame();
    }
    // All failures after begin_frame() meet here, so each picture counts at most once.
    AddFailures(1);
    return rc;
}

// Delivers the picture either as NV12 in system memory or as a description of the device surface,
// depending on copy_back_. Both forms use members that the next picture overwrites, so the caller
// must finish with one before decoding another.
krv_result krvCVaHwDecodeCore::Output() {
    const int width = request_.width, height = request_.height;
    picture_.side_info = &picture_ext_;
    picture_.side_info_size = kKrvPictureExtSize;
    picture_.bit_depth = 8;
    if (copy_back_) {
        if (copy_buffer_ == nullptr) return KRV_ERROR(kNoMemory);
        const uint8_t* data = nullptr;
        uint32_t pitch = 0;
        size_t chroma = 0;
        if (!device_->map_surface(current_surface_, &data, &pitch, &chroma)) return DeviceFailure();
        const size_t stride = krvCopyBackNv12(data, pitch, chroma, width, height, copy_buffer_, copy_buffer_size_);
        // Unmapped only after the copy, since data points into the mapped surface.
        device_->unmap_surface(current_surface_);
        picture_.plane[0] = copy_buffer_;
        // Chroma follows the luma rows at the returned stride, which may exceed the width. For 720
        // rows at a stride of 1536, luma takes 1105920 bytes and chroma the next 552960.
        picture_.plane[1] = copy_buffer_ + static_cast<size_t>(height) * stride;
        // In NV12 the two chroma samples alternate byte by byte, so the third plane starts one
        // byte after the second.
        picture_.plane[2] = picture_.plane[1] + 1;
        picture_.plane_size[0] = static_cast<int32_t>(static_cast<size_t>(height) * stride);
        picture_.plane_size[1] = picture_.plane_size[2] = picture_.plane_size[0] / 2;
        for (int32_t& s : picture_.stride)
            s = static_cast<int32_t>(stride);
        picture_.format = ns_util::VIDEOFMT_NV12;
        // Cleared so that a descriptor from an earlier surface picture is not taken for this one.
        picture_ext_.hwSurface = nullptr;
    } else {
        surface_desc_ = {};
        surface_desc_.api = api_;
        surface_desc_.format = ns_util::VIDEOFMT_NV12;
        surface_desc_.width = width;
        surface_desc_.height = height;
        surface_desc_.region[0] = picture_.region_x;
        surface_desc_.region[1] = picture_.region_y;
        surface_desc_.region[2] = picture_.region_width;
        surface_desc_.region[3] = picture_.region_height;
        surface_desc_.display = device_->native_display();
        surface_desc_.surface = device_->native_surface(current_surface_);
        surface_desc_.prime = device_->export_surface(current_surface_);
        surface_desc_.index = current_surface_;
        // There is no system memory to point at in this form; the picture is reached through
        // hwSurface.
        std::memset(picture_.plane, 0, sizeof picture_.plane);
        picture_.format = kHwSurfaceFormat;
        picture_ext_.hwSurface = &surface_desc_;
    }
    ResetPictureList();
    return 0;
}

// Blocks until the device has passed a fence, and returns 0 at once when there is no device. The
// first poll is immediate and the other 99 each follow a 1 ms sleep, so kGpuBusy comes after at
// least 99 ms and counts as a failure.
krv_result krvCVaHwDecodeCore::Wait() {
    if (!device_) return 0;
    try {
        if (!device_->issue_fence()) return DeviceFailure();
        for (int poll = 0; poll < kFencePolls; ++poll) {
            if (poll > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (device_->poll_fence() == os::hwcodec::call_status::done) return 0;
        }
    } catch (...) {
        available_ = 0;
        return exception_error();
    }
    AddFailures(1);
    return KRV_ERROR(kGpuBusy);
}

// Returns a core that is already open and set up, or null if any step failed. Setup() may have
// fallen back to 0x10 without this being reported here. SetSequence() is still needed before
// decoding, as it creates the decoder.
std::unique_ptr<krvCVaHwDecodeCore> krvCreateCheckedHwDecodeCore(os::hwcodec::decoder_device_maker adapter) {
    auto core = ns_util::krv_make_unique<krvCVaHwDecodeCore>(0, std::move(adapter));
    if (!core || krv_failed(core->Open())) return nullptr;
    int actual = 0;
    if (krv_failed(core->Setup(0x20, &actual))) return nullptr;
    return core;
}

}  // namespace ns_avc
