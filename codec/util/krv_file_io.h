// Raw pictures and raw bitstreams in plain files, for the codec's dumps and test programs.
// A picture file is a headerless sequence of frames, each the planes of one krvPicture row
// after row with no gaps (4:2:0 formats write the region, read the whole width × height); a
// bitstream file is the stream's bytes as produced. Results are 1 for success and 0 for
// anything else; no object may be used by two threads at once.
#pragma once

#include <cstdint>
#include <cstdio>

#include "codec/util/krv_bitstream.h"
#include "codec/util/krv_picture.h"

namespace ns_util {

class krvCYuvPicBase;

class krvCIO {
public:
    enum : int { kModeRead = 0, kModeWrite = 1 };

    krvCIO() = default;
    explicit krvCIO(std::FILE* stream);           // the caller's stream, never closed here
    krvCIO(const char* path, int mode);           // 1 write (created or emptied), 0 read
    krvCIO(const krvCIO&) = delete;
    krvCIO& operator=(const krvCIO&) = delete;
    virtual ~krvCIO();

    virtual int WriteBitstream(const krvNalEntry& bitstream);  // the entry's length2 bytes
    virtual int WriteYuvPic(const krvCYuvPicBase& picture);
    virtual int WritePicture(const krvPicture& picture);  // 0 for a format without a file form
    // Writes and flushes; 1 whenever it was tried (open, data, positive length).
    virtual int Write(const void* data, int length);
    // Reads one frame into the record's planes; 0 at the first row that is short.
    virtual int ReadPicture(const krvPicture& picture);
    virtual int Read(void* buffer, int length);  // 1 only for exactly length bytes
    virtual bool IsOpen() const;
    // The file's size; leaves the read position at the start.
    virtual int64_t GetFileSize();

protected:
    std::FILE* stream_ = nullptr;
    bool own_stream_ = false;
};

// A krvCIO whose reads come from a copy of the whole file taken at construction.
class krvCMemReadIO final : public krvCIO {
public:
    // Mode 0 reads the file (a missing one is created empty); other modes load nothing.
    krvCMemReadIO(const char* path, int mode);
    ~krvCMemReadIO() override;

    int WriteBitstream(const krvNalEntry&) override { return 0; }
    int WriteYuvPic(const krvCYuvPicBase&) override { return 0; }
    int WritePicture(const krvPicture&) override { return 0; }
    int Write(const void*, int) override { return 0; }
    int Read(void* buffer, int length) override;
    bool IsOpen() const override { return buffer_ != nullptr; }
    int64_t GetFileSize() override { return size_; }

private:
    int fd_ = -1;
    uint8_t* buffer_ = nullptr;
    int64_t position_ = 0;
    int64_t size_ = 0;
};

class krvCPictureWriter {
public:
    explicit krvCPictureWriter(const char* path) : io_(path, krvCIO::kModeWrite) {}
    virtual ~krvCPictureWriter() = default;
    int Write(const krvPicture& picture) { return io_.IsOpen() ? io_.WritePicture(picture) : 0; }

private:
    krvCIO io_;
};

class krvCBitstreamWriter {
public:
    explicit krvCBitstreamWriter(const char* path) : io_(path, krvCIO::kModeWrite) {}
    virtual ~krvCBitstreamWriter() = default;
    int Write(const krvNalEntry& bitstream) { return io_.IsOpen() ? io_.WriteBitstream(bitstream) : 0; }

private:
    krvCIO io_;
};

// Reads frames into a buffer of its own; the record's planes point into it until the next
// Read of another size or the reader's end.
class krvCPictureReader {
public:
    explicit krvCPictureReader(const char* path) : io_(path, krvCIO::kModeRead) {}
    virtual ~krvCPictureReader();
    krvCPictureReader(const krvCPictureReader&) = delete;
    krvCPictureReader& operator=(const krvCPictureReader&) = delete;

    // The caller sets width, height and format. 0 for sizes ≤ 0 or a frame of 2^31 bytes or
    // more (nothing allocated), a format without a layout, or a short frame.
    virtual int Read(krvPicture* picture);
    int AllocBuffer(int width, int height, int32_t format);  // 1 when a buffer of that size is held

private:
    krvCIO io_;
    uint8_t* buffer_ = nullptr;
    int64_t buffer_size_ = 0;
};

// Splits an H.264 byte stream into units that each begin with their start code. File mode
// loads the whole file on first use; memory mode reads the caller's bytes in place.
class krvCBitstreamReader {
public:
    explicit krvCBitstreamReader(const char* path) : io_(path, krvCIO::kModeRead) {}
    krvCBitstreamReader(const uint8_t* buffer, int size);
    virtual ~krvCBitstreamReader();
    krvCBitstreamReader(const krvCBitstreamReader&) = delete;
    krvCBitstreamReader& operator=(const krvCBitstreamReader&) = delete;

    int Load();
    // The next unit as a pointer into the data and its length: 1, or 0 at the end.
    virtual int ReadNal(const uint8_t** unit, int* length);

private:
    krvCIO io_;
    uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    int64_t position_ = 0;
    bool memory_mode_ = false;
    bool loaded_ = false;
};

// True when path names an existing file or directory.
bool krv_path_exists(const char* path);

// Debug: appends to "diff.yuv" one grey frame per picture in which each 16 × 16 block is
// as bright as its luma differs from the next frame of the reference file.
class krvCDiffDump {
public:
    static constexpr const char* kReferenceFile = "codec_encoder_ref_640x360_at_320x192_hq.yuv";

    krvCDiffDump();
    ~krvCDiffDump();
    krvCDiffDump(const krvCDiffDump&) = delete;
    krvCDiffDump& operator=(const krvCDiffDump&) = delete;
    int Write(const krvCYuvPicBase& picture);

private:
    std::FILE* reference_ = nullptr;
    std::FILE* output_ = nullptr;
    uint8_t* reference_luma_ = nullptr;
    uint8_t* out_luma_ = nullptr;
    uint8_t* out_chroma_ = nullptr;
    uint32_t* block_sums_ = nullptr;
    int64_t frame_area_ = 0;
};

}  // namespace ns_util
