// The decoders of a native screen share: compressed pictures in, screen-share frames out.
// Each wraps one decoder of the in-house codec, lends the codec its output buffers from a
// pooled allocator of its own (the frame handed on carries the very buffer the codec wrote
// into, no copy), tracks which frames can be decoded because their reference arrived, and
// passes the codec's error texts on to its owner.
//
// CDSDecoder is the one the receive channel uses. CASVideoDecoder and CASDecoder are variants
// of the same design (a pre-parsing one, and a layered one with feedback and conversion);
// the probe decoders only report the picture size and lend no buffers.
//
// Every operation but the buffer and event callbacks takes the decoder's lock, which is held
// across the codec's decode. The codec may enter the buffer callbacks from its own worker
// threads while a decode waits for them: the table of lent buffers has a lock of its own.
#pragma once

#include <cstdint>
#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "asproxy/share_frame.h"
#include "codec/avc/krv_decoder.h"
#include "codec/avc/krv_sei.h"
#include "codec/util/krv_codec_params.h"
#include "source/frame_attributes.h"
#include "source/lent_buffers.h"
#include "source/locks.h"
#include "source/video_process.h"

namespace Corvane {

class CKrvWrapper;

// Screen-share frame items that only the share decoders set.
// pointer: the codec's macroblock information of the picture (valid until the next decode).
inline constexpr TVNGUID ASKEY_MACROBLOCK_INFO = {
    0xC189D2B3, 0x1974, 0x490A, {0x81, 0xD4, 0x02, 0x32, 0x34, 0xCD, 0x8E, 0xC6}};
// uint32: the number of 16 x 16 blocks of the valid rectangle.
inline constexpr TVNGUID ASKEY_BLOCK_COUNT = {
    0xEDDADEC8, 0x3600, 0x4BF2, {0x8B, 0x91, 0x56, 0x74, 0xF8, 0xD8, 0xA0, 0xE5}};
// bool: the frame was decoded from a share stream.
inline constexpr TVNGUID ASKEY_DECODED = {
    0x3906F298, 0xFF54, 0x403B, {0x96, 0x34, 0x09, 0xB5, 0xC3, 0x15, 0x00, 0x51}};
// uint32: field 4 of the bits information the sender's encoder put in front of the frame.
inline constexpr TVNGUID ASKEY_SHARE_FRAME_TAG = {
    0x8A088A81, 0x2282, 0x4207, {0x8F, 0x16, 0xB8, 0x2A, 0x8D, 0x8C, 0xFA, 0x8F}};

inline bool IsKeyFrame(const DSFrameDesc& frame) {
    return frame.type == 1 && frame.frameId == frame.referenceId;
}

// 16-bit serial arithmetic: a is not after b when they are equal or a - b wraps past half.
inline bool FrameIdNotAfter(uint16_t a, uint16_t b) {
    return a == b || static_cast<uint16_t>(a - b) > 0x8000;
}

// Which frames could be decoded, newest first. Emptied by every key frame and bounded: the
// oldest entries go beyond kMaxEntries, so a sender that never sends a key frame cannot
// grow it without end.
class FrameReferenceList {
public:
    static constexpr size_t kMaxEntries = 512;

    // The decodable rule: data present; a key frame; or the reference found, decodable,
    // before the walk reaches an entry older than it.
    bool IsDecodable(const DSFrameDesc& frame) const;
    // Puts {id, decodable} in front; a key frame empties the list first.
    void Record(const DSFrameDesc& frame, bool decodable);
    bool Contains(uint16_t frameId) const;
    bool GetLastDecodable(uint16_t* frameId) const;
    size_t Size() const { return m_entries.size(); }
    void Clear();

private:
    struct Entry {
        uint16_t frameId;
        bool decodable;
    };
    std::deque<Entry> m_entries;
    bool m_hasDecodable = false;
    uint16_t m_lastDecodable = 0;
};

// "%s_%d" of the codec's text and the frame id into `out`: the length with the terminator,
// or sizeof out when the text had to be cut (the buffer then holds 1023 characters).
int FormatDecodeEvent(const char* text, int frameId, char (&out)[1024]);

// Which frames of a stream of up to three layers can be decoded. Per layer it keeps the
// frames it has seen (newest first) with the codec's answer, whether the layer is ready (its
// last frame decoded; one such byte for frames with a zero flags byte and one for the rest)
// and, for the base layer, the key frame the sender builds its predicted frames on.
//
// A frame already seen in its layer is a duplicate. A predicted frame needs the base anchor
// it names, every lower layer ready and its reference decoded in its own layer; a key frame
// (type 1, id equal to its reference) needs no reference. A frame of type 1 or 2 that fails
// is decoded all the same; a predicted one is refused. Type 2 starts every layer afresh, a
// key frame its own.
class LayerReferenceTracker {
public:
    static constexpr uint8_t kLayers = 3;
    static constexpr size_t kMaxEntries = FrameReferenceList::kMaxEntries;

    enum class Verdict { Duplicate, Decode, Refuse };
    struct Admission {
        Verdict verdict = Verdict::Refuse;
        bool failed = false;       // the rules failed: the sender should hear of it
        uint16_t reportedId = 0;   // the missing reference, or the frame itself
    };
    // Resets layers as the frame's type asks, then applies the rules.
    Admission Admit(const DSFrameDesc& frame);
    // What came of an admitted or refused frame: `status` is the codec's result.
    void Record(const DSFrameDesc& frame, bool decoded, int32_t status);
    void Reset();
    bool IsReady(uint8_t layer, uint8_t flags) const;
    // The base-layer anchor, when there is one.
    std::optional<uint16_t> Anchor() const { return m_anchor; }

private:
    struct Entry {
        uint16_t frameId;
        int32_t status;
        bool decoded;
    };
    struct Layer {
        std::deque<Entry> entries;
        std::array<bool, 2> ready = {};  // by the frame's flags: zero, non-zero
    };
    void ResetLayer(uint8_t layer);
    bool ReferenceDecoded(const Layer& layer, uint16_t referenceId) const;

    std::array<Layer, kLayers> m_layers;
    std::optional<uint16_t> m_anchor;
};

// The H.264 decoder of the receive channel.
class CDSDecoder : public krvIEventCallBack, public CCodecBufferLender {
public:
    class IDSDecoderSink {
    public:
        // The codec's error text with the frame id; length counts the terminator.
        virtual void OnDecodeEvent(const char* text, int length) = 0;

    protected:
        ~IDSDecoderSink() = default;
    };

    CDSDecoder();
    ~CDSDecoder() override;
    CDSDecoder(const CDSDecoder&) = delete;
    CDSDecoder& operator=(const CDSDecoder&) = delete;

    // Selector 1 asks the codec for its low-delay kind. A failed step answers false and
    // leaves what was made for Uninit.
    bool Init(int codecSelector, IDSDecoderSink* sink);
    void Uninit();
    // Decides whether the frame's reference is present, and records the answer.
    bool CheckReference(const DSFrameDesc& frame);
    // A screen-share frame with one reference in *out. *keyFrameNeeded tells that the codec
    // lost its references: predicted frames are refused until one of another type comes.
    virtual bool Decode(const DSFrameDesc& frame, IContainer** out, bool* keyFrameNeeded);
    bool GetLastDecodable(uint16_t* frameId);
    // The started flag; layer and id of the last decode attempt.
    uint8_t GetLastDecoded(uint8_t* layer, uint16_t* frameId);
    int SetTextOption(const char* value);

    // Where the codec decoder comes from: the codec's own factory unless one is set here
    // before Init (a test scripts the codec's answers through it).
    using CodecMaker = std::function<int(ns_avc::krvIDecoder** out, int kind)>;
    void SetCodecMaker(CodecMaker maker) { m_codecMaker = std::move(maker); }

    // What the codec's buffer callbacks (CCodecBufferLender) answer when no buffer can be had.
    static constexpr ns_util::krv_result kAllocFailed = 240;
    // Error reports (event 1) go to the sink; 0.
    int OnEvent(int event, const void* data) final;

    // Buffers lent to the codec now.
    size_t LentBufferCount() { return m_buffers.Count(); }

protected:
    // How a member of the family sets the codec up.
    struct CodecSetup {
        int kindSelector1;  // codec kind for selector 1
        int kindOther;
        int initMode;
        std::optional<ns_util::krvDecodeOption> option7;
        const char* allocatorName;  // null: the codec gets no callbacks and no buffers are lent
        bool keyFrameWait = true;   // results of -512 and below refuse predicted frames
    };
    explicit CDSDecoder(const CodecSetup& setup);

    // Makes the codec decoder; the codec's own factory unless a test puts another in.
    virtual int CreateCodecDecoder(ns_avc::krvIDecoder** out, int kind);
    // Runs just before the codec decodes `input`; false refuses the frame.
    virtual bool BeforeDecode(ns_util::krvDecodeInput*) { return true; }
    // The decoded frame is complete except what a variant adds; false drops it.
    virtual bool CompleteFrame(IContainer*) { return true; }

    // Under the lock: the codec decodes the frame; the codec's result in *codecResult.
    bool RunCodec(const DSFrameDesc& frame, int32_t* codecResult);
    // Under the lock, after a successful RunCodec: the screen-share frame of the output.
    bool BuildFrame(IContainer** out);

    CCriticalSection m_lock{0};
    ns_avc::krvIDecoder* m_pDecoder = nullptr;
    ns_util::krvBitstreamDesc m_unit = {};  // the frame's unit as the codec gets it
    ns_util::krvPicture m_output = {};
    ns_avc::krvPictureExt m_outputExt = {};
    bool m_bWaitKeyFrame = false;
    IDSDecoderSink* m_pSink = nullptr;

private:
    const CodecSetup m_setup;
    CodecMaker m_codecMaker;
    uint8_t m_started = 0;
    uint8_t m_lastLayer = 0;
    uint16_t m_lastFrameId = 0;
    CKrvWrapper* m_pKrvWrapper = nullptr;
    uint32_t m_outputCounter = 0;
    FrameReferenceList m_references;
    int32_t m_unitSide[5] = {};
};

// Pre-parses each frame (codec parameter 0x70000022) and skips frames it has seen.
class CASVideoDecoder : public CDSDecoder {
public:
    CASVideoDecoder();
    ~CASVideoDecoder() override;
    // Not a key frame and already seen: a duplicate.
    bool IsNewFrame(const DSFrameDesc& frame);
    bool Decode(const DSFrameDesc& frame, IContainer** out, bool* keyFrameNeeded) override;

protected:
    bool BeforeDecode(ns_util::krvDecodeInput* input) override;

private:
    FrameReferenceList m_seen;
    void* m_parseSlot = nullptr;
};

// What the layered decoder remembers of the last picture it decoded.
struct ASDecodedPicture {
    uint16_t frameId = 0;
    uint8_t layer = 0;
    uint32_t width = 0;  // of the valid rectangle
    uint32_t height = 0;
};

// Told when a frame cannot be decoded as sent, so that the sender can repair the stream.
class IASDecodeFeedback {
public:
    // The frame's flags and layer, the id that is missing (its reference, or the frame
    // itself when a lower layer or the base anchor is missing) and the last picture decoded.
    virtual void OnDecodeFeedback(uint8_t flags, uint8_t layer, uint16_t frameId, const ASDecodedPicture& last) = 0;

protected:
    ~IASDecodeFeedback() = default;
};

// The layered decoder: three layers tracked for feedback, the codec's decode-state level
// reported when it changes, and pictures optionally converted to three full-size planes.
class CASDecoder : public CDSDecoder, public CVideoProcess {
public:
    class IASDecoderSink : public IDSDecoderSink {
    public:
        // The codec's decode-state level (0..3), each time it differs from the last one.
        virtual void OnDecoderState(int level) = 0;

    protected:
        ~IASDecoderSink() = default;
    };
    // When pictures become three full-size planes (the framework's choice): never, when the
    // codec reports reserving memory for it (option 10's second word), or always.
    enum ConversionMode { Conversion_Off = 0, Conversion_WhenCodecAsks = 1, Conversion_Always = 2 };

    CASDecoder();
    ~CASDecoder() override;

    // `convert` lets the conversion mode apply.
    bool Init(int codecSelector, IASDecoderSink* sink, bool convert);
    void Uninit();
    void SetConversionMode(int mode);
    // A frame the tracker refuses, a duplicate or a codec failure gives false; feedback (may
    // be null) hears of every frame the rules or the codec (-128) could not take.
    bool Decode(const DSFrameDesc& frame, IASDecodeFeedback* feedback, IContainer** out, bool* keyFrameNeeded);
    bool Decode(const DSFrameDesc& frame, IContainer** out, bool* keyFrameNeeded) override;

protected:
    bool BeforeDecode(ns_util::krvDecodeInput* input) override;
    bool CompleteFrame(IContainer* frame) override;

private:
    void Feedback(IASDecodeFeedback* feedback, const DSFrameDesc& frame, uint16_t id);
    void ReportState();
    bool ShouldConvert();
    bool ConvertToFullPlanes(IContainer* frame);

    LayerReferenceTracker m_tracker;
    IASDecoderSink* m_pStateSink = nullptr;
    bool m_bConvert = false;
    int m_conversionMode = Conversion_Off;
    int32_t m_lastState = -1;  // none seen
    const ns_avc::krvCBitsInfoSEI* m_pBitsInfo = nullptr;
    ASDecodedPicture m_lastPicture;
};

// Asks the codec only for the size of a frame's picture: no buffers, no callbacks. The
// layered form tracks three layers, the single-layer form waits for a key frame after the
// codec lost its references.
class CShareSizeProbe : private CDSDecoder {
public:
    enum Kind { Layered, SingleLayer };
    explicit CShareSizeProbe(Kind kind);
    ~CShareSizeProbe() override;

    bool Init();
    using CDSDecoder::SetCodecMaker;
    using CDSDecoder::Uninit;
    // The valid rectangle's size of the frame's picture; false when the frame was not
    // decoded (refused, a duplicate, no picture, or a codec failure).
    bool Probe(const DSFrameDesc& frame, TvnSize* validSize, bool* keyFrameNeeded);

protected:
    using CDSDecoder::CreateCodecDecoder;

private:
    const Kind m_kind;
    LayerReferenceTracker m_tracker;
};

}  // namespace Corvane
