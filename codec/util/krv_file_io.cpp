/*
 * Moves raw frames and coded streams between files and memory, and draws maps of where a picture's
 * luma differs from a reference. Frame layouts are broken down into planes and rows, which pass
 * one row at a time through an I/O object; a second kind of I/O object copies its whole file at
 * construction and reads from that copy. The picture reader sizes its buffer, has the planes set,
 * then fills them. The bitstream reader loads its data once and cuts one unit per call from a
 * running position. Failures come back as 0, not as exceptions.
 */
#include "codec/util/krv_file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "codec/util/krv_memory.h"
#include "codec/util/krv_yuv_pic.h"
#include "common/platform/util/sys_util.h"

namespace ns_util {

namespace {

// Exclusive limit of 2147483648 bytes, so an accepted frame size still fits a signed 32-bit
// integer.
constexpr int64_t kMaxFrameBytes = int64_t{1} << 31;

// Tells whether all samples of a picture lie interleaved in plane 0. Such formats are copied as
// one run of rows; the others need a plane-by-plane case in WritePicture and ReadPicture.
bool is_packed(int32_t format) {
    if (krv_is_rgb_format(format)) return format != VIDEOFMT_RGB_PLANAR;
    return format == VIDEOFMT_YUY2 || format == VIDEOFMT_YVYU || format == VIDEOFMT_UYVY || format == VIDEOFMT_YUYV;
}

// Rows of one plane through an I/O object; reading stops at the first short row.
int write_rows(krvCIO& io, const uint8_t* plane, int stride, int bytes, int rows) {
    // The row index is widened before the multiplication because the offset of a late row in a
    // large plane can exceed an int. The stride moves the pointer but only the given bytes are
    // written, so row padding never reaches the file.
    for (int r = 0; r < rows; ++r) io.Write(plane + static_cast<ptrdiff_t>(r) * stride, bytes);
    return 1;
}

bool read_rows(krvCIO& io, uint8_t* plane, int stride, int bytes, int rows) {
    for (int r = 0; r < rows; ++r)
        if (io.Read(plane + static_cast<ptrdiff_t>(r) * stride, bytes) == 0) return false;
    return true;
}

}  // namespace

// ---- krvCIO

krvCIO::krvCIO(std::FILE* stream) : stream_(stream) {}

// Only a stream opened here is owned; the constructor that takes a stream leaves closing it to the
// caller. A mode other than write or read opens nothing.
krvCIO::krvCIO(const char* path, int mode) : own_stream_(true) {
    if (path == nullptr) return;
    if (mode == kModeWrite) stream_ = std::fopen(path, "wb");
    if (mode == kModeRead) stream_ = std::fopen(path, "rb");
}

krvCIO::~krvCIO() {
    if (own_stream_ && stream_ != nullptr) std::fclose(stream_);
}

bool krvCIO::IsOpen() const {
    return stream_ != nullptr;
}

// Measures by seeking to the end and then always goes back to the start, so a call in the middle
// of reading loses the current position. Gives 0 for a closed stream or when the position can't be
// told.
int64_t krvCIO::GetFileSize() {
    if (stream_ == nullptr) return 0;
    std::fseek(stream_, 0, SEEK_END);
    const int64_t size = ftello(stream_);
    std::fseek(stream_, 0, SEEK_SET);
    return size < 0 ? 0 : size;
}

int krvCIO::Write(const void* data, int length) {
    if (stream_ == nullptr || data == nullptr || length <= 0) return 0;
    std::fwrite(data, 1, static_cast<size_t>(length), stream_);
    // Flushing on each call hands the bytes to the system at once, so other readers of the file
    // need not wait for it to be closed.
    std::fflush(stream_);
    return 1;
}

// All or nothing in its result: a short read gives 0, though the bytes that were there have been
// consumed and may already be in the buffer.
int krvCIO::Read(void* buffer, int length) {
    if (stream_ == nullptr || buffer == nullptr || length <= 0) return 0;
    return std::fread(buffer, 1, static_cast<size_t>(length), stream_) == static_cast<size_t>(length) ? 1 : 0;
}

// An empty or null unit gives 0, because Write refuses it.
int krvCIO::WriteBitstream(const krvNalEntry& bitstream) {
    return IsOpen() ? Write(bitstream.data, bitstream.length2) : 0;
}

// Wraps the picture's planes in a temporary record without copying samples, so that WritePicture
// alone decides the layout. Both chroma planes get the same stride.
int krvCIO::WriteYuvPic(const krvCYuvPicBase& picture) {
    if (!IsOpen()) return 0;
    krvPicture p{};
    p.plane[0] = picture.y();
    p.plane[1] = picture.u();
    p.plane[2] = picture.v();
    p.width = picture.width();
    p.height = picture.height();
    p.region_x = picture.region_x();
    p.region_y = picture.region_y();
    p.region_width = picture.region_width();
    p.region_height = picture.region_height();
    p.stride[0] = picture.luma_stride();
    p.stride[1] = p.stride[2] = picture.chroma_stride();
    p.format = picture.format();
    return WritePicture(p);
}

// Writes planes back to back with no header or padding. The packed, 4:4:4 and NV cases use the
// full width and height, while the three-plane subsampled cases use the region's size. Plane 2 is
// stepped with stride[1], so both chroma planes must share one stride.
int krvCIO::WritePicture(const krvPicture& p) {
    if (!IsOpen()) return 0;
    const int32_t f = p.format;
    if (is_packed(f)) {
        const int bytes = static_cast<int>(krv_get_bytes_per_pixel(f) * p.width);
        return write_rows(*this, p.plane[0], p.stride[0], bytes, p.height);
    }
    switch (f) {
        case VIDEOFMT_RGB_PLANAR:
        case VIDEOFMT_I444:
            if (p.height > 0) {
                write_rows(*this, p.plane[0], p.stride[0], p.width, p.height);
                write_rows(*this, p.plane[1], p.stride[1], p.width, p.height);
                write_rows(*this, p.plane[2], p.stride[1], p.width, p.height);
            }
            return 1;
        case VIDEOFMT_NV12:
        case VIDEOFMT_NV21:
            write_rows(*this, p.plane[0], p.stride[0], p.width, p.height);
            // The interleaved chroma plane has half the rows but full-width ones: 1920x1080 gives
            // 1080 luma rows and 540 chroma rows, each 1920 bytes.
            return write_rows(*this, p.plane[1], p.stride[1], p.width, p.height / 2);
        case VIDEOFMT_I420:
        case VIDEOFMT_YV12:
        case VIDEOFMT_xYUV: {
            // This format carries twice the region's rows in plane 0, with chroma still sized from
            // the single height. A 1280x720 region gives 1440 rows of 1280 bytes, then two planes
            // of 360 rows of 640.
            const int rows = f == VIDEOFMT_xYUV ? 2 * p.region_height : p.region_height;
            write_rows(*this, p.plane[0], p.stride[0], p.region_width, rows);
            write_rows(*this, p.plane[1], p.stride[1], p.region_width / 2, p.region_height / 2);
            return write_rows(*this, p.plane[2], p.stride[1], p.region_width / 2, p.region_height / 2);
        }
        default:
            return 0;
    }
}

// Fills planes the caller has already set, and stops at the first short row, leaving later rows as
// they were. Unlike writing, the three-plane subsampled formats are read by full width and height,
// not by region, and VIDEOFMT_xYUV is not accepted.
int krvCIO::ReadPicture(const krvPicture& p) {
    const int32_t f = p.format;
    if (is_packed(f)) {
        const int bytes = static_cast<int>(krv_get_bytes_per_pixel(f) * p.width);
        return read_rows(*this, p.plane[0], p.stride[0], bytes, p.height) ? 1 : 0;
    }
    switch (f) {
        case VIDEOFMT_RGB_PLANAR:
        case VIDEOFMT_I444:
            if (p.height <= 0) return 1;
            return read_rows(*this, p.plane[0], p.stride[0], p.width, p.height) &&
                           read_rows(*this, p.plane[1], p.stride[1], p.width, p.height) &&
                           read_rows(*this, p.plane[2], p.stride[1], p.width, p.height)
                       ? 1
                       : 0;
        case VIDEOFMT_NV12:
        case VIDEOFMT_NV21:
            return read_rows(*this, p.plane[0], p.stride[0], p.width, p.height) &&
                           read_rows(*this, p.plane[1], p.stride[1], p.width, p.height / 2)
                       ? 1
                       : 0;
        case VIDEOFMT_I420:
        case VIDEOFMT_YV12:
            // Halves round down: 640x480 takes 307200 luma bytes and then 76800 for each chroma
            // plane, 460800 in all.
            return read_rows(*this, p.plane[0], p.stride[0], p.width, p.height) &&
                           read_rows(*this, p.plane[1], p.stride[1], p.width / 2, p.height / 2) &&
                           read_rows(*this, p.plane[2], p.stride[1], p.width / 2, p.height / 2)
                       ? 1
                       : 0;
        default:
            return 0;
    }
}

// ---- krvCMemReadIO

krvCMemReadIO::krvCMemReadIO(const char* path, int mode) : krvCIO(path, mode) {
    if (mode != kModeRead || path == nullptr) return;
    fd_ = ::open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    ::lseek(fd_, 0, SEEK_SET);
    bool loaded = false;
    if (end >= 0) {
        size_ = end;
        buffer_ = static_cast<uint8_t*>(krv_aligned_malloc(static_cast<size_t>(size_), 0, 0));
        int64_t got = 0;
        // One read call may return fewer bytes than asked for, so it is repeated until the
        // measured size is reached. End of file or an error stops the loop early and the load then
        // counts as failed.
        while (buffer_ != nullptr && got < size_) {
            const ssize_t n = ::read(fd_, buffer_ + got, static_cast<size_t>(size_ - got));
            if (n <= 0) break;
            got += n;
        }
        loaded = buffer_ != nullptr && got == size_;
    }
    // A partial copy is dropped entirely; the null buffer is what makes every later Read return 0.
    if (!loaded) {
        krv_aligned_free(buffer_);
        buffer_ = nullptr;
        size_ = 0;
        ::close(fd_);
        fd_ = -1;
    }
    position_ = 0;
}

krvCMemReadIO::~krvCMemReadIO() {
    if (fd_ >= 0) ::close(fd_);
    krv_aligned_free(buffer_);
    buffer_ = nullptr;
    size_ = position_ = 0;
}

int krvCMemReadIO::Read(void* buffer, int length) {
    if (buffer_ == nullptr || buffer == nullptr || length <= 0) return 0;
    // A request past the end copies nothing and leaves the position alone. With 10 bytes loaded
    // and position 8, asking for 4 fails, but asking for 2 afterwards still works.
    if (position_ + length > size_) return 0;
    std::memcpy(buffer, buffer_ + position_, static_cast<size_t>(length));
    position_ += length;
    return 1;
}

// ---- krvCPictureReader

krvCPictureReader::~krvCPictureReader() {
    krv_aligned_free(buffer_);
}

// Makes the buffer fit one frame and keeps it, with its old contents, while the byte size stays
// the same. At 1.5 bytes per pixel, 1920x1080 needs 3110400 bytes.
int krvCPictureReader::AllocBuffer(int width, int height, int32_t format) {
    // Sizes come from test configurations: outside input.
    if (width <= 0 || height <= 0) return 0;
    // The product is formed in double, so fractional bytes per pixel work and huge dimensions
    // reach the limit check without integer overflow.
    const double bytes = krv_get_bytes_per_pixel(format) * height * width;
    if (bytes >= static_cast<double>(kMaxFrameBytes)) return 0;
    const auto n = static_cast<int64_t>(bytes);
    if (n != buffer_size_ || buffer_ == nullptr) {
        krv_aligned_free(buffer_);
        buffer_size_ = 0;
        buffer_ = static_cast<uint8_t*>(krv_aligned_calloc(static_cast<size_t>(n), 0, 0));
        if (buffer_ == nullptr) return 0;
        buffer_size_ = n;
    }
    return 1;
}

// The reader keeps ownership of the frame memory: the next call overwrites it, or frees it if the
// size changes. Copy the samples out to keep them longer.
int krvCPictureReader::Read(krvPicture* picture) {
    if (AllocBuffer(picture->width, picture->height, picture->format) == 0) return 0;
    if (krv_set_picture_planes(picture, buffer_) == 0) return 0;
    return io_.ReadPicture(*picture);
}

// ---- krvCBitstreamReader

krvCBitstreamReader::krvCBitstreamReader(const uint8_t* buffer, int size)
    : data_(const_cast<uint8_t*>(buffer)), size_(buffer == nullptr || size < 0 ? 0 : size), memory_mode_(true),
      loaded_(true) {}

krvCBitstreamReader::~krvCBitstreamReader() {
    // In memory mode the data belongs to the caller and must outlive the reader.
    if (!memory_mode_) krv_aligned_free(data_);
}

// Runs its file work until it succeeds once. After a failed read loaded_ stays false, and the next
// call tries again from the start of the file, since GetFileSize rewinds.
int krvCBitstreamReader::Load() {
    if (memory_mode_) return loaded_ ? 1 : 0;
    if (!io_.IsOpen()) return 0;
    if (loaded_) return 1;
    const int64_t size = io_.GetFileSize();
    // Units are handed out with int lengths.
    if (size > INT32_MAX - 4) return 0;
    if (size != size_ || data_ == nullptr) {
        krv_aligned_free(data_);
        size_ = 0;
        // The 4 extra bytes hold the start code added below; size_ leaves them out, so they are
        // never part of a unit.
        data_ = static_cast<uint8_t*>(krv_aligned_calloc(static_cast<size_t>(size) + 4, 0, 0));
        if (data_ == nullptr) return 0;
        size_ = size;
    }
    // An empty file must skip the read, because Read answers 0 for a length of 0.
    if (size_ > 0 && io_.Read(data_, static_cast<int>(size_)) == 0) return 0;
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    std::memcpy(data_ + size_, kStartCode, sizeof kStartCode);
    loaded_ = true;
    return 1;
}

// Hands out the next unit, including its own leading start code, as a pointer into the loaded
// data, valid as long as that data. Returns 0 at the end, leaving both outputs untouched.
int krvCBitstreamReader::ReadNal(const uint8_t** unit, int* length) {
    if (Load() == 0) return 0;
    if (position_ >= size_) return 0;
    const uint8_t* d = data_;
    const int64_t p = position_;
    int64_t end = size_;
    // Starts one byte past the unit's beginning so that its own start code does not end it at
    // once. For 00 00 00 01 67 00 00 01 68 the first call stops at 5 and gives 5 bytes; the second
    // runs to the end and gives 4.
    for (int64_t i = p + 1; i + 3 <= size_; ++i) {
        if (d[i] != 0 || d[i + 1] != 0) continue;
        if (i + 4 <= size_ && d[i + 2] == 0 && d[i + 3] == 1) {
            end = i;
            break;
        }
        // The non-zero byte before it rules out the tail of a four-byte code. Without this test, a
        // unit opening with 00 00 00 01 would be cut after its first byte.
        if (d[i + 2] == 1 && d[i - 1] != 0) {
            end = i;
            break;
        }
    }
    *unit = d + p;
    *length = static_cast<int>(end - p);
    position_ = end;
    return 1;
}

// ---- files

bool krv_path_exists(const char* path) {
    return path != nullptr && (tvn::is_file(path) || tvn::is_directory(path));
}

// ---- krvCDiffDump

krvCDiffDump::krvCDiffDump()
    : reference_(std::fopen(kReferenceFile, "rb")), output_(std::fopen("diff.yuv", "ab")) {}

krvCDiffDump::~krvCDiffDump() {
    if (reference_ != nullptr) std::fclose(reference_);
    if (output_ != nullptr) std::fclose(output_);
    std::free(reference_luma_);
    std::free(out_luma_);
    std::free(out_chroma_);
    std::free(block_sums_);
}

// Compares one picture's luma with the next reference plane and appends a 4:2:0 frame in which
// brighter 16x16 blocks differ more.
int krvCDiffDump::Write(const krvCYuvPicBase& picture) {
    const int w = picture.width(), h = picture.height();
    const int64_t area = static_cast<int64_t>(w) * h;
    if (reference_ == nullptr || output_ == nullptr || w <= 0 || h <= 0 || picture.y() == nullptr) return 0;
    if (reference_luma_ == nullptr) {
        frame_area_ = area;
        reference_luma_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(area)));
        out_luma_ = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(area), 1));
        out_chroma_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(area / 2)));
        block_sums_ = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(area / 256) + 1, sizeof(uint32_t)));
        if (reference_luma_ == nullptr || out_luma_ == nullptr || out_chroma_ == nullptr || block_sums_ == nullptr)
            return 0;
        // 128 is neutral chroma, so the map shows as grey; this plane is never changed afterwards.
        std::memset(out_chroma_, 128, static_cast<size_t>(area / 2));
    }
    if (area != frame_area_) return 0;  // the buffers are sized for the first picture
    // Only whole blocks are compared. At 1920x1080 that is 120 by 67 blocks, and the last 8 rows
    // stay at the 0 set by calloc.
    const int cols = w / 16, rows = h / 16;
    std::memset(block_sums_, 0, static_cast<size_t>(area / 256 + 1) * sizeof(uint32_t));
    // Continues where the last call stopped, taking exactly width times height bytes. A picture
    // turned away before this point does not advance the reference.
    if (std::fread(reference_luma_, 1, static_cast<size_t>(area), reference_) != static_cast<size_t>(area)) return 0;
    uint32_t largest = 0;
    for (int by = 0; by < rows; ++by)
        for (int bx = 0; bx < cols; ++bx) {
            uint32_t sum = 0;
            for (int y = by * 16; y < by * 16 + 16; ++y)
                for (int x = bx * 16; x < bx * 16 + 16; ++x)
                    sum += static_cast<uint32_t>(std::abs(reference_luma_[static_cast<int64_t>(y) * w + x] -
                                                          picture.y()[static_cast<int64_t>(y) * picture.luma_stride() + x]));
            block_sums_[by * cols + bx] = sum;
            if (sum > largest) largest = sum;
        }
    // Scales to the worst block of this picture, so brightness can't be compared between frames.
    // With no difference at all, 65280 (256 samples times 255) avoids a division by zero.
    const uint64_t divisor = largest == 0 ? 65280 : largest;
    for (int by = 0; by < rows; ++by)
        for (int bx = 0; bx < cols; ++bx) {
            // The worst block becomes 255 and the others follow in proportion: a sum of 500
            // against a largest of 1000 gives 127.
            uint64_t value = uint64_t{block_sums_[by * cols + bx]} * 255 / divisor;
            if (value > 255) value = 255;
            for (int y = by * 16; y < by * 16 + 16; ++y)
                std::memset(out_luma_ + static_cast<int64_t>(y) * w + bx * 16, static_cast<int>(value), 16);
        }
    std::fwrite(out_luma_, 1, static_cast<size_t>(area), output_);
    std::fwrite(out_chroma_, 1, static_cast<size_t>(area / 2), output_);
    std::fflush(output_);
    return 1;
}

}  // namespace ns_util
