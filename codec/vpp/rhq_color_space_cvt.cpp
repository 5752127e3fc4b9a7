/*
 * Converts a YUV picture into planar RGB on the GPU, in two steps for each frame. SetParam checks
 * the two pictures, picks the kernel by their formats, takes the kernel and both buffers from the
 * wrapper's lists and sets the arguments that changed; Run then moves the source in, launches and
 * moves the result out. The two share the kernel and buffer pointers, which belong to the lists,
 * so Init has to come before SetParam and SetParam before Run. Uninit gives the buffers up and
 * forgets the pointers.
 */
#include "codec/vpp/rhq_color_space_cvt.h"

#include "codec/vpp/rhq_device.h"
#include "codec/vpp/rhq_platform.h"

namespace ns_rhq {

namespace {

constexpr krv_result kNullWrapper = 0xffc2ffbf;
constexpr krv_result kNoEntries = 0xff67ffbf;
constexpr krv_result kNoPicture = 0xff5fffbf;
constexpr krv_result kBadRotation = 0xff4fffbf;
constexpr krv_result kTurnedSizes = 0xff52ffba;
constexpr krv_result kUnequalSizes = 0xff57ffba;
constexpr int kUnsupportedLine = 186;
constexpr krv_result kUnsupportedPair = 0xff44ffba;
constexpr krv_result kNoKernel = 0xff41ffba;
constexpr krv_result kNoSource = 0xff3effbf;
constexpr krv_result kNoDestination = 0xff3affbf;
constexpr krv_result kNoWorkSize = 0xff00ffff;
constexpr krv_result kNoQueryRecord = 0xfec0ffbf;

constexpr int32_t kPlanarRgb = 13;
constexpr int32_t kI420 = 1280;
constexpr int32_t kYuyv = 1792;
constexpr int32_t kNv12 = 2048;
constexpr int32_t kNv21 = 2304;

constexpr int32_t kUser = 1;  // the conversions' list of kernel users

// Rounds up, so a partly filled last group still counts: 1080 rows at 16 each give (1080 + 15) /
// 16 = 68.
uint32_t Groups(int32_t size, int32_t per) {
    return static_cast<uint32_t>((size + per - 1) / per);
}

}  // namespace

rhqColorSpaceCvt::rhqColorSpaceCvt() {
    for (auto& row : pairs_)
        for (int32_t& id : row) id = -1;
    const int rgb = FormatIndex(kPlanarRgb);
    pairs_[FormatIndex(kI420)][rgb] = 4;
    pairs_[FormatIndex(kNv12)][rgb] = 5;
    pairs_[FormatIndex(kNv21)][rgb] = 6;
    pairs_[FormatIndex(kYuyv)][rgb] = 8;
}

int rhqColorSpaceCvt::FormatIndex(int32_t format) {
    if (format < 0) return -1;
    // Values from 256 up are indexed by what stands above their low byte: 1280 gives 5 + 15 = 20
    // and 2304 gives 9 + 15 = 24.
    const int index = format < 256 ? format : (format >> 8) + 15;
    return index < kFormats ? index : -1;
}

int32_t rhqColorSpaceCvt::KernelFor(int32_t source, int32_t destination) const {
    const int from = FormatIndex(source);
    const int to = FormatIndex(destination);
    return from < 0 || to < 0 ? -1 : pairs_[from][to];
}

krv_result rhqColorSpaceCvt::Init(rhqWrapper* owner) {
    if (owner == nullptr) return kNullWrapper;
    rhqMethod::Init(owner);
    method_id = 1;
    platform_kind_ = owner->Device()->platform_kind;
    return 0;
}

krv_result rhqColorSpaceCvt::Uninit() {
    if (wrapper != nullptr) {
        // SetParam enters buffers under the kernel id as the column, so the column of each id from
        // 4 up is cleared; a buffer another column still uses survives.
        for (int32_t id = 4; id < kRhqKernelCount; ++id) wrapper->BufferList().ReleaseUser(id);
    }
    source_ = nullptr;
    destination_ = nullptr;
    kernel_ = nullptr;
    platform_kind_ = 2;
    wrapper = nullptr;
    error_helper = nullptr;
    return 0;
}

krv_result rhqColorSpaceCvt::SetWorkSize(int32_t kernelId) {
    const uint32_t local[3] = {8, 8, 0};
    // Each global size has to be a multiple of the local 8, as OpenCL 1.2 demands. A 1920 x 1080
    // source gives 8 * 30 = 240 across; down, kernels 4 to 6 get 8 * 68 = 544 and kernel 8 gets 8
    // * 135 = 1080.
    uint32_t global[3] = {8 * Groups(source_width_, 64), 0, 0};
    if (kernelId >= 4 && kernelId <= 6) {
        global[1] = 8 * Groups(source_height_, 16);
    } else if (kernelId == 8) {
        global[1] = 8 * Groups(source_height_, 8);
    } else {
        return kNoWorkSize;
    }
    return kernel_->SetWorkSize(global, local);
}

// Expects three entries, the third with a valid rotation pointer. The checks on the pictures come
// before anything is acquired, so a refused pair leaves the previous kernel and buffers in place.
krv_result rhqColorSpaceCvt::SetParam(rhqParamEntry* entries, int32_t /*count*/) {
    if (entries == nullptr) return kNoEntries;
    const auto* source = static_cast<const rhqPictureDesc*>(entries[0].pointer);
    const auto* destination = static_cast<const rhqPictureDesc*>(entries[1].pointer);
    if (source == nullptr || destination == nullptr) return kNoPicture;
    const int32_t rotation = *static_cast<const int32_t*>(entries[2].pointer);
    if (rotation < 0 || rotation > 3) return kBadRotation;
    const bool turned = rotation == 1 || rotation == 3;
    // A quarter turn swaps the sides: a 1920 x 1080 source region needs a 1080 x 1920 destination
    // region.
    if (turned && (source->region[2] != destination->region[3] || source->region[3] != destination->region[2]))
        return kTurnedSizes;
    if (!turned && (source->region[2] != destination->region[2] || source->region[3] != destination->region[3]))
        return kUnequalSizes;
    const int32_t kernelId = KernelFor(source->format, destination->format);
    if (kernelId < 0) {
        error_helper->Report(0, "[G];E;%d;%0x %0x", kUnsupportedLine, static_cast<unsigned>(source->format),
                             static_cast<unsigned>(destination->format));
        return kUnsupportedPair;
    }

    int32_t created = 0;
    kernel_ = wrapper->KernelList().Acquire(wrapper->Program(), wrapper->Queue(), kernelId, kUser, &created);
    if (kernel_ == nullptr) return kNoKernel;
    int32_t changed = 0;
    source_ = wrapper->BufferList().AcquirePicture(source, kernelId, &changed);
    if (source_ == nullptr) return kNoSource;
    source_->skip_transfer = entries[0].value;
    int32_t destinationChanged = 0;
    destination_ = wrapper->BufferList().AcquirePictureByHandle(destination, kernelId, &destinationChanged);
    if (destination_ == nullptr) return kNoDestination;
    destination_->skip_transfer = entries[1].value;

    // A failing argument forgets what was set, so that the next call sets every one again
    // rather than launching with the arguments this call left unset.
    const auto forget = [this](krv_result failed) {
        // No picture is -1 wide and 4 lies outside the accepted rotations 0 to 3, so both
        // comparisons below find a change on the next call.
        source_width_ = -1;
        last_rotation_ = 4;
        return failed;
    };
    // The buffer handles are set on every call, because the lists may hand out a different buffer
    // for each frame.
    krv_result rc = kernel_->SetArg(&source_->buffer, 0, sizeof(cl_mem));
    if (rc == 0) rc = kernel_->SetArg(&destination_->buffer, 5, sizeof(cl_mem));
    if (rc != 0) return forget(rc);

    bool geometry = false;
    if (source_->width != source_width_ || source_->height != source_height_ ||
        source_->stride[0] != source_stride_[0] || source_->stride[1] != source_stride_[1]) {
        source_width_ = source_->width;
        source_height_ = source_->height;
        source_stride_[0] = source_->stride[0];
        source_stride_[1] = source_->stride[1];
        geometry = true;
    }
    // A newly created kernel has no arguments yet, so it needs all of them even when the geometry
    // is the same.
    if (geometry || created != 0) {
        const cl_int2 size = {{source_width_, source_height_}};
        if (rc == 0) rc = kernel_->SetArg(&source_->plane_offset[1], 1, 4);
        if (rc == 0) rc = kernel_->SetArg(&source_->plane_offset[2], 2, 4);
        if (rc == 0) rc = kernel_->SetArg(&source_->stride[0], 3, 4);
        if (rc == 0) rc = kernel_->SetArg(&source_->stride[1], 4, 4);
        if (rc == 0) rc = SetWorkSize(kernelId);
        if (rc == 0) rc = kernel_->SetArg(&size, 10, sizeof(size));
        if (rc != 0) return forget(rc);
    }
    const bool turnedAgain = rotation != last_rotation_ || geometry || created != 0;
    if (turnedAgain) {
        rc = kernel_->SetArg(&rotation, 11, 4);
        if (rc != 0) return forget(rc);
        last_rotation_ = rotation;
    }
    if (turnedAgain || destinationChanged != 0) {
        if (rc == 0) rc = kernel_->SetArg(&destination_->plane_offset[1], 6, 4);
        if (rc == 0) rc = kernel_->SetArg(&destination_->plane_offset[2], 7, 4);
        if (rc == 0) rc = kernel_->SetArg(&destination_->stride[0], 8, 4);
        if (rc == 0) rc = kernel_->SetArg(&destination_->stride[1], 9, 4);
    }
    return rc != 0 ? forget(rc) : 0;
}

krv_result rhqColorSpaceCvt::Run() {
    if (kernel_ == nullptr) return kNoKernel;  // no SetParam prepared a run
    const bool mapping = platform_kind_ == 2;
    krv_result rc = 0;
    if (source_->skip_transfer == 0) {
        if (mapping) {
            rc = source_->Map(CL_MAP_WRITE);
            if (rc == 0) rc = source_->CopyMapped(1);
            // The unmap hands the written bytes to the device; a kernel reading a region still
            // mapped for writing has undefined results in OpenCL.
            if (rc == 0) rc = source_->Unmap();
        } else {
            rc = source_->Transfer(1);
        }
        if (rc != 0) return rc;
    }
    if (mapping) {
        // A previous run with the skip flag at 1 left the destination mapped, and the kernel must
        // not write to a mapped buffer.
        rc = destination_->Unmap();
        if (rc != 0) return rc;
    }
    const krv_result launched = kernel_->Launch();
    if (mapping) {
        // Mapping is done even after a failed launch, and a failure to map is returned ahead of
        // the launch's own code.
        rc = destination_->Map(CL_MAP_READ);
        if (rc != 0) return rc;
    }
    // Only the value 1 skips here, whereas the upload above is skipped by any value but 0.
    if (destination_->skip_transfer == 1) return launched;
    if (launched != 0) return launched;
    if (mapping) {
        rc = destination_->CopyMapped(2);
        if (rc == 0) rc = destination_->Unmap();
        return rc;
    }
    return destination_->Transfer(2);
}

krv_result rhqColorSpaceCvt::Query(rhqParamEntry* request, int32_t /*unused1*/, int32_t /*kind*/,
                                   int32_t /*unused2*/) {
    if (request == nullptr || request->pointer == nullptr) return kNoQueryRecord;
    // The wrapper's own plane query answers exactly this.
    return wrapper != nullptr ? wrapper->QueryBuffer(method_id, request, 0, 2, 0) : kNoQueryRecord;
}

}  // namespace ns_rhq
