// The sender's mouse pointer, apart from the picture: shape messages carry its bitmaps,
// position messages only move it. CASCursorDecoder makes a cursor frame of each payload and
// keeps the last shape, so that a position message is answered with a whole frame (the
// built-in arrow until a shape has come).
//
// Payload: a compression byte (0 none, 1 Huffman) and the message. Messages, with 32-bit
// big-endian fields: kind 0 shape, kind 2 shape with a display size, kinds 1 and 3 position.
#pragma once

#include <cstdint>
#include <string>

#include "source/frame_attributes.h"

namespace Corvane {

class CASCursorDecoder {
public:
    CASCursorDecoder();
    ~CASCursorDecoder();
    CASCursorDecoder(const CASCursorDecoder&) = delete;
    CASCursorDecoder& operator=(const CASCursorDecoder&) = delete;

    // Builds the default shape.
    bool Init();
    // A new cursor frame with one reference in *out. A short or inconsistent message, an
    // invalid image or a refused kind gives false and keeps the last shape.
    bool Decode(const uint8_t* payload, uint32_t length, IContainer** out);
    // As Decode, for kinds 0 and 1 only.
    bool DecodeBasic(const uint8_t* payload, uint32_t length, IContainer** out);
    // Drops the allocator, the last shape and the default shape.
    void Reset();

    // Whether a payload that fails to decompress is written to the private runtime folder
    // and filed with a crash report (once per decoder): off unless the environment sets
    // MIRAVON_SHARE_DEBUG_DUMPS, as the payload is the peer's data.
    void SetDebugDumps(bool enable) { m_debugDumps = enable; }
    bool Dumped() const { return m_dumped; }

private:
    bool DecodePayload(const uint8_t* payload, uint32_t length, bool basic, IContainer** out);
    bool ParseMessage(const uint8_t* message, uint32_t length, bool basic, IContainer** out);
    bool ParseShape(const uint8_t* message, uint32_t length, IContainer** out);
    // A copy of `shape` at the position.
    bool PositionedCopy(IContainer* shape, int32_t x, int32_t y, IContainer** out);
    bool AllocBitmap(const uint8_t* bytes, uint32_t length, CTvnPtr<IMemoryBuffer>* out);
    void OnUndecodable(const uint8_t* bytes, uint32_t length);

    CTvnPtr<IMemoryBufferAllocator> m_pAllocator;
    CTvnPtr<IContainer> m_pLastShape;
    CTvnPtr<IContainer> m_pDefaultShape;
    bool m_debugDumps;
    bool m_dumped = false;
};

// The file a payload that failed to decompress is written to, in the private runtime folder.
inline constexpr const char* kHuffmanDumpName = "huffman_decode_error.dat";
// Writes the bytes to that file (replacing it, never through a link, mode 0600) and files a
// manual crash report with it when the crash reporter is installed: 0 written, -1 failure.
// *path receives the file's path when not null.
int DumpHuffmanDecodeError(const uint8_t* bytes, uint32_t length, std::string* path = nullptr);

}  // namespace Corvane
