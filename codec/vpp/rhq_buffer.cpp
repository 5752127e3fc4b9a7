/*
 * Keeps OpenCL buffers paired with the host pictures or arrays they mirror, and reuses them
 * between frames. The list finds a buffer by host address, OpenCL handle or user column, refits it
 * or makes a new one, and marks the column that uses it. A buffer records its plane layout first,
 * and mapping, copying and transfers all work from that record. Users are flags per column, and a
 * buffer is destroyed when its last flag is cleared or the whole list is released.
 */
#include "codec/vpp/rhq_buffer.h"

#include <cstdlib>
#include <cstring>

#include "codec/vpp/rhq_device.h"
#include "codec/vpp/rhq_platform.h"

namespace ns_rhq {

namespace {

constexpr krv_result kPictureNull = 0xffcbffbf;
constexpr krv_result kPictureNoContext = 0xffc5ffbf;
constexpr int kPictureFormatLine = 102;
constexpr krv_result kPictureFormat = 0xff98ffff;
// A site groups the number printed in the report with two codes: the one returned when the call
// fails and the one given to rhqGuard.
constexpr rhqSite kCreatePicture{123, 0xff88ffc9, 0xff83ffc9};

constexpr krv_result kLinearNull = 0xff7affbf;
constexpr krv_result kLinearKind = 0xff77ffba;
constexpr krv_result kLinearNoContext = 0xff71ffbf;
constexpr rhqSite kCreateLinear{170, 0xff59ffc9, 0xff54ffc9};

constexpr int kRefitFormatLine = 237;
constexpr krv_result kRefitFormat = 0xff11ffff;
constexpr krv_result kRefitNull = 0xff3cffbf;

constexpr krv_result kMapNoQueue = 0xfe5bffbf;
constexpr rhqSite kMap{428, 0xfe54ffc9, 0xfe53ffc9};
constexpr krv_result kUnmapNoQueue = 0xfe46ffbf;
constexpr int kUnmapNoBufferLine = 447;
constexpr krv_result kUnmapNoBuffer = 0xfe3fffbf;
constexpr rhqSite kUnmap{451, 0xfe3dffc9, 0xfe3cffc9};

constexpr int kCopyNotMappedLine = 320;
constexpr krv_result kCopyNotMapped = 0xfebeffbf;
constexpr int kCopyDirectionLine = 333;
constexpr krv_result kCopyDirection = 0xfeb1fff8;

constexpr krv_result kTransferNoQueue = 0xfea5ffbf;
constexpr int kTransferNoHostLine = 353;
constexpr krv_result kTransferNoHost = 0xfe9dffbf;
constexpr int kTransferDirectionLine = 369;
constexpr krv_result kTransferDirection = 0xfe8dfff8;
constexpr krv_result kWriteRaised = 0xfe97ffc9;
constexpr krv_result kReadRaised = 0xfe93ffc9;
constexpr int kTransferLine = 372;
constexpr krv_result kTransferFailed = 0xfe8bffc9;

constexpr rhqSite kReleaseBuffer{185, 0xff47ffc9, 0xff46ffc9};

// Callers such as the background extraction pass these directions as plain 1 and 2, so the values
// are part of the interface.
constexpr int kUpload = 1;
constexpr int kDownload = 2;

}  // namespace

// The size is a capacity derived from plane 0 alone, not the sum of the planes. An I420 picture
// with a 2073600-byte plane 0 gets 8294400 bytes, though its planes fill only 3110400; the factor
// 4 also holds three full planes. An unknown format returns false and leaves both outputs
// untouched.
bool rhqBufferLayout(int32_t format, int32_t plane0Size, int32_t* size, int32_t* planes) {
    switch (format) {
        case 256:   // YUY2
        case 768:   // UYVY
        case 1792:  // YUYV
            *planes = 1;
            *size = 2 * plane0Size;
            return true;
        case 13:    // planar RGB
        case 1024:  // I422
        case 1280:  // I420
        case 1536:  // I444
        case 2560:  // YV12
            *planes = 3;
            *size = 4 * plane0Size;
            return true;
        case 2048:  // NV12
        case 2304:  // NV21
            *planes = 2;
            *size = 4 * plane0Size;
            return true;
        default:
            if (format >= 1 && format <= 12) {  // packed RGB
                *planes = 1;
                *size = plane0Size;
                return true;
            }
            return false;
    }
}

// Gives the lowest address of the plane. With a negative stride the pointer is at the highest row:
// for plane 0 with height 4 and stride -100 the result lies 300 bytes before it. The sign of
// stride[0] decides for all planes.
uint8_t* rhqHostPlane(const rhqPictureDesc& picture, int plane) {
    uint8_t* pointer = picture.plane[plane];
    if (picture.stride[0] >= 0 || pointer == nullptr) return pointer;
    return pointer - static_cast<ptrdiff_t>(picture.height - 1) * std::abs(picture.stride[plane]);
}

// ---- rhqBuffer

rhqBuffer::rhqBuffer(rhqCommandQueue* queue, rhqDevice* device, rhqContext* context,
                     const rhqEntryPoints* entryPoints, ns_util::krvCErrHelp* help)
    : queue_(queue), device_(device), context_(context), entry_points_(entryPoints), error_helper_(help) {}

const char* rhqBuffer::Driver() const {
    return device_->driver_version;
}

// Records geometry only; the memory and its capacity in size stay as they are. Planes are packed
// back to back, so sizes 1000, 250 and 250 give offsets 0, 1000 and 1250. Strides are stored
// without sign because host_plane already points at the lowest address.
void rhqBuffer::TakeLayout(const rhqPictureDesc& picture, int32_t planes) {
    width = picture.width;
    height = picture.height;
    std::memcpy(region, picture.region, sizeof(region));
    dimensions = 2;
    format = picture.format;
    plane_count = planes;
    int32_t offset = 0;
    for (int i = 0; i < 3; ++i) {
        const bool used = i < planes;
        stride[i] = used ? static_cast<uint32_t>(std::abs(picture.stride[i])) : 0;
        host_plane[i] = used ? rhqHostPlane(picture, i) : nullptr;
        plane_size[i] = used ? picture.plane_size[i] : 0;
        plane_offset[i] = used ? offset : 0;
        offset += plane_size[i];
    }
}

// Overwrites the buffer handle on success, so the old one must have been released before. The new
// memory has no defined contents until something is uploaded or a kernel writes it.
krv_result rhqBuffer::CreateBuffer(size_t bytes, const rhqSite& site) {
    cl_mem made = nullptr;
    const cl_int status = rhqGuard(site.exception, [&] {
        cl_int error = CL_SUCCESS;
        made = entry_points_->clCreateBuffer(context_->Handle(), CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, bytes,
                                             nullptr, &error);
        return error;
    });
    if (status != CL_SUCCESS) {
        error_helper_->Report(0, "[G];E;%d;%d,%d,%s", site.line, status, static_cast<int>(bytes), Driver());
        return site.failure;
    }
    buffer = made;
    return 0;
}

// The old memory is released before the new is made, so a later failure leaves no buffer behind.
// The user flags are not touched.
krv_result rhqBuffer::InitFromPicture(const rhqPictureDesc* picture) {
    if (picture == nullptr) return kPictureNull;
    if (const krv_result rc = Release(); ns_util::krv_failed(rc)) return rc;
    if (context_->Handle() == nullptr) return kPictureNoContext;
    int32_t bytes = 0;
    int32_t planes = 0;
    if (!rhqBufferLayout(picture->format, picture->plane_size[0], &bytes, &planes)) {
        error_helper_->Report(0, "[G];E;%d;%0x", kPictureFormatLine, static_cast<unsigned>(picture->format));
        return kPictureFormat;
    }
    TakeLayout(*picture, planes);
    size = bytes;
    return CreateBuffer(static_cast<size_t>(bytes), kCreatePicture);
}

krv_result rhqBuffer::InitLinear(const rhqLinearDesc* desc) {
    if (desc == nullptr) return kLinearNull;
    if (const krv_result rc = Release(); ns_util::krv_failed(rc)) return rc;
    if (desc->kind != 1 && desc->kind != 2) return kLinearKind;
    if (context_->Handle() == nullptr) return kLinearNoContext;
    dimensions = desc->kind;
    format = 0;
    plane_count = 1;
    std::memset(host_plane, 0, sizeof(host_plane));
    std::memset(stride, 0, sizeof(stride));
    std::memset(plane_size, 0, sizeof(plane_size));
    std::memset(plane_offset, 0, sizeof(plane_offset));
    host_plane[0] = static_cast<uint8_t*>(desc->host);
    stride[0] = static_cast<uint32_t>(desc->row_size);
    width = desc->width;
    height = desc->kind == 2 ? desc->height : 1;
    // Kind 2 holds rows, so row_size 256 and height 135 give 34560 bytes. Kind 1 is a single run
    // of row_size bytes with the height recorded as 1.
    const int32_t bytes = desc->kind == 2 ? desc->row_size * desc->height : desc->row_size;
    plane_size[0] = bytes;
    // With size 0, Refit sees a linear buffer as too small for a picture with a non-empty plane
    // and allocates anew.
    size = 0;
    return CreateBuffer(static_cast<size_t>(bytes), kCreateLinear);
}

// Keeps the memory whenever its capacity is enough. After 8294400 bytes for a 1920 × 1080 I420
// picture, a 1280 × 720 one needs 3686400 and only the layout is replaced. The size stays at the
// larger capacity, and changed tells the caller that offsets and strides must be sent again.
krv_result rhqBuffer::Refit(const rhqPictureDesc* picture, int32_t* changed) {
    if (picture == nullptr) return kRefitNull;
    *changed = 0;
    int32_t needed = 0;
    int32_t planes = 0;
    if (!rhqBufferLayout(picture->format, picture->plane_size[0], &needed, &planes)) {
        error_helper_->Report(0, "[G];E;%d;%0x", kRefitFormatLine, static_cast<unsigned>(picture->format));
        return kRefitFormat;
    }
    if (needed == size) {
        bool same = picture->format == format && picture->width == width && picture->height == height;
        for (int i = 0; i < plane_count && same; ++i) same = static_cast<uint32_t>(std::abs(picture->stride[i])) == stride[i];
        // An identical layout returns before the host pointers are taken, so a caller that matched
        // by something else has to set them itself.
        if (same) return 0;
    } else if (size < needed) {
        *changed = 1;
        return InitFromPicture(picture);
    }
    // A larger buffer serves the smaller picture as it is.
    TakeLayout(*picture, planes);
    *changed = 1;
    return 0;
}

krv_result rhqBuffer::Map(cl_map_flags flags) {
    if (queue_->Handle() == nullptr) return kMapNoQueue;
    map_flags = static_cast<int32_t>(flags);
    if (mapped != nullptr) return 0;
    // Maps up to the end of the last plane, not the whole capacity: offset 2592000 plus 518400
    // gives 3110400 bytes for the I420 example above. The call blocks, so the address is usable on
    // return.
    const size_t bytes =
        plane_count > 0 ? static_cast<size_t>(plane_offset[plane_count - 1] + plane_size[plane_count - 1]) : 0;
    void* address = nullptr;
    const cl_int status = rhqGuard(kMap.exception, [&] {
        cl_int error = CL_SUCCESS;
        address = entry_points_->clEnqueueMapBuffer(queue_->Handle(), buffer, CL_TRUE, flags, 0, bytes, 0, nullptr,
                                                    nullptr, &error);
        return error;
    });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kMap.line, status, Driver());
        return kMap.failure;
    }
    mapped = static_cast<uint8_t*>(address);
    return 0;
}

// Does nothing when no mapping exists, so callers need not check first, but the queue must exist
// even then. The pointer is cleared only after the unmap was queued, and a failure leaves it for
// another try.
krv_result rhqBuffer::Unmap() {
    if (queue_->Handle() == nullptr) return kUnmapNoQueue;
    if (mapped == nullptr) return 0;
    if (buffer == nullptr) {
        error_helper_->Report(0, "[G];E;%d;", kUnmapNoBufferLine);
        return kUnmapNoBuffer;
    }
    const cl_int status = rhqGuard(kUnmap.exception, [&] {
        return entry_points_->clEnqueueUnmapMemObject(queue_->Handle(), buffer, mapped, 0, nullptr, nullptr);
    });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kUnmap.line, status, Driver());
        return kUnmap.failure;
    }
    mapped = nullptr;
    return 0;
}

krv_result rhqBuffer::CopyMapped(int direction) {
    if (mapped == nullptr) {
        error_helper_->Report(0, "[G];E;%d;", kCopyNotMappedLine);
        return kCopyNotMapped;
    }
    // The copy direction must fit the flags of the latest Map call: uploading needs write access,
    // downloading needs read access.
    const bool allowed = (direction == kUpload && (map_flags & CL_MAP_WRITE) != 0) ||
                         (direction == kDownload && (map_flags & CL_MAP_READ) != 0);
    if (!allowed) {
        error_helper_->Report(0, "[G];E;%d;", kCopyDirectionLine);
        return kCopyDirection;
    }
    for (int i = 0; i < plane_count; ++i) {
        // Planes are copied whole, row padding included, since host and device share the same
        // strides.
        if (plane_size[i] == 0) continue;
        uint8_t* device = mapped + plane_offset[i];
        if (direction == kUpload) {
            std::memcpy(device, host_plane[i], static_cast<size_t>(plane_size[i]));
        } else {
            std::memcpy(host_plane[i], device, static_cast<size_t>(plane_size[i]));
        }
    }
    return 0;
}

krv_result rhqBuffer::Transfer(int direction) {
    if (queue_->Handle() == nullptr) return kTransferNoQueue;
    // All planes are checked before the first one moves, so a missing pointer never leaves a
    // picture half copied. A failed command further down can, because it stops at that plane.
    for (int i = 0; i < plane_count; ++i) {
        if (host_plane[i] == nullptr || buffer == nullptr) {
            error_helper_->Report(0, "[G];E;%d;", kTransferNoHostLine);
            return kTransferNoHost;
        }
    }
    if (direction != kUpload && direction != kDownload) {
        error_helper_->Report(0, "[G];E;%d;", kTransferDirectionLine);
        return kTransferDirection;
    }
    const rhqEntryPoints* cl = entry_points_;
    for (int i = 0; i < plane_count; ++i) {
        const size_t offset = static_cast<size_t>(plane_offset[i]);
        const size_t bytes = static_cast<size_t>(plane_size[i]);
        uint8_t* host = host_plane[i];
        const cl_int status = direction == kUpload ? rhqGuard(kWriteRaised, [&] {
            return cl->clEnqueueWriteBuffer(queue_->Handle(), buffer, CL_TRUE, offset, bytes, host, 0, nullptr,
                                            nullptr);
        })
                                                   : rhqGuard(kReadRaised, [&] {
                                                         return cl->clEnqueueReadBuffer(queue_->Handle(), buffer,
                                                                                        CL_TRUE, offset, bytes, host,
                                                                                        0, nullptr, nullptr);
                                                     });
        if (status != CL_SUCCESS) {
            rhqReportStatus(error_helper_, kTransferLine, status, Driver());
            return kTransferFailed;
        }
    }
    return 0;
}

// The mapping belongs to the memory object, so it has to go first. Layout, host pointers and user
// flags survive, and a buffer without memory returns 0.
krv_result rhqBuffer::Release() {
    if (ns_util::krv_failed(Unmap())) return Unmap();
    if (buffer == nullptr) return 0;
    const cl_int status = rhqGuard(kReleaseBuffer.exception, [&] { return entry_points_->clReleaseMemObject(buffer); });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kReleaseBuffer.line, status, Driver());
        return kReleaseBuffer.failure;
    }
    buffer = nullptr;
    size = 0;
    return 0;
}

// ---- rhqBufferList

rhqBufferList::~rhqBufferList() {
    ReleaseAll();
}

// Failures are ignored and the list is emptied regardless. Pointers handed out earlier are invalid
// afterwards, and the queue must still exist for the releases to work.
void rhqBufferList::ReleaseAll() {
    for (const auto& buffer : buffers_) buffer->Release();
    buffers_.clear();
}

std::unique_ptr<rhqBuffer> rhqBufferList::Make() const {
    return std::make_unique<rhqBuffer>(queue_, device_, context_, entry_points_, error_helper_);
}

// The list owns the buffer through a unique_ptr, so the returned pointer stays valid while the
// list grows.
rhqBuffer* rhqBufferList::Append(std::unique_ptr<rhqBuffer> buffer, int column) {
    buffer->users[column] = 1;
    buffers_.push_back(std::move(buffer));
    return buffers_.back().get();
}

// The first buffer in list order that passes either test is used. A null host address never
// matches, and changed stays 1 when a new buffer is made.
rhqBuffer* rhqBufferList::AcquirePicture(const rhqPictureDesc* picture, int column, int32_t* changed) {
    *changed = 1;
    if (picture == nullptr || column < 0 || column >= rhqBuffer::kUserColumns) return nullptr;
    uint8_t* const host = rhqHostPlane(*picture, 0);
    for (const auto& buffer : buffers_) {
        if (buffer->host_plane[0] != nullptr && buffer->host_plane[0] == host) {
            if (ns_util::krv_failed(buffer->Refit(picture, changed))) return nullptr;
            buffer->users[column] = 1;
            return buffer.get();
        }
        // The column's buffer of the last frame's picture, handed on to this frame's.
        if (buffer->buffer != nullptr && buffer->format == picture->format &&
            buffer->size == 4 * picture->plane_size[0] && buffer->users[column] != 0) {
            // The capacity equals four times the picture's plane 0, at least what its format
            // needs, so Refit keeps the memory here and at most replaces the layout.
            if (ns_util::krv_failed(buffer->Refit(picture, changed))) return nullptr;
            // Refit may have returned without touching the host pointers. Left alone, they would
            // send the next transfer to the last frame's memory.
            for (int i = 0; i < 3; ++i) buffer->host_plane[i] = rhqHostPlane(*picture, i);
            return buffer.get();
        }
    }
    std::unique_ptr<rhqBuffer> made = Make();
    if (ns_util::krv_failed(made->InitFromPicture(picture))) return nullptr;
    return Append(std::move(made), column);
}

// Also matches a picture that names an OpenCL buffer of this list, whatever its host address. A
// handle not found here is not adopted: a new buffer is made, and its contents have to be
// uploaded.
rhqBuffer* rhqBufferList::AcquirePictureByHandle(const rhqPictureDesc* picture, int column, int32_t* changed) {
    *changed = 1;
    if (picture == nullptr || column < 0 || column >= rhqBuffer::kUserColumns) return nullptr;
    uint8_t* const host = rhqHostPlane(*picture, 0);
    for (const auto& buffer : buffers_) {
        const bool sameHost = buffer->host_plane[0] != nullptr && buffer->host_plane[0] == host;
        const bool sameHandle = picture->buffer != nullptr && buffer->buffer == picture->buffer;
        if (!sameHost && !sameHandle) continue;
        if (ns_util::krv_failed(buffer->Refit(picture, changed))) return nullptr;
        buffer->users[column] = 1;
        return buffer.get();
    }
    std::unique_ptr<rhqBuffer> made = Make();
    if (ns_util::krv_failed(made->InitFromPicture(picture))) return nullptr;
    return Append(std::move(made), column);
}

rhqBuffer* rhqBufferList::AcquireLinear(const rhqLinearDesc* desc, int column, int32_t* changed) {
    *changed = 1;
    if (desc == nullptr || column < 0 || column >= rhqBuffer::kUserColumns) return nullptr;
    for (const auto& buffer : buffers_) {
        const bool sameHost = buffer->host_plane[0] != nullptr && buffer->host_plane[0] == desc->host;
        const bool sameHandle = desc->buffer != nullptr && buffer->buffer == desc->buffer;
        if (!sameHost && !sameHandle) continue;
        *changed = 0;
        // A picture buffer has a non-zero format, so one found by address is rebuilt as linear.
        // The rebuild happens inside the same rhqBuffer: pointers to it stay valid, but its cl_mem
        // changes.
        if (buffer->width != desc->width || buffer->height != desc->height || buffer->format != 0) {
            if (ns_util::krv_failed(buffer->InitLinear(desc))) return nullptr;
            *changed = 1;
        }
        buffer->users[column] = 1;
        return buffer.get();
    }
    std::unique_ptr<rhqBuffer> made = Make();
    if (ns_util::krv_failed(made->InitLinear(desc))) return nullptr;
    return Append(std::move(made), column);
}

// Marks no user; a caller that keeps the result has to set its own column.
rhqBuffer* rhqBufferList::FindByHost(const void* host) {
    for (const auto& buffer : buffers_) {
        if (buffer->host_plane[0] != nullptr && buffer->host_plane[0] == host) return buffer.get();
    }
    return nullptr;
}

// Each pass clears one flag and searches again from the start, because erase invalidates the
// iterator; the loop ends when no flag is left in the column. A buffer flagged in columns 0 and 2
// survives the call for 0 and is destroyed by the call for 2.
void rhqBufferList::ReleaseUser(int column) {
    if (column < 0 || column >= rhqBuffer::kUserColumns) return;
    for (;;) {
        auto found = buffers_.begin();
        while (found != buffers_.end() && (*found)->users[column] == 0) ++found;
        if (found == buffers_.end()) return;
        (*found)->users[column] = 0;
        bool used = false;
        for (int32_t user : (*found)->users) used = used || user != 0;
        if (used) continue;
        (*found)->Release();
        buffers_.erase(found);
    }
}

}  // namespace ns_rhq
