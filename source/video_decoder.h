// The framework's own video decoders: compressed units in, I420 video frames out. H.264 goes
// through the in-house codec, H.263 through a decoder that the codec-loader plug-in hands
// out; both take the decoder-facing records of the codec and fill frames from a caller's
// allocator, correcting non-square pixels to square ones on the way.
//
// No pipeline node creates them (the share receiver calls the codec itself); the encode
// side keeps an H.264 decoder only to read the picture size from a sequence parameter set.
//
// One lock per decoder serialises Init, Uninit, Decode and the codec options; SetTextOption
// and ParseSequenceHeader run without it and, like every option, only between a successful
// Init and Uninit. The codec may call the H.264 decoder's buffer callbacks from its worker
// threads: the table of buffers it holds has a lock of its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codec/avc/krv_decoder.h"
#include "source/frame_attributes.h"
#include "source/lent_buffers.h"
#include "source/locks.h"
#include "source/video_process.h"

namespace Corvane {

class CKrvWrapper;
class CWyqWrapper;

// One coded unit of the caller's: an H.264 NAL unit (header byte first, no start code) or
// an H.263 picture.
struct VideoDecodeUnit {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

// Hears the codec's error reports: the text and its length as the codec counts it.
class IVideoDecoder2Listener {
public:
    virtual void OnDecoderError(const char* text, int length) = 0;

protected:
    ~IVideoDecoder2Listener() = default;
};

// What ParseSequenceHeader answers: the cropped picture size and a third value of the set.
struct SequenceHeaderInfo {
    int32_t width;
    int32_t height;
    int32_t value3;
};

// Not reference counted: the owner deletes it.
class IVideoDecoder2 {
public:
    virtual ~IVideoDecoder2() = default;
    // kind 1 asks the codec for its low-delay configuration; the allocator gives every
    // frame's memory and is held until Uninit. A failed Init keeps what it took until Uninit.
    virtual bool Init(int kind, IVideoDecoder2Listener* listener, IMemoryBufferAllocator* allocator) = 0;
    virtual void Uninit() = 0;
    // A frame with one reference in *frame when the units completed a picture; no timestamp
    // is set, the caller stamps it. *severe tells that the codec wants a key picture or to be
    // made again.
    virtual bool Decode(std::span<const VideoDecodeUnit> units, IContainer** frame, bool* severe) = 0;
    virtual void SetHardwareDecode(bool enable) = 0;
    virtual bool GetDecoderInfo(int* info) = 0;
    // The codec drops its stream state and takes nothing but an IDR picture next.
    virtual void ResetToKeyFrame() = 0;
    virtual int SetTextOption(const char* text) = 0;
};

// Codec results of this value or below ask for a reset.
inline constexpr int32_t kCodecSevereError = -512;

// H.264 over the in-house codec. The codec writes pictures into buffers it takes from the
// allocator through the buffer callbacks; a square-pixel picture is handed on in the codec's
// own buffer, others are rescaled into a new one.
class CVideoDecoder2 : public IVideoDecoder2,
                       public CCodecBufferLender,
                       public krvIEventCallBack,
                       public CVideoProcess {
public:
    // perUnit: one codec call per unit instead of one for the whole list.
    explicit CVideoDecoder2(bool perUnit);
    ~CVideoDecoder2() override;

    // Fails for a null allocator or one whose alignment is not a multiple of 16.
    bool Init(int kind, IVideoDecoder2Listener* listener, IMemoryBufferAllocator* allocator) override;
    void Uninit() override;
    bool Decode(std::span<const VideoDecodeUnit> units, IContainer** frame, bool* severe) override;
    void SetHardwareDecode(bool enable) override;
    bool GetDecoderInfo(int* info) override;
    void ResetToKeyFrame() override;
    int SetTextOption(const char* text) override;

    // Parses an H.264 sequence parameter set (header byte first, no start code, its
    // emulation-prevention bytes removed); *info points into the codec and stays valid until
    // the next codec call.
    bool ParseSequenceHeader(const char* data, int size, const SequenceHeaderInfo** info);

    // The codec's buffer callbacks (CCodecBufferLender) answer -16 when no buffer can be had.
    static constexpr ns_util::krv_result kNoBuffer = -16;

    // Error reports (event 1) to the listener; 0.
    int OnEvent(int event, const void* data) override;

    // Buffers the codec holds now.
    size_t HeldBufferCount();

protected:
    // Makes the codec decoder; the codec's own factory unless a test puts another in.
    virtual int CreateCodecDecoder(ns_avc::krvIDecoder** out, int kind);

private:
    bool RunCodec(std::span<const VideoDecodeUnit> units, int* result);
    // The frame for the decoded picture, whose buffer the caller holds now.
    bool BuildOutputPicture(IMemoryBuffer* buffer, IMemoryBuffer** out, TvnSize* size, TvnRect* valid);

    ns_avc::krvIDecoder* m_pDecoder = nullptr;
    CKrvWrapper* m_pKrvWrapper = nullptr;
    IVideoDecoder2Listener* m_pListener = nullptr;
    CCriticalSection m_lock{0};
    std::vector<ns_util::krvNalEntry> m_units;  // grown, never shrunk, until Uninit
    bool m_bPerUnit;

    int32_t m_unitSide[5] = {};
    ns_util::krvBitstreamDesc m_accessUnit = {};
    ns_util::krvPicture m_picture = {};
    ns_avc::krvPictureExt m_side = {};
};

// H.263 over the codec-loader plug-in's decoder. Every frame is a copy in a buffer of its
// own: the plug-in's planes are not kept.
class CVideoDecoder2_H263 : public IVideoDecoder2, public krvIEventCallBack, public CVideoProcess {
public:
    CVideoDecoder2_H263();
    ~CVideoDecoder2_H263() override;

    // The kind is not used; fails for a null allocator or without the plug-in.
    bool Init(int kind, IVideoDecoder2Listener* listener, IMemoryBufferAllocator* allocator) override;
    void Uninit() override;
    // Exactly one unit: one picture.
    bool Decode(std::span<const VideoDecodeUnit> units, IContainer** frame, bool* severe) override;
    void SetHardwareDecode(bool) override {}
    bool GetDecoderInfo(int*) override { return false; }
    void ResetToKeyFrame() override {}
    int SetTextOption(const char* text) override;

    int OnEvent(int event, const void* data) override;

private:
    bool BuildOutputPicture(IMemoryBuffer** out, TvnSize* size, TvnRect* valid, uint32_t* fullRange);

    ns_avc::krvIDecoder* m_pDecoder = nullptr;
    CWyqWrapper* m_pWyqWrapper = nullptr;
    IVideoDecoder2Listener* m_pListener = nullptr;
    CCriticalSection m_lock{0};
    IMemoryBufferAllocator* m_pAllocator = nullptr;

    ns_util::krvBitstreamDesc m_accessUnit = {};
    ns_util::krvPicture m_picture = {};
    ns_avc::krvPictureExt m_side = {};
};

}  // namespace Corvane
