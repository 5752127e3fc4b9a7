/*
 * Runs compressed share pictures through a codec decoder and wraps what comes out in frame
 * containers that can be handed on. Init has to succeed before a decode; RunCodec then fills
 * m_output and m_outputExt, and BuildFrame reads them, so both steps belong under one hold of
 * m_lock. Variants put a duplicate or layer check in front of RunCodec and hook in through
 * BeforeDecode and CompleteFrame, while the size probe stops after RunCodec. Locked methods call
 * other locked methods, so the same thread must be able to take m_lock again. Uninit ends the
 * codec first and lets go of buffers and allocator afterwards.
 */
#include "asproxy/share_decoders.h"

#include <cstdio>
#include <cstring>

#include "source/global_context.h"
#include "source/krv_wrapper.h"

namespace Corvane {

namespace {

constexpr int32_t kPictureFormatI420 = 1280;
constexpr int kOptionDecode = 7;
constexpr int kOptionText = 15;
constexpr int kOptionMacroblockInfo = 16;
constexpr int kParamPreParse = 0x70000022;
// Codec results at or below this one mean the codec lost its references.
constexpr int32_t kCodecKeyFrameLost = -512;

ns_util::krvDecodeOption ScreenShareOption() {
    ns_util::krvDecodeOption option{};
    option.optionWord = 0x0400;
    option.path = 2;
    option.hwFlags = 1;
    return option;
}

// The region lies inside the picture, and the picture in the buffer the codec asked for:
// the codec lays a contiguous I420 picture out with luma stride = width.
bool PictureFits(const ns_util::krvPicture& p, IMemoryBuffer* buffer) {
    uint32_t length = 0;
    // The sign tests come first because the last term casts width and height to unsigned, and the
    // 64-bit sums keep x + width from overflowing. GetLength must run before the size comparison
    // that reads its answer. A 1920 x 1080 picture needs 1920 * 1080 * 3 / 2 = 3110400 bytes.
    return p.width > 0 && p.height > 0 && p.region_x >= 0 && p.region_y >= 0 && p.region_width > 0 &&
           p.region_height > 0 && int64_t{p.region_x} + p.region_width <= p.width &&
           int64_t{p.region_y} + p.region_height <= p.height && buffer->GetLength(&length) == CORVANE_OK &&
           uint64_t{static_cast<uint32_t>(p.width)} * static_cast<uint32_t>(p.height) * 3 / 2 <= length;
}

}  // namespace

// --- FrameReferenceList ---------------------------------------------------------------------

bool FrameReferenceList::IsDecodable(const DSFrameDesc& frame) const {
    if (frame.data == nullptr || frame.length == 0) return false;
    if (IsKeyFrame(frame)) return true;
    // Entries run from newest to oldest, so the walk can stop early. With entries 12, 11, 9 and
    // reference 10, it passes 12 and 11 and gives up at 9, since 10 is after 9. The serial
    // comparison keeps this working across the wrap: 65535 counts as older than 2.
    for (const Entry& entry : m_entries) {
        if (entry.frameId == frame.referenceId) return entry.decodable;
        if (!FrameIdNotAfter(frame.referenceId, entry.frameId)) return false;  // older than the reference
    }
    return false;
}

// Does not look for an existing entry: recording an id twice puts the newer answer in front, and
// the walks above find that one first.
void FrameReferenceList::Record(const DSFrameDesc& frame, bool decodable) {
    // Clearing comes before the push, so the key frame itself becomes the first entry. The last
    // decodable id is kept here; only Clear forgets it.
    if (IsKeyFrame(frame)) m_entries.clear();
    m_entries.push_front({frame.frameId, decodable});
    if (m_entries.size() > kMaxEntries) m_entries.pop_back();
    if (decodable) {
        m_hasDecodable = true;
        m_lastDecodable = frame.frameId;
    }
}

bool FrameReferenceList::Contains(uint16_t frameId) const {
    for (const Entry& entry : m_entries)
        if (entry.frameId == frameId) return true;
    return false;
}

// When nothing decodable has been recorded, *frameId is left untouched; a null pointer just asks
// whether there is one.
bool FrameReferenceList::GetLastDecodable(uint16_t* frameId) const {
    if (!m_hasDecodable) return false;
    if (frameId != nullptr) *frameId = m_lastDecodable;
    return true;
}

void FrameReferenceList::Clear() {
    m_entries.clear();
    m_hasDecodable = false;
    m_lastDecodable = 0;
}

int FormatDecodeEvent(const char* text, int frameId, char (&out)[1024]) {
    // snprintf returns the length the full text would need, without the terminator. "lost" with id
    // 7 gives "lost_7", 6 characters, so the answer is 7; a result of 1024 or more means the text
    // was cut and the answer is 1024.
    const int written = std::snprintf(out, sizeof out, "%s_%d", text != nullptr ? text : "", frameId);
    // On a formatting error the sink still gets a valid empty string, whose length of 1 is the
    // terminator.
    if (written < 0) {
        out[0] = '\0';
        return 1;
    }
    return written < static_cast<int>(sizeof out) ? written + 1 : static_cast<int>(sizeof out);
}

// --- CDSDecoder -----------------------------------------------------------------------------

CDSDecoder::CDSDecoder() : CDSDecoder(CodecSetup{5, 4, 0, ScreenShareOption(), "CDSDecoder::m_pAllocator"}) {}

// Only stores the setup. The codec decoder is made in Init, which leaves room to call
// SetCodecMaker in between.
CDSDecoder::CDSDecoder(const CodecSetup& setup) : CCodecBufferLender(kAllocFailed), m_setup(setup) {}

CDSDecoder::~CDSDecoder() {
    CDSDecoder::Uninit();
}

int CDSDecoder::CreateCodecDecoder(ns_avc::krvIDecoder** out, int kind) {
    return m_codecMaker ? m_codecMaker(out, kind) : krvCreateDecoder(out, kind);
}

// May be called again on a live object: the wrapper, codec decoder and allocator that exist are
// kept, while the codec's own Init and option 7 are applied anew. The output counter and the
// reference list carry over.
bool CDSDecoder::Init(int codecSelector, IDSDecoderSink* sink) {
    CAutoLock lock(&m_lock);
    if (m_pKrvWrapper == nullptr) m_pKrvWrapper = CGlobalContext::Instance().AcquireKrvWrapper();
    if (m_pKrvWrapper == nullptr) return false;
    const int kind = codecSelector == 1 ? m_setup.kindSelector1 : m_setup.kindOther;
    if (m_pDecoder == nullptr && (CreateCodecDecoder(&m_pDecoder, kind) != 0 || m_pDecoder == nullptr)) return false;
    const bool lends = m_setup.allocatorName != nullptr;
    // One object serves as both callback targets, so it must stay at its address and outlive the
    // codec decoder. Without an allocator name both pointers are null.
    const krvDecoderInitParam param{0, lends ? this : nullptr, lends ? this : nullptr, 0};
    if (m_pDecoder->Init(&param, m_setup.initMode) != 0) return false;
    if (m_setup.option7 && m_pDecoder->SetOption(kOptionDecode, &*m_setup.option7) != 0) return false;
    // The sink is set only after the codec accepted its setup, so on a fresh object OnEvent drops
    // events raised during the steps above.
    m_pSink = sink;
    m_bWaitKeyFrame = false;
    if (lends && m_pAllocator == nullptr && !CreateRecyclableFrameAllocator(m_setup.allocatorName, &m_pAllocator))
        return false;
    m_started = 0;
    return true;
}

void CDSDecoder::Uninit() {
    CAutoLock lock(&m_lock);
    m_bWaitKeyFrame = false;
    // The codec goes first because it may still hand buffers back while it ends, and needs the
    // lending table for that. The sink is cleared only afterwards, so it has to stay valid until
    // Uninit returns.
    EndCodecDecoder(&m_pDecoder, &m_pKrvWrapper);
    m_pSink = nullptr;
    m_started = 0;
    m_buffers.ReleaseAll();  // whatever the codec did not give back
    // The allocator goes last, since the buffers released above came from its pool.
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    m_pAllocator = nullptr;
}

// Judges by arrival, not by what the codec made of a frame, and Decode does not consult it, so the
// caller has to ask. A negative answer is recorded too: if 8 names a missing 7, both 8 and a later
// 9 that names 8 are undecodable.
bool CDSDecoder::CheckReference(const DSFrameDesc& frame) {
    CAutoLock lock(&m_lock);
    const bool decodable = m_references.IsDecodable(frame);
    m_references.Record(frame, decodable);
    return decodable;
}

bool CDSDecoder::GetLastDecodable(uint16_t* frameId) {
    CAutoLock lock(&m_lock);
    return m_references.GetLastDecodable(frameId);
}

// Init and Uninit reset only the started flag; layer and id keep their old values until the next
// attempt.
uint8_t CDSDecoder::GetLastDecoded(uint8_t* layer, uint16_t* frameId) {
    CAutoLock lock(&m_lock);
    if (layer != nullptr) *layer = m_lastLayer;
    if (frameId != nullptr) *frameId = m_lastFrameId;
    return m_started;
}

int CDSDecoder::SetTextOption(const char* value) {
    CAutoLock lock(&m_lock);
    if (m_pDecoder == nullptr || value == nullptr) return -1;
    return static_cast<int>(m_pDecoder->SetOption(kOptionText, value));
}

bool CDSDecoder::Decode(const DSFrameDesc& frame, IContainer** out, bool* keyFrameNeeded) {
    if (keyFrameNeeded != nullptr) *keyFrameNeeded = false;
    if (out == nullptr) return false;
    CAutoLock lock(&m_lock);
    int32_t result = 0;
    if (!RunCodec(frame, &result)) {
        // Covers both a frame refused while waiting and one whose own result started the wait. If
        // only BuildFrame fails, the flag stays false.
        if (keyFrameNeeded != nullptr) *keyFrameNeeded = m_bWaitKeyFrame;
        return false;
    }
    return BuildFrame(out);
}

// A false return can leave *codecResult at 0 when the codec was never reached, so callers must go
// by the return value and not by the result alone.
bool CDSDecoder::RunCodec(const DSFrameDesc& frame, int32_t* codecResult) {
    *codecResult = 0;
    // A type other than 0 lifts the wait before the codec has seen the frame; a result of -512 or
    // below sets it again further down.
    if (m_setup.keyFrameWait && m_bWaitKeyFrame) {
        if (frame.type == 0) return false;
        m_bWaitKeyFrame = false;
    }
    // The unit's length fields are signed 32-bit, so a longer frame is turned away before the cast
    // below.
    if (m_pDecoder == nullptr || frame.data == nullptr || frame.length == 0 || frame.length > INT32_MAX) return false;
    // Noted before the decode so that an error event raised during it is reported with this
    // frame's id.
    m_started = 1;
    m_lastLayer = frame.layer;
    m_lastFrameId = frame.frameId;

    // One Annex-B access unit; its side record carries the frame id.
    const int32_t side[5] = {frame.frameId, 0, 0, 1, 0};
    // Copied into a member because m_unit keeps pointing at the record after the local array is
    // gone.
    std::memcpy(m_unitSide, side, sizeof side);
    m_unit = {};
    m_unit.kind = 1;
    // The bytes are borrowed from the caller, so the pointer left in m_unit is good only as long
    // as the caller's data.
    m_unit.data = const_cast<uint8_t*>(frame.data);
    m_unit.length = m_unit.length2 = static_cast<int32_t>(frame.length);
    m_unit.sideRecord = m_unitSide;
    m_unit.reserved1 = static_cast<int32_t>(sizeof m_unitSide);
    ns_util::krvDecodeInput input{&m_unit, 1, 1, 0};
    // Cleared for each frame so that BuildFrame cannot pick up a plane, region or range value of
    // the previous picture.
    m_output = {};
    m_outputExt = {};
    m_output.format = kPictureFormatI420;
    m_output.side_info = &m_outputExt;
    m_output.side_info_size = ns_avc::kKrvPictureExtSize;
    // Runs after the unit is filled because the variants pass its descriptors to the codec for
    // pre-parsing.
    if (!BeforeDecode(&input)) return false;

    *codecResult = static_cast<int32_t>(m_pDecoder->DecodeFrame(&input, &m_output));
    if (*codecResult == 0) return true;
    // A result of -512 or -600 starts the wait, while -128 only fails this frame.
    if (m_setup.keyFrameWait && *codecResult <= kCodecKeyFrameLost) m_bWaitKeyFrame = true;
    return false;
}

bool CDSDecoder::BuildFrame(IContainer** out) {
    // The codec's use of the picture passes to the frame.
    const CTvnPtr<IMemoryBuffer> picture = m_buffers.TakeUse(m_output.plane[0]);
    if (!picture) return false;

    // The codec tells the sample range as its output kind: 1 limited, 2 full.
    uint32_t formatFlag = 0;
    // Any other value drops the picture, including the zero RunCodec put there if the codec writes
    // none.
    if (m_outputExt.videoRange == 1)
        formatFlag = 0;
    else if (m_outputExt.videoRange == 2)
        formatFlag = 1;
    else
        return false;
    // Must precede the unsigned casts below, which rely on a positive width and height.
    if (!PictureFits(m_output, picture.get())) return false;

    const TvnRect valid{m_output.region_x, m_output.region_y, m_output.region_width, m_output.region_height};
    const auto validWidth = static_cast<uint32_t>(valid.width);
    const auto validHeight = static_cast<uint32_t>(valid.height);
    // The sender's own screen size travels in the video-assist information.
    uint32_t sourceWidth = static_cast<uint32_t>(m_outputExt.assistValue1);
    uint32_t sourceHeight = static_cast<uint32_t>(m_outputExt.assistValue2);
    // One missing value replaces both, so the source size never mixes the sender's width with the
    // picture's height.
    if (sourceWidth == 0 || sourceHeight == 0) {
        sourceWidth = validWidth;
        sourceHeight = validHeight;
    }
    // Counted before the container is made, so a frame dropped from here on leaves a gap in the
    // ids.
    ++m_outputCounter;
    void* macroblocks = nullptr;
    // The call's result is not checked; the pointer starts as null and stays so if the codec
    // writes nothing.
    m_pDecoder->GetOption(kOptionMacroblockInfo, &macroblocks);

    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return false;
    CTvnPtr<IContainer> frame(made);
    // Marks the whole valid rectangle as changed, relative to its own corner: a 1280 x 720 region
    // at (8, 4) gives 0, 0, 1280, 720.
    const TvnRect dirty{0, 0, valid.width, valid.height};
    // The chain stops at the first item that fails. The block count rounds up in both directions:
    // 1920 x 1080 gives 120 * 68 = 8160 blocks.
    const bool stored =
        SetASFrameId(frame.get(), m_outputCounter) && SetASFrameBuffer(frame.get(), picture.get()) &&
        SetASFrameFormat(frame.get(), ASPixelFormat_I420) && SetASFrameFormatFlag(frame.get(), formatFlag) &&
        SetASFrameSize(frame.get(), static_cast<uint32_t>(m_output.width), static_cast<uint32_t>(m_output.height)) &&
        SetASFrameValidRect(frame.get(), valid) && SetASFramePictureSize(frame.get(), validWidth, validHeight) &&
        SetASFrameSourceSize(frame.get(), sourceWidth, sourceHeight) &&
        frame->SetBlob(ASKEY_DIRTY_RECTS, &dirty, sizeof dirty) == CORVANE_OK &&
        frame->SetUInt32(ASKEY_DIRTY_COUNT, 1) == CORVANE_OK &&
        frame->SetPointer(ASKEY_MACROBLOCK_INFO, macroblocks) == CORVANE_OK &&
        frame->SetUInt32(ASKEY_BLOCK_COUNT, ((validHeight + 15) / 16) * ((validWidth + 15) / 16)) == CORVANE_OK &&
        frame->SetBool(ASKEY_DECODED, 1) == CORVANE_OK;
    // CompleteFrame needs the finished container, since the conversion reads size, rectangle and
    // data back from it. *out is written only after both succeed.
    if (!stored || !CompleteFrame(frame.get())) return false;
    *out = frame.Detach();
    return true;
}

// Takes no lock and answers 0 in every case. The text lives on this stack, so the sink has to copy
// what it wants to keep.
int CDSDecoder::OnEvent(int event, const void* data) {
    if (event != ns_util::kKrvEventError || data == nullptr || m_pSink == nullptr) return 0;
    const auto* report = static_cast<const ns_util::krvErrorReport*>(data);
    char text[1024];
    const int length = FormatDecodeEvent(report->text, m_lastFrameId, text);
    m_pSink->OnDecodeEvent(text, length);
    return 0;
}

// --- CASVideoDecoder --------------------------------------------------------------------------

CASVideoDecoder::CASVideoDecoder() : CDSDecoder(CodecSetup{3, 2, 0, std::nullopt, "CASVideoDecoder::m_pAllocator"}) {}

CASVideoDecoder::~CASVideoDecoder() {
    // Ends the codec while m_parseSlot, whose address it was given, still exists.
    CDSDecoder::Uninit();
}

bool CASVideoDecoder::IsNewFrame(const DSFrameDesc& frame) {
    CAutoLock lock(&m_lock);
    return IsKeyFrame(frame) || !m_seen.Contains(frame.frameId);
}

bool CASVideoDecoder::Decode(const DSFrameDesc& frame, IContainer** out, bool* keyFrameNeeded) {
    if (keyFrameNeeded != nullptr) *keyFrameNeeded = false;
    CAutoLock lock(&m_lock);
    if (!IsNewFrame(frame)) return false;
    // Recorded before the decode, so a predicted frame that fails is not tried again when it is
    // re-sent. The value true is no verdict here, as only Contains is asked of this list. A key
    // frame empties it, which makes older ids acceptable again.
    m_seen.Record(frame, true);
    return CDSDecoder::Decode(frame, out, keyFrameNeeded);
}

bool CASVideoDecoder::BeforeDecode(ns_util::krvDecodeInput* input) {
    m_parseSlot = nullptr;
    // The result is ignored: a failed pre-parse does not stop the decode.
    m_pDecoder->SetParam(kParamPreParse, input->descriptors, &m_parseSlot);
    return true;
}

// --- LayerReferenceTracker ----------------------------------------------------------------------

void LayerReferenceTracker::ResetLayer(uint8_t layer) {
    m_layers[layer] = Layer{};
    // The anchor is a base-layer frame, so it cannot outlive that layer's entries.
    if (layer == 0) m_anchor.reset();
}

void LayerReferenceTracker::Reset() {
    for (uint8_t layer = 0; layer < kLayers; ++layer)
        ResetLayer(layer);
}

bool LayerReferenceTracker::IsReady(uint8_t layer, uint8_t flags) const {
    return layer < kLayers && m_layers[layer].ready[flags != 0 ? 1 : 0];
}

// The same early-ending walk as in FrameReferenceList, but over one layer and with the codec's
// answer in place of mere arrival.
bool LayerReferenceTracker::ReferenceDecoded(const Layer& layer, uint16_t referenceId) const {
    for (const Entry& entry : layer.entries) {
        if (entry.frameId == referenceId) return entry.decoded;
        if (!FrameIdNotAfter(referenceId, entry.frameId)) return false;  // older than the reference
    }
    return false;
}

// Callers must follow each verdict but Duplicate with Record; otherwise the frame is unknown to
// later duplicate, readiness and reference checks.
LayerReferenceTracker::Admission LayerReferenceTracker::Admit(const DSFrameDesc& frame) {
    Admission admission;
    if (frame.layer >= kLayers) return admission;  // no such layer: refused, nothing to repair
    // Checked before any reset, so a key frame that arrives twice does not wipe the layer built on
    // it.
    for (const Entry& entry : m_layers[frame.layer].entries)
        if (entry.frameId == frame.frameId) {
            admission.verdict = Verdict::Duplicate;
            return admission;
        }
    const bool key = IsKeyFrame(frame);
    if (frame.type == 2)
        Reset();
    else if (key)
        ResetLayer(frame.layer);

    // If the anchor is 40, a predicted frame naming base 38 fails and reports its own id, as does
    // one that comes before any anchor.
    if (frame.type == 0 && (!m_anchor || *m_anchor != frame.baseId)) {
        admission.failed = true;
        admission.reportedId = frame.frameId;
    }
    // A layer 2 frame with zero flags needs ready[0] of layers 0 and 1; a base frame skips the
    // loop.
    for (uint8_t lower = 0; !admission.failed && lower < frame.layer; ++lower)
        if (!IsReady(lower, frame.flags)) {
            admission.failed = true;
            admission.reportedId = frame.frameId;
        }
    // Skipped after an earlier failure so that the id already chosen for the report is not
    // overwritten.
    if (!admission.failed && !key && !ReferenceDecoded(m_layers[frame.layer], frame.referenceId)) {
        admission.failed = true;
        admission.reportedId = frame.referenceId;
    }
    // The question mark applies to the whole chain of alternatives. The failed flag stays set
    // beside a Decode verdict, so the caller can send feedback and still decode.
    admission.verdict = !admission.failed || frame.type == 1 || frame.type == 2 ? Verdict::Decode : Verdict::Refuse;
    return admission;
}

void LayerReferenceTracker::Record(const DSFrameDesc& frame, bool decoded, int32_t status) {
    if (frame.layer >= kLayers) return;
    Layer& layer = m_layers[frame.layer];
    layer.entries.push_front({frame.frameId, status, decoded});
    if (layer.entries.size() > kMaxEntries) layer.entries.pop_back();
    // A refused or failed frame also clears readiness, so higher-layer frames of the same flags
    // group fail until a later frame of this layer decodes.
    layer.ready[frame.flags != 0 ? 1 : 0] = decoded;
    // The base layer's frames of another type than predicted anchor what is built on them.
    if (frame.layer == 0 && frame.type != 0 && decoded) m_anchor = frame.frameId;
}

// --- CASDecoder -------------------------------------------------------------------------------

namespace {

// The codec's result for a frame it could decode only in part: the sender should hear of it.
constexpr int32_t kCodecPartial = -128;
constexpr int kOptionMemoryInfo = 10;
constexpr int kOptionDecodeState = 18;
// Status of a frame the tracker refused: no codec result.
constexpr int32_t kRefusedStatus = 1;

ns_util::krvDecodeOption LayeredOption() {
    ns_util::krvDecodeOption option{};
    option.optionWord = 2;
    return option;
}

}  // namespace

// The last argument turns the key-frame wait off: the tracker alone decides what is refused, and
// Decode always reports keyFrameNeeded as false.
CASDecoder::CASDecoder()
    : CDSDecoder(CodecSetup{5, 4, 1, LayeredOption(), "CASDecoder::m_pAllocator", false}) {}

CASDecoder::~CASDecoder() {
    CASDecoder::Uninit();
}

// Tracker and state are reset before the base Init. The state of -1 makes the first level be
// reported, and the conversion mode set earlier is kept.
bool CASDecoder::Init(int codecSelector, IASDecoderSink* sink, bool convert) {
    CAutoLock lock(&m_lock);
    m_tracker.Reset();
    m_lastState = -1;
    m_lastPicture = {};
    m_pStateSink = sink;
    m_bConvert = convert;
    return CDSDecoder::Init(codecSelector, sink);
}

// Hides the base method rather than overriding it, so a call through a CDSDecoder reference would
// skip the part after the base call.
void CASDecoder::Uninit() {
    CAutoLock lock(&m_lock);
    CDSDecoder::Uninit();
    m_pStateSink = nullptr;
    m_pBitsInfo = nullptr;
    m_tracker.Reset();
    CVideoProcess::Reset();  // a later Init may convert again
}

void CASDecoder::SetConversionMode(int mode) {
    CAutoLock lock(&m_lock);
    m_conversionMode = mode;
}

bool CASDecoder::Decode(const DSFrameDesc& frame, IContainer** out, bool* keyFrameNeeded) {
    return Decode(frame, nullptr, out, keyFrameNeeded);
}

bool CASDecoder::Decode(const DSFrameDesc& frame, IASDecodeFeedback* feedback, IContainer** out,
                        bool* keyFrameNeeded) {
    if (keyFrameNeeded != nullptr) *keyFrameNeeded = false;
    if (out == nullptr) return false;
    CAutoLock lock(&m_lock);
    // Frames turned away here never reach the tracker, so the same id can still be accepted when
    // it arrives with data.
    if (m_pDecoder == nullptr || frame.data == nullptr || frame.length == 0) return false;
    const LayerReferenceTracker::Admission admission = m_tracker.Admit(frame);
    if (admission.verdict == LayerReferenceTracker::Verdict::Duplicate) return false;
    // Sent before the decode, so the picture it carries is the last one completed earlier. A type
    // 1 frame that breaks the rules and then gets -128 from the codec is reported twice.
    if (admission.failed) Feedback(feedback, frame, admission.reportedId);
    if (admission.verdict == LayerReferenceTracker::Verdict::Refuse) {
        // Recording the refusal makes a re-sent copy a duplicate and fails frames that name this
        // one as their reference.
        m_tracker.Record(frame, false, kRefusedStatus);
        return false;
    }

    int32_t result = 0;
    const bool decoded = RunCodec(frame, &result);
    if (result == kCodecPartial) Feedback(feedback, frame, frame.frameId);
    // Comes before BuildFrame because the codec's answer is what counts for later references: a
    // decoded frame remains usable as one even if no container could be made.
    m_tracker.Record(frame, decoded, result);
    // The codec hands a picture on only in the layout it was asked for.
    const bool made = decoded && m_output.format == kPictureFormatI420 && BuildFrame(out);
    if (made) m_lastPicture = {frame.frameId, frame.layer, static_cast<uint32_t>(m_output.region_width),
                               static_cast<uint32_t>(m_output.region_height)};
    ReportState();
    return made;
}

void CASDecoder::Feedback(IASDecodeFeedback* feedback, const DSFrameDesc& frame, uint16_t id) {
    if (feedback != nullptr) feedback->OnDecodeFeedback(frame.flags, frame.layer, id, m_lastPicture);
}

// Levels 0, 0, 2 after Init lead to two reports, 0 and 2. The level starts at -1, so an answer the
// codec does not fill in is dropped, and a new level is remembered even without a sink.
void CASDecoder::ReportState() {
    int32_t level = -1;
    if (m_pDecoder->GetOption(kOptionDecodeState, &level) != 0 || level < 0 || level > 3 || level == m_lastState)
        return;
    m_lastState = level;
    if (m_pStateSink != nullptr) m_pStateSink->OnDecoderState(level);
}

bool CASDecoder::BeforeDecode(ns_util::krvDecodeInput* input) {
    // The codec looks for the bits information in the frame's own bytes.
    void* found = nullptr;
    m_pDecoder->SetParam(kParamPreParse, input->descriptors, &found);
    // Overwritten for each frame, with null if nothing was found, so CompleteFrame cannot tag a
    // picture with the previous frame's information.
    m_pBitsInfo = static_cast<const ns_avc::krvCBitsInfoSEI*>(found);
    return true;
}

bool CASDecoder::CompleteFrame(IContainer* frame) {
    if (m_pBitsInfo != nullptr && frame->SetUInt32(ASKEY_SHARE_FRAME_TAG, static_cast<uint32_t>(m_pBitsInfo->field[3])) != CORVANE_OK)
        return false;
    // A picture that cannot be converted goes on as it was decoded.
    if (m_bConvert && ShouldConvert()) ConvertToFullPlanes(frame);
    return true;
}

// The codec is asked only in the WhenCodecAsks mode; a mode outside the three named values means
// no conversion.
bool CASDecoder::ShouldConvert() {
    if (m_conversionMode == Conversion_Always) return true;
    if (m_conversionMode != Conversion_WhenCodecAsks) return false;
    int32_t memory[2] = {};
    return m_pDecoder->GetOption(kOptionMemoryInfo, memory) == 0 && memory[1] != 0;
}

bool CASDecoder::ConvertToFullPlanes(IContainer* frame) {
    // The codec's picture: a full-size first plane, then two at half width, height and stride.
    const TvnSize size = GetASFrameSize(frame);
    const TvnRect r = GetASFrameValidRect(frame);
    const uint8_t* data = GetASFrameData(frame);
    if (data == nullptr || m_pAllocator == nullptr) return false;
    // Widened before multiplying so the product is not cut to 32 bits. For 1280 x 720, luma is
    // 921600 and chroma 640 * 360 = 230400, which puts the third plane at offset 1152000 and makes
    // the result 2764800 bytes.
    const size_t luma = size_t{size.width} * size.height;
    const size_t chromaStride = size.width / 2;
    const size_t chroma = chromaStride * (size.height / 2);

    // Three full-size planes of the whole picture: the rectangle keeps its place in them.
    IMemoryBuffer* made = nullptr;
    // Alloc and SetLength take 32-bit lengths, so a larger total has to be caught before the
    // casts.
    if (luma * 3 > UINT32_MAX || m_pAllocator->Alloc(static_cast<uint32_t>(luma * 3), &made) != CORVANE_OK ||
        made == nullptr)
        return false;
    const CTvnPtr<IMemoryBuffer> planes(made);
    uint8_t* dst = nullptr;
    if (planes->GetData(&dst) != CORVANE_OK || dst == nullptr ||
        planes->SetLength(static_cast<uint32_t>(luma * 3)) != CORVANE_OK)
        return false;
    if (!CopyI420RectToI444(data, data + luma, data + luma + chroma, static_cast<int32_t>(size.width),
                            static_cast<int32_t>(chromaStride), r, dst, dst + luma, dst + 2 * luma,
                            static_cast<int32_t>(size.width)))
        return false;
    // The swap waits for the copy to succeed: data points into the frame's present buffer, and a
    // failure up to here leaves the frame in its decoded format.
    return SetASFrameBuffer(frame, planes.get()) && SetASFrameFormat(frame, ASPixelFormat_I444);
}

// --- CShareSizeProbe ------------------------------------------------------------------------------

CShareSizeProbe::CShareSizeProbe(Kind kind)
    : CDSDecoder(kind == Layered ? CodecSetup{4, 4, 2, std::nullopt, nullptr, false}
                                 : CodecSetup{2, 2, 2, std::nullopt, nullptr, true}),
      m_kind(kind) {}

CShareSizeProbe::~CShareSizeProbe() {
    CDSDecoder::Uninit();
}

bool CShareSizeProbe::Init() {
    CAutoLock lock(&m_lock);
    m_tracker.Reset();
    return CDSDecoder::Init(0, nullptr);
}

bool CShareSizeProbe::Probe(const DSFrameDesc& frame, TvnSize* validSize, bool* keyFrameNeeded) {
    if (keyFrameNeeded != nullptr) *keyFrameNeeded = false;
    CAutoLock lock(&m_lock);
    if (frame.data == nullptr || frame.length == 0) return false;
    if (m_kind == Layered) {
        // A refusal is recorded just as CASDecoder does it, a duplicate is not, and there is no
        // feedback for either.
        const LayerReferenceTracker::Admission admission = m_tracker.Admit(frame);
        if (admission.verdict == LayerReferenceTracker::Verdict::Refuse) m_tracker.Record(frame, false, kRefusedStatus);
        if (admission.verdict != LayerReferenceTracker::Verdict::Decode) return false;
    }
    int32_t result = 0;
    const bool decoded = RunCodec(frame, &result);
    if (m_kind == Layered) m_tracker.Record(frame, decoded, result);
    // Reads the wait state after the codec ran, whether or not it succeeded; for the layered kind
    // it stays false.
    if (keyFrameNeeded != nullptr) *keyFrameNeeded = m_bWaitKeyFrame;
    // The positive check guards the unsigned casts below. No buffer is looked up, since this class
    // lends none.
    if (!decoded || m_output.region_width <= 0 || m_output.region_height <= 0) return false;
    if (validSize != nullptr)
        *validSize = {static_cast<uint32_t>(m_output.region_width), static_cast<uint32_t>(m_output.region_height)};
    return true;
}

}  // namespace Corvane
