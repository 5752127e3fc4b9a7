// The OpenCL buffers the GPU methods work on, each mirroring a host picture (up to three
// planes packed one after another) or a host array, and the list that finds a buffer again
// for the next frame.
//
// A buffer moves data by mapping (where the device shares memory with the host) or by
// blocking reads and writes, and is re-fitted rather than re-made when the picture changes:
// a larger buffer serves a smaller picture. Every map, unmap and transfer is blocking; a
// buffer is used by its wrapper's owner only, one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/vpp/rhq_cl.h"

namespace ns_rhq {

class rhqCommandQueue;
class rhqContext;
class rhqDevice;

// A picture as a method describes it; the fields have the meanings of krvPicture's. A
// negative stride marks a bottom-up plane whose pointer addresses the picture's top row,
// at the plane's highest address.
struct rhqPictureDesc {
    uint8_t* plane[3];
    int32_t unused[3];
    cl_mem buffer;  // an existing buffer to reuse, or null
    int32_t width;
    int32_t height;
    int32_t region[4];  // x, y, width, height, carried for the kernels
    int32_t plane_size[3];
    int32_t stride[3];
    int32_t format;  // VIDEOFMT
};

// A host array: a single row (kind 1) or rows (kind 2).
struct rhqLinearDesc {
    void* host;
    int32_t unused;
    cl_mem buffer;  // an existing buffer to reuse, or null
    uint8_t kind;
    int32_t width;
    int32_t height;    // rows
    int32_t row_size;  // bytes
};

class rhqBuffer {
public:
    static constexpr int kUserColumns = 10;

    rhqBuffer(rhqCommandQueue* queue, rhqDevice* device, rhqContext* context, const rhqEntryPoints* entryPoints,
              ns_util::krvCErrHelp* help);
    virtual ~rhqBuffer() = default;
    rhqBuffer(const rhqBuffer&) = delete;
    rhqBuffer& operator=(const rhqBuffer&) = delete;

    // A new buffer laid out for the picture's format (its size 4 × plane 0 for planar
    // formats, 2 × for packed 4:2:2, 1 × for packed RGB).
    krv_result InitFromPicture(const rhqPictureDesc* picture);
    krv_result InitLinear(const rhqLinearDesc* desc);
    // Lays the buffer out for the picture, making a new one only when it is too small;
    // *changed tells whether anything changed.
    krv_result Refit(const rhqPictureDesc* picture, int32_t* changed);
    // CL_MAP_READ and/or CL_MAP_WRITE; a mapped buffer stays as it is.
    krv_result Map(cl_map_flags flags);
    krv_result Unmap();
    // Direction 1 copies the host planes into the mapped buffer, 2 back.
    krv_result CopyMapped(int direction);
    // Direction 1 writes the host planes into the buffer, 2 reads them back.
    krv_result Transfer(int direction);
    krv_result Release();

    uint8_t* host_plane[3] = {};
    cl_mem buffer = nullptr;
    uint8_t* mapped = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t region[4] = {};
    uint32_t stride[3] = {};
    int32_t plane_size[3] = {};
    int32_t plane_offset[3] = {};
    uint8_t dimensions = 0;
    int32_t format = 0;
    int32_t plane_count = 0;
    int32_t size = 0;
    int32_t map_flags = 0;
    int32_t users[kUserColumns] = {};
    int32_t skip_transfer = 1;

private:
    krv_result CreateBuffer(size_t bytes, const rhqSite& site);
    void TakeLayout(const rhqPictureDesc& picture, int32_t planes);
    const char* Driver() const;

    rhqCommandQueue* queue_;
    rhqDevice* device_;
    rhqContext* context_;
    const rhqEntryPoints* entry_points_;
    ns_util::krvCErrHelp* error_helper_;
};

// The host address of a picture's plane: its lowest row.
uint8_t* rhqHostPlane(const rhqPictureDesc& picture, int plane);
// The buffer size and plane count of a format; false for a format buffers do not take.
bool rhqBufferLayout(int32_t format, int32_t plane0Size, int32_t* size, int32_t* planes);

class rhqBufferList {
public:
    rhqBufferList(rhqCommandQueue* queue, rhqDevice* device, rhqContext* context, const rhqEntryPoints* entryPoints,
                  ns_util::krvCErrHelp* help)
        : queue_(queue), device_(device), context_(context), entry_points_(entryPoints), error_helper_(help) {}
    ~rhqBufferList();
    rhqBufferList(const rhqBufferList&) = delete;
    rhqBufferList& operator=(const rhqBufferList&) = delete;

    // For pictures a method moves through host memory: the buffer of the same host
    // address, else one of the column's handed on from the last frame's picture, else a new
    // one. Null when making or re-fitting fails.
    rhqBuffer* AcquirePicture(const rhqPictureDesc* picture, int column, int32_t* changed);
    // For pictures that may already live in a buffer known by its handle.
    rhqBuffer* AcquirePictureByHandle(const rhqPictureDesc* picture, int column, int32_t* changed);
    rhqBuffer* AcquireLinear(const rhqLinearDesc* desc, int column, int32_t* changed);
    rhqBuffer* FindByHost(const void* host);
    // Clears the column's flag everywhere; buffers no column uses any more are released.
    void ReleaseUser(int column);
    // Releases and frees every buffer; failures are ignored.
    void ReleaseAll();

    const std::vector<std::unique_ptr<rhqBuffer>>& Buffers() const { return buffers_; }

private:
    rhqBuffer* Append(std::unique_ptr<rhqBuffer> buffer, int column);
    std::unique_ptr<rhqBuffer> Make() const;

    std::vector<std::unique_ptr<rhqBuffer>> buffers_;
    rhqCommandQueue* queue_;
    rhqDevice* device_;
    rhqContext* context_;
    const rhqEntryPoints* entry_points_;
    ns_util::krvCErrHelp* error_helper_;
};

}  // namespace ns_rhq
