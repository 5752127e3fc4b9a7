/*
 * Binds the background kernels to buffers of the owning wrapper and runs them. SetParam turns the
 * entry array into buffer pointers and kernel arguments, Run moves the data and launches, and
 * Uninit gives the buffers back. The current mode ties these together: it picks the kernel, the
 * buffer column marked as user, the parameter record and the transfers. On platforms that map, a
 * matting run leaves the matte mapped for the host, and the next run unmaps it before its launch.
 */
#include "codec/vpp/rhq_background.h"

#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "codec/vpp/rhq_device.h"
#include "codec/vpp/rhq_platform.h"

namespace ns_rhq {

namespace {

constexpr krv_result kNullWrapper = 0xffcaffbf;
constexpr krv_result kNullPointer = 0xfefaffbf;
constexpr krv_result kNoKernel = 0xfef2ffba;
constexpr krv_result kNoSource = 0xfeebffbf;
constexpr krv_result kNoOutput = 0xfee2ffbf;
constexpr krv_result kNoBackground = 0xfedaffbf;
constexpr krv_result kNoAlpha = 0xfec1ffbf;
constexpr krv_result kNoBlockFlags = 0xfebdffbf;
constexpr krv_result kNoThresholdTable = 0xfea7ffbf;
constexpr krv_result kSizeMismatch = 0xff99ffba;
constexpr int kSlowRunLine = 239;
constexpr krv_result kSlowRun = 0xff0fffc9;

constexpr int32_t kModes = 4;
constexpr int32_t kGeneralBackdrop = 1;
constexpr int32_t kSpillMode = 3;
constexpr int32_t kUser = 0;  // the background extraction's list of kernel users

// Splits Run in two: modes 0 and 1 upload their inputs and make the matte, modes 2 and 3 blend and
// fetch the output picture.
bool Matting(int32_t mode) {
    return mode < 2;
}

}  // namespace

// The owner must already have its device, since the platform kind is read from it here. Kind 2
// sends later transfers through mapping, other kinds through read and write commands.
krv_result rhqBackgroundExtracton::Init(rhqWrapper* owner) {
    if (owner == nullptr) return kNullWrapper;
    rhqMethod::Init(owner);
    method_id = 0;
    platform_kind_ = owner->Device()->platform_kind;
    return 0;
}

// Unmapping comes before ReleaseUser, which may destroy the buffers, and the wrapper pointer is
// cleared last because both steps need it. The cached sizes stay; the next mode entry sets
// mode_changed_, which makes SetArguments send them again.
krv_result rhqBackgroundExtracton::Uninit() {
    krv_result rc = 0;
    // The wrapper going away releases its buffers before it unbinds the methods: only a
    // buffer the list still holds is there to unmap.
    const auto held = [&](const rhqBuffer* buffer) {
        if (buffer == nullptr || wrapper == nullptr) return false;
        for (const auto& b : wrapper->BufferList().Buffers())
            if (b.get() == buffer) return true;
        return false;
    };
    if (held(alpha_)) rc |= alpha_->Unmap();
    if (held(block_flags_)) rc |= block_flags_->Unmap();
    if (wrapper != nullptr) {
        // A buffer taken in mode 0 and again in mode 2 is flagged in both columns, and goes only
        // when both flags are cleared.
        for (int32_t column = 0; column < kModes; ++column) wrapper->BufferList().ReleaseUser(column);
    }
    source_ = output_ = background_ = alpha_ = block_flags_ = threshold_table_ = nullptr;
    kernel_ = nullptr;
    params_ = nullptr;
    key_ = nullptr;
    error_helper = nullptr;
    wrapper = nullptr;
    platform_kind_ = 2;
    return rc;
}

krv_result rhqBackgroundExtracton::TakeEntry(const rhqParamEntry& entry) {
    if (entry.pointer == nullptr) return kNullPointer;
    rhqBufferList& buffers = wrapper->BufferList();
    int32_t changed = 0;
    switch (entry.type) {
        case 0: {
            // The mode is stored only when its kernel was found. A mode of 4 leaves kernel_ null
            // and mode_ as it was, so Run returns kNoKernel until a usable mode entry arrives.
            const int32_t mode = *static_cast<const int32_t*>(entry.pointer);
            // A mode without a kernel is kept from the buffer columns it would index.
            kernel_ = mode >= 0 && mode < kModes
                          ? wrapper->KernelList().Acquire(wrapper->Program(), wrapper->Queue(), mode, kUser, nullptr)
                          : nullptr;
            if (kernel_ == nullptr) return kNoKernel;
            mode_ = mode;
            mode_changed_ = 1;
            return 0;
        }
        case 1: {
            const auto* picture = static_cast<const rhqPictureDesc*>(entry.pointer);
            // The source is looked up, never allocated. FindByHost marks no user, so the column is
            // flagged here to keep the buffer in the list.
            source_ = buffers.FindByHost(rhqHostPlane(*picture, 0));
            if (source_ == nullptr) return kNoSource;
            source_->users[mode_] = 1;
            source_->skip_transfer = entry.value;
            return 0;
        }
        case 2:
            output_ = buffers.AcquirePicture(static_cast<const rhqPictureDesc*>(entry.pointer), mode_, &changed);
            if (output_ == nullptr) return kNoOutput;
            output_->skip_transfer = entry.value;
            return 0;
        case 3:
            background_ =
                buffers.AcquirePictureByHandle(static_cast<const rhqPictureDesc*>(entry.pointer), mode_, &changed);
            if (background_ == nullptr) return kNoBackground;
            background_->skip_transfer = entry.value;
            // ORed, so that a later unchanged entry does not wipe a change SetArguments has yet to
            // act on.
            background_changed_ |= changed;
            return 0;
        case 4:
            // The record is kept by address and passed to the kernel again on later SetParam
            // calls, so it must stay valid until another entry replaces it or Uninit runs.
            if (mode_ == kSpillMode) {
                key_ = static_cast<const rhqBgxKeyRecord*>(entry.pointer);
            } else {
                params_ = static_cast<const rhqBgxParamSet*>(entry.pointer);
            }
            return 0;
        case 5: {
            const auto* linear = static_cast<const rhqLinearDesc*>(entry.pointer);
            alpha_ = buffers.AcquireLinear(&linear[0], mode_, &changed);
            if (alpha_ == nullptr) return kNoAlpha;
            alpha_->skip_transfer = entry.value;
            block_flags_ = buffers.AcquireLinear(&linear[1], mode_, &changed);
            if (block_flags_ == nullptr) return kNoBlockFlags;
            block_flags_->skip_transfer = entry.value;
            return 0;
        }
        case 6:
            if (mode_ != kGeneralBackdrop) return 0;
            threshold_table_ =
                buffers.AcquireLinear(static_cast<const rhqLinearDesc*>(entry.pointer), kGeneralBackdrop, &changed);
            if (threshold_table_ == nullptr) return kNoThresholdTable;
            threshold_table_->skip_transfer = entry.value;
            return 0;
        default:
            return 0;
    }
}

// Stops at the first failing entry, with the earlier ones already taken and no argument set. A
// null array skips the loop and just sends the arguments again.
krv_result rhqBackgroundExtracton::SetParam(rhqParamEntry* entries, int32_t count) {
    krv_result rc = 0;
    for (int32_t i = 0; entries != nullptr && i < count; ++i) {
        rc = TakeEntry(entries[i]);
        if (rc != 0) return rc;
    }
    if (kernel_ == nullptr) return 0;
    rc = SetArguments();
    mode_changed_ = 0;
    return rc;
}

// Buffer handles are sent on every call because the list can replace the cl_mem inside the same
// rhqBuffer. Offsets, strides and sizes go out only when something they depend on changed; a new
// mode counts, as it brings another kernel. After a first failure the remaining set calls do
// nothing.
krv_result rhqBackgroundExtracton::SetArguments() {
    rhqKernel& kernel = *kernel_;
    krv_result rc = 0;
    const auto set = [&](const void* value, uint32_t index, uint32_t size = 4) {
        if (rc == 0) rc = kernel.SetArg(value, index, size);
    };
    bool sourceChanged = false;
    if (source_ != nullptr) {
        set(&source_->buffer, 0, sizeof(cl_mem));
        if (source_->width != source_width_ || source_->height != source_height_ ||
            source_->stride[0] != source_stride_ || mode_changed_ != 0) {
            set(&source_->plane_offset[1], 1);
            set(&source_->plane_offset[2], 2);
            set(&source_->stride[0], 3);
            source_width_ = source_->width;
            source_height_ = source_->height;
            source_stride_ = source_->stride[0];
            sourceChanged = true;
        }
    }
    if (output_ != nullptr) {
        set(&output_->buffer, 4, sizeof(cl_mem));
        if (output_->width != output_width_ || output_->height != output_height_ ||
            output_->stride[0] != output_stride_[0] || output_->stride[1] != output_stride_[1] ||
            mode_changed_ != 0) {
            set(&output_->plane_offset[1], 5);
            set(&output_->plane_offset[2], 6);
            set(&output_->stride[0], 7);
            set(&output_->stride[1], 8);
            output_width_ = output_->width;
            output_height_ = output_->height;
            output_stride_[0] = output_->stride[0];
            output_stride_[1] = output_->stride[1];
            // A work-item blends a 2 × 2 pixel block, a work-group a 16 × 16 one.
            const uint32_t global[3] = {8 * static_cast<uint32_t>((output_width_ + 15) / 16),
                                        8 * static_cast<uint32_t>((output_height_ + 15) / 16), 0};
            // The global size is rounded up to whole groups: a 1920 × 1080 output gives 8 * 120 =
            // 960 by 8 * 68 = 544 items, covering 1920 × 1088 pixels.
            const uint32_t local[3] = {8, 8, 0};
            if (rc == 0) rc = kernel.SetWorkSize(global, local);
        }
    }
    if (background_ != nullptr && background_->buffer != nullptr) {
        set(&background_->buffer, 9, sizeof(cl_mem));
        if (background_changed_ != 0 || background_args_set_ == 0 || sourceChanged || mode_changed_ != 0) {
            const cl_int2 size = {{output_width_, output_height_}};
            set(&background_->plane_offset[1], 10);
            set(&background_->plane_offset[2], 11);
            set(&background_->stride[0], 12);
            set(&size, 13, sizeof(size));
            background_args_set_ = 1;
            background_changed_ = 0;
        }
    }
    // Argument 14 is a 28-byte record in mode 3 and a 48-byte one otherwise, so the size passed
    // must follow the mode.
    if (mode_ == kSpillMode) {
        if (key_ != nullptr) set(key_, 14, sizeof(*key_));
    } else if (params_ != nullptr) {
        set(params_, 14, sizeof(*params_));
    }
    if (alpha_ != nullptr) {
        set(&alpha_->buffer, 15, sizeof(cl_mem));
        set(&alpha_->stride[0], 16);
    }
    if (Matting(mode_) && block_flags_ != nullptr) set(&block_flags_->buffer, 17, sizeof(cl_mem));
    if (mode_ == kGeneralBackdrop && threshold_table_ != nullptr) set(&threshold_table_->buffer, 18, sizeof(cl_mem));
    return rc;
}

krv_result rhqBackgroundExtracton::Upload(rhqBuffer* buffer) const {
    if (buffer == nullptr || buffer->skip_transfer != 0) return 0;
    if (platform_kind_ != 2) return buffer->Transfer(1);
    krv_result rc = buffer->Map(CL_MAP_WRITE);
    if (rc == 0) rc = buffer->CopyMapped(1);
    if (rc == 0) rc = buffer->Unmap();
    return rc;
}

krv_result rhqBackgroundExtracton::Run() {
    uint64_t (*const clock)() = ns_vpp::krv_vpp_current_cpu_facts().clock_us;
    const uint64_t start = clock();
    if (kernel_ == nullptr) return kNoKernel;
    // Matting needs an output too, although it does not write it back: the output's size sets the
    // work size in SetArguments.
    if (source_ == nullptr || output_ == nullptr || source_->region[2] != output_->region[2] ||
        source_->region[3] != output_->region[3])
        return kSizeMismatch;
    const bool mapping = platform_kind_ == 2;
    krv_result rc = 0;
    if (Matting(mode_)) {
        rc = Upload(source_);
        if (rc == 0) rc = Upload(background_);
        if (rc == 0 && mode_ == kGeneralBackdrop) rc = Upload(threshold_table_);
    } else {
        // The kernel is about to write the output, so a mapping left on it has to go first.
        // Blending uploads nothing; source and background are used as their buffers hold them.
        rc = output_->Unmap();
    }
    if (rc == 0 && mapping && mode_ == 2 && block_flags_ != nullptr) rc = block_flags_->Unmap();
    // The host may have edited the matte since a matting run mapped it. Unmapping hands those
    // edits to the device before the kernel uses them.
    if (rc == 0 && mapping && alpha_ != nullptr) rc = alpha_->Unmap();
    if (rc == 0) rc = kernel_->Launch();
    if (rc == 0 && mapping && alpha_ != nullptr) {
        if (Matting(mode_)) {
            // Left mapped: the caller reads and edits the matte in place.
            rc = alpha_->Map(CL_MAP_READ | CL_MAP_WRITE);
            if (rc == 0 && block_flags_ != nullptr) rc = block_flags_->Map(CL_MAP_READ);
        } else {
            rc = alpha_->Unmap();
        }
    }
    if (rc == 0 && !Matting(mode_) && output_->skip_transfer == 0) {
        if (mapping) {
            rc = output_->Map(CL_MAP_READ);
            if (rc == 0) rc = output_->CopyMapped(2);
            if (rc == 0) rc = output_->Unmap();
        } else {
            rc = output_->Transfer(2);
        }
    }
    if (rc != 0) return rc;
    const uint64_t elapsed = clock() - start;
    // The time includes the transfers, and the results are already in place when the limit trips:
    // 500000 µs passes, 600000 µs is reported and returns kSlowRun.
    if (static_cast<float>(elapsed) > kRunBudgetUs) {
        error_helper->Report(0, "[G];E;%d;%d", kSlowRunLine, static_cast<int>(elapsed));
        return kSlowRun;
    }
    return 0;
}

}  // namespace ns_rhq
