/*
 * Runs the agent's background replacement, face detection and filters on single pictures, each
 * through an effect object that is made on first use. Framework pictures are first described as
 * EZUPicture records, which only point at the caller's planes. A processing call then follows a
 * fixed order: open the object, set the rotation and any parameters, hand over the inputs,
 * process, and read the results back by parameter code. CEzuEffectObject holds the object and the
 * host it came from for all three classes, and a Role tells it which host to acquire and release
 * and which kind to create. The per-format members at the end are generated by macros and only
 * build the descriptors before calling the general member.
 */
#include "source/ezu_process.h"

#include <cstring>
#include <iterator>

#include "os/byte_order.h"
#include "source/dynamic_loaders.h"
#include "source/global_context.h"
#include "source/mask_record.h"
#include "source/video_process_pictures.h"  // the effect formats and parameter shapes

namespace Corvane {

namespace {

// Parameters of the background replacement.
constexpr uint32_t kOutputPictureParam = 0x10002;
constexpr uint32_t kBgrConfigParam = 0x10008;
constexpr uint32_t kBackgroundImageParam = 0x30001;
// Each family has its own rotation parameter, but all three take the same values, the ones
// EzuRotationCode returns.
constexpr uint32_t kBgrRotationParam = 0x30002;
constexpr uint32_t kMaskResultParam = 0x30003;
constexpr uint32_t kMaskPlaneParam = 0x30004;
constexpr uint32_t kNoImageModeParam = 0x30006;
// Of the face detection.
constexpr uint32_t kDetailParam = 0x10004;
constexpr uint32_t kFdRotationParam = 0x40001;
constexpr uint32_t kDetectResultParam = 0x40002;
// Of the filters.
constexpr uint32_t kFilterRotationParam = 0xB0001;
constexpr uint32_t kFilterSettingsParam = 0xB0002;
constexpr uint32_t kEffectDataParam = 0xB0003;
constexpr uint32_t kEffectPropertyParam = 0xB0004;

// A kind reaches CreateObject through the Role of its class, next to the acquire and release
// functions of the same family; the three have to be changed together.
constexpr uint32_t kBgrObjectKind = 1;
constexpr uint32_t kFdObjectKind = 2;
constexpr uint32_t kFilterObjectKind = 5;

// The face detection's answers with a status of their own.
constexpr uint16_t kFdAnswer8 = 8;
constexpr uint16_t kFdAnswerWithDetail = 13;

// The two flags are swapChroma and bottomUp. YV12 goes out under the I420 code with its chroma
// planes exchanged, and the VFlip formats go out under the plain code with a negative stride.
// FindEzuFormat takes the first match, so a second row for the same format would have no effect.
constexpr EzuFormatMapping kEzuFormats[] = {
    {VideoPixelFormat_I420, EZUPixelFormat_I420, EzuFormatMapping::Planar, false, false},
    {VideoPixelFormat_YV12, EZUPixelFormat_I420, EzuFormatMapping::Planar, true, false},
    {VideoPixelFormat_YUY2, EZUPixelFormat_YUY2, EzuFormatMapping::Packed, false, false},
    {VideoPixelFormat_UYVY, EZUPixelFormat_UYVY, EzuFormatMapping::Packed, false, false},
    {VideoPixelFormat_BGR24, EZUPixelFormat_BGR24, EzuFormatMapping::Packed, false, false},
    {VideoPixelFormat_BGR24VFlip, EZUPixelFormat_BGR24, EzuFormatMapping::Packed, false, true},
    {VideoPixelFormat_RGB24, EZUPixelFormat_RGB24, EzuFormatMapping::Packed, false, false},
    {VideoPixelFormat_RGB24VFlip, EZUPixelFormat_RGB24, EzuFormatMapping::Packed, false, true},
    {VideoPixelFormat_RGBA32, EZUPixelFormat_RGBA32, EzuFormatMapping::Packed, false, false},
    {VideoPixelFormat_BGRA32, EZUPixelFormat_BGRA32, EzuFormatMapping::Packed, false, false},
    {VideoPixelFormat_NV12, EZUPixelFormat_NV12, EzuFormatMapping::SemiPlanar, false, false},
    {VideoPixelFormat_NV21, EZUPixelFormat_NV21, EzuFormatMapping::SemiPlanar, false, false},
};

uint8_t* Writable(const uint8_t* plane) {
    return const_cast<uint8_t*>(plane);  // the agent reads input planes only
}

EZUPicture Block(uint32_t format, const TvnSize& size) {
    EZUPicture picture{};
    // Clears the whole record, padding included, so that fields no helper sets reach the agent as
    // zero.
    std::memset(&picture, 0, sizeof picture);
    picture.version = 1;
    picture.width = size.width;
    picture.height = size.height;
    picture.format = format;
    return picture;
}

void SetPlanes(EZUPicture* picture, const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t s0,
               int32_t s1, int32_t s2) {
    picture->plane[0] = Writable(p0);
    picture->plane[1] = Writable(p1);
    picture->plane[2] = Writable(p2);
    picture->stride[0] = s0;
    picture->stride[1] = s1;
    picture->stride[2] = s2;
}

// The input pictures of the families, by the member's framework format.
EZUPicture Planar(VideoPixelFormat format, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                  int32_t lumaStride, int32_t chromaStride, const TvnSize& size) {
    const uint8_t* const planes[3] = {y, u, v};
    return MakeEzuPicture(format, planes, lumaStride, chromaStride, size);
}

// One stride serves both planes; the 0 passed as chroma stride is not read for the semi-planar
// layout. A format with a planar row in the table must not come through here, since its chroma
// stride would then be 0.
EZUPicture TwoPlanes(VideoPixelFormat format, const uint8_t* y, const uint8_t* chroma, int32_t stride,
                     const TvnSize& size) {
    const uint8_t* const planes[3] = {y, chroma, nullptr};
    return MakeEzuPicture(format, planes, stride, 0, size);
}

EZUPicture OnePlane(VideoPixelFormat format, const uint8_t* plane, int32_t stride, const TvnSize& size) {
    const uint8_t* const planes[3] = {plane, nullptr, nullptr};
    return MakeEzuPicture(format, planes, stride, 0, size);
}

// The descriptor holds the address of the picture, not a copy, so the picture has to stay alive
// for as long as the descriptor is in use. That is why it is taken by reference from the caller
// and never from a local copy.
EZUInputDesc PictureInput(const EZUPicture& picture) {
    return {EZUInputKind_Picture, 0, &picture, sizeof picture, 0};
}

// The first non-zero status of a sequence of calls.
template <class... Steps>
uint16_t FirstFailure(Steps... steps) {
    // The comma fold runs the steps from left to right and skips the rest once one has failed.
    // With steps that would answer 0, 7 and 0, the third is not called and the result is 7.
    // Callers rely on this order, because their later steps read what earlier ones produced.
    uint16_t code = 0;
    ((code = code != 0 ? code : steps()), ...);
    return code;
}

// Lets callers pass null for a status or detail they do not want.
void WriteStatus(uint32_t* out, uint32_t value) {
    if (out != nullptr) *out = value;
}

}  // namespace

// Returns a pointer into the static table, which stays valid for the life of the program, or null
// for a format without a row.
const EzuFormatMapping* FindEzuFormat(VideoPixelFormat format) {
    for (const EzuFormatMapping& mapping : kEzuFormats)
        if (mapping.format == format) return &mapping;
    return nullptr;
}

EZUPicture MakeEzuPicture(VideoPixelFormat format, const uint8_t* const planes[3], int32_t stride,
                          int32_t chromaStride, const TvnSize& size) {
    const EzuFormatMapping* mapping = FindEzuFormat(format);
    // An unlisted format still yields a record with the size filled in, but with format 0 and null
    // planes. Nothing is reported to the caller here, so whoever must tell the difference has to
    // ask FindEzuFormat first.
    if (mapping == nullptr) return Block(0, size);
    EZUPicture picture = Block(mapping->code, size);
    switch (mapping->layout) {
        case EzuFormatMapping::Planar: {
            // For a swapped format the caller passes the planes in their own order, Y, V, U. The
            // record needs U before V, so planes[2] becomes the second plane and planes[1] the
            // third.
            const uint8_t* u = mapping->swapChroma ? planes[2] : planes[1];
            const uint8_t* v = mapping->swapChroma ? planes[1] : planes[2];
            SetPlanes(&picture, planes[0], u, v, stride, chromaStride, chromaStride);
            break;
        }
        case EzuFormatMapping::SemiPlanar:
            // The interleaved chroma plane fills both chroma slots, and the luma stride is used
            // for all three; chromaStride is ignored.
            SetPlanes(&picture, planes[0], planes[1], planes[1], stride, stride, stride);
            break;
        case EzuFormatMapping::Packed: {
            const uint8_t* first = planes[0];
            int32_t rowStride = stride;
            if (mapping->bottomUp) {
                // A bottom-up picture is described from its last stored row with a negative
                // stride, so no pixels are copied. For stride 1920 and height 480 the start moves
                // by 1920 * 479 = 919680 bytes and the stride becomes -1920. The check keeps a
                // null plane null and avoids stepping in front of the buffer when the height is 0.
                if (size.height > 0 && first != nullptr)
                    first += static_cast<ptrdiff_t>(stride) * (size.height - 1);
                rowStride = -stride;
            }
            SetPlanes(&picture, first, first, first, rowStride, rowStride, rowStride);
            break;
        }
    }
    return picture;
}

// The single mask plane is repeated in all three slots, as for the packed formats, so no slot is
// left null.
EZUPicture MakeEzuMaskPicture(uint8_t* plane, int32_t stride, const TvnSize& size) {
    EZUPicture picture = Block(EZUPixelFormat_Mask, size);
    SetPlanes(&picture, plane, plane, plane, stride, stride, stride);
    return picture;
}

// The planes are the caller's own writable memory, and they have to stay valid until GetPicture
// has returned.
EZUPicture MakeEzuOutputPicture(uint8_t* y, uint8_t* u, uint8_t* v, int32_t lumaStride, int32_t chromaStride,
                                const TvnSize& size) {
    EZUPicture picture = Block(EZUPixelFormat_I420, size);
    SetPlanes(&picture, y, u, v, lumaStride, chromaStride, chromaStride);
    return picture;
}

// Only exactly 90, 180 and 270 have codes of their own. Everything else counts as unrotated: 0,
// but also 360, -90 or 45, so callers have to normalise their angle first.
uint32_t EzuRotationCode(int degrees) {
    switch (degrees) {
        case 90:
            return 2;
        case 180:
            return 3;
        case 270:
            return 4;
        default:
            return 1;
    }
}

// --- the effect object -----------------------------------------------------------------------

bool CEzuEffectObject::OpenObject(const Role& role, const void* config) {
    // An open object is kept as it is and the config is not looked at again. New config values
    // therefore take effect only after CloseObject and another open.
    if (m_pObject != nullptr) return true;
    if (m_openAttempted) return false;
    // Set before the first step that can fail, so a failed open is not repeated for each picture.
    // Every later call returns false until CloseObject clears the flag.
    m_openAttempted = true;
    CGlobalContext& context = CGlobalContext::Instance();
    CEzuSubHost* host = (context.*role.acquire)();
    if (host == nullptr) return false;
    IEZUSubHost* subHost = host->GetHost();
    void* made = nullptr;
    uint16_t code = subHost->CreateObject(role.kind, &made);
    auto* object = static_cast<IEZUProcessor*>(made);
    if (code == 0 && object != nullptr) code = object->Init(config);
    // Both members are set together and only on full success. CloseObject depends on this: a host
    // is stored only with an object, and a failed open leaves nothing for it to release.
    if (code == 0 && object != nullptr) {
        m_pObject = object;
        m_pHost = host;
        return true;
    }
    // Reached when Init refused the object, which is still uninitialised and destroyed through the
    // host that made it. The host goes back last, and also when no object was made at all.
    if (object != nullptr) {
        object->Uninit();
        subHost->DestroyObject(&made);
    }
    (context.*role.release)(host);
    return false;
}

// Can be called at any time, also when nothing is open. After a failed open there is no host to
// release, but clearing m_openAttempted is what allows the next attempt.
void CEzuEffectObject::CloseObject(const Role& role) {
    if (m_pHost != nullptr) {
        if (m_pObject != nullptr) {
            m_pObject->Uninit();
            // DestroyObject takes the address of a void pointer, so it gets a local copy. The
            // object has to be destroyed before its host is released, because the call goes
            // through that host.
            void* object = m_pObject;
            m_pHost->GetHost()->DestroyObject(&object);
        }
        (CGlobalContext::Instance().*role.release)(m_pHost);
    }
    m_pObject = nullptr;
    m_pHost = nullptr;
    m_openAttempted = false;
}

// Does not check m_pObject; callers have to make sure the object is open.
uint16_t CEzuEffectObject::SetValue(uint32_t code, uint32_t value) {
    return m_pObject->SetParam(code, &value, sizeof value);
}

// The object must already be open and have its rotation set. Process runs only if the input was
// accepted.
uint16_t CEzuEffectObject::ProcessPicture(const EZUPicture& input) {
    const EZUInputDesc inputs[] = {PictureInput(input)};
    return FirstFailure([&] { return m_pObject->SetInputs(inputs, 1); },
                        [&] { return m_pObject->Process(0); });
}

// The record is taken by value, so anything the agent writes into it stays in this copy while the
// plane pointers still lead to the caller's memory.
uint16_t CEzuEffectObject::GetPicture(uint32_t code, EZUPicture picture) {
    return m_pObject->GetParam(code, &picture, sizeof picture);
}

// --- background replacement ------------------------------------------------------------------

const CEzuEffectObject::Role CEzuProcess_BGR::kRole = {&CGlobalContext::AcquireEzuBgrHost,
                                                       &CGlobalContext::ReleaseEzuBgrHost, kBgrObjectKind};

// Only stores the mode, which the agent receives in the config when the object is created. Set it
// before the first call that opens the object; on an open one it waits for Close, and Close itself
// puts the mode back to 0. A value above 2 is refused and the earlier mode stays.
bool CEzuProcess_BGR::SetMode(uint32_t mode) {
    if (mode > 2) return false;
    m_mode = mode;
    return true;
}

void CEzuProcess_BGR::Close() {
    CloseObject(kRole);
    m_mode = 0;
}

bool CEzuProcess_BGR::EnsureOpen() {
    const uint32_t config[2] = {1, m_mode};
    return OpenObject(kRole, config);
}

// Unlike the setters below, this does not open the object and simply fails when there is none.
// Prepare opens first and then calls it.
bool CEzuProcess_BGR::SetRotation(int degrees) {
    return m_pObject != nullptr && SetValue(kBgrRotationParam, EzuRotationCode(degrees)) == 0;
}

bool CEzuProcess_BGR::SetConfig(const void* data, uint32_t size) {
    return EnsureOpen() && m_pObject->SetParam(kBgrConfigParam, data, size) == 0;
}

bool CEzuProcess_BGR::SetNoImageMode() {
    return EnsureOpen() && SetValue(kNoImageModeParam, 1) == 0;
}

bool CEzuProcess_BGR::SetBackgroundImage(const EZUPicture& image) {
    return EnsureOpen() && m_pObject->SetParam(kBackgroundImageParam, &image, sizeof image) == 0;
}

bool CEzuProcess_BGR::Prepare(int degrees) {
    return EnsureOpen() && SetRotation(degrees);
}

bool CEzuProcess_BGR::Replace(int degrees, const EZUPicture& input, const EZUPicture& output) {
    if (!Prepare(degrees)) return false;
    return FirstFailure([&] { return ProcessPicture(input); },
                        [&] { return GetPicture(kOutputPictureParam, output); }) == 0;
}

bool CEzuProcess_BGR::ReplaceAndExtractMask(int degrees, const EZUPicture& input, const TvnRect& rect,
                                            uint32_t backgroundId, const TvnSize& backgroundSize,
                                            const EZUPicture& output, uint8_t* record) {
    // Opening and rotation come first, so a refused rotation returns before any input is handed
    // over and before output or record is touched.
    if (!Prepare(degrees)) return false;
    const uint32_t area[4] = {static_cast<uint32_t>(rect.x), static_cast<uint32_t>(rect.y),
                              static_cast<uint32_t>(rect.width), static_cast<uint32_t>(rect.height)};
    // The input descriptors point at input and area, so both have to live until processing is
    // done; the rectangle goes along as a second input of the same Process call.
    const EZUInputDesc inputs[] = {PictureInput(input), {EZUInputKind_Rect, 0, area, sizeof area, 0}};
    EZUMaskResult result{};
    const uint16_t code =
        FirstFailure([&] { return m_pObject->SetInputs(inputs, 2); }, [&] { return m_pObject->Process(0); },
                     [&] { return GetPicture(kOutputPictureParam, output); },
                     [&] { return m_pObject->GetParam(kMaskResultParam, &result, sizeof result); });
    // The output picture has already been read at this point, so it may be filled even though the
    // result is false. The record, in contrast, is still untouched on this return and on the next
    // one.
    if (code != 0 || (result.flags & 1) == 0) return false;
    // The agent's mask picture is outside input: without its plane there is nothing to copy.
    if (record == nullptr || result.picture == nullptr || result.picture->plane[0] == nullptr) return false;
    const TvnSize size{input.width, input.height};
    std::memcpy(MaskRecordData(record), result.picture->plane[0],
                static_cast<size_t>(size.width) * size.height);
    // The header is built as words and its positions are fixed: the rectangle takes words 0 to 3,
    // and backgroundId is word 12, at byte 48 of the record. Inserting or dropping a word, even
    // one of the zeros, moves everything behind it.
    const uint32_t header[kMaskRecordHeaderBytes / 4] = {area[0],
                                                         area[1],
                                                         area[2],
                                                         area[3],
                                                         size.width,
                                                         size.height,
                                                         size.width,
                                                         result.value,
                                                         MaskRecordAddressWord(record),
                                                         0,
                                                         0,
                                                         0,
                                                         backgroundId,
                                                         backgroundSize.width,
                                                         backgroundSize.height,
                                                         0,
                                                         0,
                                                         0};
    // Stored byte by byte position as little-endian words, so the record's layout does not depend
    // on the machine.
    for (size_t word = 0; word < std::size(header); ++word)
        os::store_le32(record + 4 * word, header[word]);
    return true;
}

bool CEzuProcess_BGR::ReplaceWithMaskPlane(int degrees, const EZUPicture& input, const EZUPicture& mask,
                                           const EZUPicture& output) {
    // The mask is set as a parameter after the input and before Process; a refused mask ends the
    // sequence, so the picture is not processed without it.
    if (!Prepare(degrees)) return false;
    const EZUInputDesc inputs[] = {PictureInput(input)};
    return FirstFailure([&] { return m_pObject->SetInputs(inputs, 1); },
                        [&] { return m_pObject->SetParam(kMaskPlaneParam, &mask, sizeof mask); },
                        [&] { return m_pObject->Process(0); },
                        [&] { return GetPicture(kOutputPictureParam, output); }) == 0;
}

// The wrappers from here on only describe the image in its format; SetBackgroundImage then opens
// the object if needed and passes the record on.
bool CEzuProcess_BGR::SetBackgroundImage_I420(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                              int32_t lumaStride, int32_t chromaStride, const TvnSize& size) {
    return SetBackgroundImage(Planar(VideoPixelFormat_I420, y, u, v, lumaStride, chromaStride, size));
}

bool CEzuProcess_BGR::SetBackgroundImage_Rgb24(const uint8_t* src, int32_t stride, const TvnSize& size) {
    return SetBackgroundImage(OnePlane(VideoPixelFormat_RGB24, src, stride, size));
}

bool CEzuProcess_BGR::SetBackgroundImage_Bgra32(const uint8_t* src, int32_t stride, const TvnSize& size) {
    return SetBackgroundImage(OnePlane(VideoPixelFormat_BGRA32, src, stride, size));
}

bool CEzuProcess_BGR::SetBackgroundImage_Rgba32(const uint8_t* src, int32_t stride, const TvnSize& size) {
    return SetBackgroundImage(OnePlane(VideoPixelFormat_RGBA32, src, stride, size));
}

// --- face detection --------------------------------------------------------------------------

const CEzuEffectObject::Role CEzuProcess_FD::kRole = {&CGlobalContext::AcquireEzuFdHost,
                                                      &CGlobalContext::ReleaseEzuFdHost, kFdObjectKind};

bool CEzuProcess_FD::EnsureOpen() {
    return OpenObject(kRole, nullptr);
}

void CEzuProcess_FD::Close() {
    CloseObject(kRole);
}

// Hands out the agent's raw answer so that Detect can turn it into a status. Without an object it
// returns false and leaves *code as it was.
bool CEzuProcess_FD::SetRotation(int degrees, uint16_t* code) {
    if (m_pObject == nullptr) return false;
    const uint16_t answer = SetValue(kFdRotationParam, EzuRotationCode(degrees));
    if (code != nullptr) *code = answer;
    return answer == 0;
}

// Asks for the extra word only after answer 13. For any other answer, or if the query itself
// fails, *detail keeps its old value, so callers should initialise it.
void CEzuProcess_FD::ReadDetail(uint16_t code, uint32_t* detail) {
    if (code != kFdAnswerWithDetail || m_pObject == nullptr) return;
    uint32_t value = 0;
    if (m_pObject->GetParam(kDetailParam, &value, sizeof value) == 0) WriteStatus(detail, value);
}

// Answer 13 has no status of its own and ends up as Status_Failed; what sets it apart is the
// detail word that ReadDetail fetches.
uint32_t CEzuProcess_FD::MapResultKind(uint16_t code) {
    switch (code) {
        case 0:
            return Status_Success;
        case kFdAnswer8:
            return Status_Result8;
        default:
            return Status_Failed;
    }
}

// Needs no open detection object, as it borrows the loader just for this call. True means only
// that the loader was available; what GetFaceDetectParam did is not checked.
bool CEzuProcess_FD::QueryAgentParam(void* buffer) {
    CGlobalContext& context = CGlobalContext::Instance();
    CEzuWrapper* loader = context.AcquireEzuWrapper();
    if (loader == nullptr) return false;
    loader->GetFaceDetectParam(buffer);
    context.ReleaseEzuWrapper(loader);
    return true;
}

bool CEzuProcess_FD::Detect(int degrees, const EZUPicture& input, void* result, uint32_t* status,
                            uint32_t* detail) {
    // Failing to open is reported as Status_NotOpen, apart from the statuses made from agent
    // answers, and leaves *detail unwritten.
    if (!EnsureOpen()) {
        WriteStatus(status, Status_NotOpen);
        return false;
    }
    uint16_t code = 0;
    if (!SetRotation(degrees, &code)) {
        // The picture is never handed over under a rotation the agent refused.
        WriteStatus(status, MapResultKind(code));
        ReadDetail(code, detail);
        return false;
    }
    // The agent is told that result has a size of 4. The code kept is that of the first failing
    // step, so status and detail describe that step. Answer 8 gives Status_Result8, yet the
    // function still returns false, because only 0 counts as success.
    code = FirstFailure([&] { return ProcessPicture(input); },
                        [&] { return m_pObject->GetParam(kDetectResultParam, result, 4); });
    WriteStatus(status, MapResultKind(code));
    ReadDetail(code, detail);
    return code == 0;
}

// --- filters ---------------------------------------------------------------------------------

namespace {

// Effects by type: `first` for type 0, up to `count` of them; 0 for another type.
uint32_t EffectCode(int type, uint32_t first, int count) {
    // Type 2 gives 1 + 2 = 3 for the filters and 6 + 2 = 8 for the effects; type 5 of the filters
    // or type -1 gives 0. Since 0 stands for no effect, `first` must not be 0.
    return type >= 0 && type < count ? first + static_cast<uint32_t>(type) : 0;
}

constexpr uint32_t kFirstFilter = 1;
// Filters take the codes 1 to 5 and effects 6 to 8. The ranges touch, so a higher count here would
// run into kFirstEffect.
constexpr int kFilterCount = 5;
constexpr uint32_t kFirstEffect = 6;
constexpr int kEffectCount = 3;

}  // namespace

const CEzuEffectObject::Role CEzuProcess_Filter::kRole = {
    &CGlobalContext::AcquireEzuFilterHost, &CGlobalContext::ReleaseEzuFilterHost, kFilterObjectKind};

bool CEzuProcess_Filter::EnsureOpen() {
    return OpenObject(kRole, nullptr);
}

void CEzuProcess_Filter::Close() {
    CloseObject(kRole);
}

// Null data switches the effect off, anything else loads it and switches it on; see
// SetEffectBlock. A type out of range returns before the object is opened.
bool CEzuProcess_Filter::SetEffect(int type, uint32_t id, const void* data, uint32_t length) {
    const uint32_t effect = EffectCode(type, kFirstFilter, kFilterCount);
    return effect != 0 && SetEffectBlock(effect, id, data, length);
}

bool CEzuProcess_Filter::SetEffect2(int type, uint32_t id, const void* data, uint32_t length) {
    const uint32_t effect = EffectCode(type, kFirstEffect, kEffectCount);
    return effect != 0 && SetEffectBlock(effect, id, data, length);
}

bool CEzuProcess_Filter::SetEffect2Values(int type, uint32_t id, uint32_t level, const uint8_t colour[3]) {
    const uint32_t effect = EffectCode(type, kFirstEffect, kEffectCount);
    // The arguments are checked first, so a bad call does not use up the single open attempt.
    if (effect == 0 || colour == nullptr || !EnsureOpen()) return false;
    // In single precision, truncated: 128 is 50, 255 is 100.
    const auto percent = static_cast<uint32_t>(static_cast<float>(level & 0xFF) * 100.0f / 255.0f);
    // Packed with the first byte on top: {0x12, 0x34, 0x56} becomes 0x123456.
    const uint32_t rgb =
        static_cast<uint32_t>(colour[0]) << 16 | static_cast<uint32_t>(colour[1]) << 8 | colour[2];
    // The level is sent first, and if the colour is then refused the new level stays in place
    // although the result is false. Neither call switches the effect on or off.
    return SetProperty(effect, id, EZUEffectProperty_Level, percent) &&
           SetProperty(effect, id, EZUEffectProperty_Colour, rgb);
}

bool CEzuProcess_Filter::SetSettings(const void* block) {
    if (m_pObject == nullptr) return false;
    // Null means all settings zero, sent as a full block. A block that is given must have
    // kSettingsBytes readable bytes, because that length is always passed.
    static const uint8_t kZeros[kSettingsBytes] = {};
    return m_pObject->SetParam(kFilterSettingsParam, block != nullptr ? block : kZeros, kSettingsBytes) == 0;
}

bool CEzuProcess_Filter::SetRotation(int degrees) {
    return m_pObject != nullptr && SetValue(kFilterRotationParam, EzuRotationCode(degrees)) == 0;
}

bool CEzuProcess_Filter::SetEffectBlock(uint32_t effect, uint32_t id, const void* data, uint32_t length) {
    if (!EnsureOpen()) return false;
    // The data has to be accepted before the effect is switched on, so a refused block leaves the
    // on/off property as it was. When switching off, no data is sent, but the object is still
    // opened.
    if (data != nullptr) {
        const EZUEffectData block = {effect, id, data, length, 0};
        if (m_pObject->SetParam(kEffectDataParam, &block, sizeof block) != 0) return false;
    }
    return SetProperty(effect, id, EZUEffectProperty_OnOff, data != nullptr ? 1 : 0);
}

// Uses m_pObject unchecked, so it may be called only after EnsureOpen has succeeded, as both
// callers do.
bool CEzuProcess_Filter::SetProperty(uint32_t effect, uint32_t id, uint32_t property, uint32_t value) {
    const EZUEffectProperty record = {effect, id, property, value, {0, 0, 0}};
    return m_pObject->SetParam(kEffectPropertyParam, &record, sizeof record) == 0;
}

bool CEzuProcess_Filter::Filter(const void* settings, int degrees, const EZUPicture& input,
                                const EZUPicture& output) {
    // Settings and rotation are sent again for every picture, so nothing carries over from the
    // call before. Null settings therefore mean zeros for this picture, not the previous values.
    if (!EnsureOpen() || !SetSettings(settings) || !SetRotation(degrees)) return false;
    return FirstFailure([&] { return ProcessPicture(input); },
                        [&] { return GetPicture(kOutputPictureParam, output); }) == 0;
}

// ---- per-format members: one per family and input format (MV_VP_EFFECT_FORMATS)

// The format table: each member's suffix gives the shape of its planes and its framework
// format.
#define MV_EZU_FORMAT_I420 I420, VideoPixelFormat_I420
#define MV_EZU_FORMAT_Bgr24 PACKED, VideoPixelFormat_BGR24
#define MV_EZU_FORMAT_Rgb24 PACKED, VideoPixelFormat_RGB24
#define MV_EZU_FORMAT_Bgra32 PACKED, VideoPixelFormat_BGRA32
#define MV_EZU_FORMAT_Nv12 SEMI, VideoPixelFormat_NV12
#define MV_EZU_FORMAT_Nv21 SEMI, VideoPixelFormat_NV21
#define MV_EZU_FORMAT_Yuy2 PACKED, VideoPixelFormat_YUY2
#define MV_EZU_FORMAT_Uyvy PACKED, VideoPixelFormat_UYVY
// Turns a suffix into its shape and format and calls m with all three. The table entry is passed
// through MV_VP_CALL so that it expands to two arguments first: Nv12 leads to m(Nv12, SEMI,
// VideoPixelFormat_NV12).
#define MV_EZU_WITH_FORMAT(m, suffix) MV_VP_CALL(m, suffix, MV_EZU_FORMAT_##suffix)

// These macros use parameter names such as srcY, srcChroma and src directly, so they work only in
// a function whose parameters come from the MV_VP_SOURCE_PARAMS_ macro of the same shape.
#define MV_EZU_SOURCE_I420(format) Planar(format, srcY, srcU, srcV, srcLumaStride, srcChromaStride, srcSize)
#define MV_EZU_SOURCE_SEMI(format) TwoPlanes(format, srcY, srcChroma, srcStride, srcSize)
#define MV_EZU_SOURCE_PACKED(format) OnePlane(format, src, srcStride, srcSize)
#define MV_EZU_I420_OUT(size) MakeEzuOutputPicture(dstY, dstU, dstV, dstLumaStride, dstChromaStride, size)

// The shape selects both the parameter list and the matching source macro, which keeps the two in
// step. For Nv12 this defines Replace_Nv12, which builds its input with TwoPlanes and always
// writes I420.
#define MV_EZU_REPLACE_(suffix, shape, format)                                                               \
    bool CEzuProcess_BGR::Replace_##suffix(int degrees, MV_VP_SOURCE_PARAMS_##shape, const TvnSize& srcSize, \
                                           MV_VP_DEST_PARAMS_I420, const TvnSize& dstSize) {                 \
        return Replace(degrees, MV_EZU_SOURCE_##shape(format), MV_EZU_I420_OUT(dstSize));                    \
    }
#define MV_EZU_REPLACE(suffix) MV_EZU_WITH_FORMAT(MV_EZU_REPLACE_, suffix)
// Defines one member for each suffix in the list, so a new suffix there also needs an
// MV_EZU_FORMAT_ entry above.
MV_VP_EFFECT_FORMATS(MV_EZU_REPLACE)

// The output has the input's size.
#define MV_EZU_EXTRACT_MASK_(suffix, shape, format)                                                      \
    bool CEzuProcess_BGR::ReplaceAndExtractMask_##suffix(                                                \
        int degrees, MV_VP_SOURCE_PARAMS_##shape, const TvnSize& srcSize, const TvnRect& rect,           \
        uint32_t backgroundId, const TvnSize& backgroundSize, MV_VP_DEST_PARAMS_I420, uint8_t* record) { \
        return ReplaceAndExtractMask(degrees, MV_EZU_SOURCE_##shape(format), rect, backgroundId,         \
                                     backgroundSize, MV_EZU_I420_OUT(srcSize), record);                  \
    }
#define MV_EZU_EXTRACT_MASK(suffix) MV_EZU_WITH_FORMAT(MV_EZU_EXTRACT_MASK_, suffix)
MV_VP_EFFECT_FORMATS(MV_EZU_EXTRACT_MASK)

// The output shares the mask's stride and size.
#define MV_EZU_MASK_PLANE_(suffix, shape, format)                                                       \
    bool CEzuProcess_BGR::ReplaceWithMaskPlane_##suffix(                                                \
        int degrees, MV_VP_SOURCE_PARAMS_##shape, const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, \
        uint8_t* dstV, uint8_t* mask, int32_t maskStride, int32_t dstChromaStride,                      \
        const TvnSize& maskSize) {                                                                      \
        return ReplaceWithMaskPlane(                                                                    \
            degrees, MV_EZU_SOURCE_##shape(format), MakeEzuMaskPicture(mask, maskStride, maskSize),     \
            MakeEzuOutputPicture(dstY, dstU, dstV, maskStride, dstChromaStride, maskSize));             \
    }
#define MV_EZU_MASK_PLANE(suffix) MV_EZU_WITH_FORMAT(MV_EZU_MASK_PLANE_, suffix)
MV_VP_EFFECT_FORMATS(MV_EZU_MASK_PLANE)

#define MV_EZU_DETECT_(suffix, shape, format)                                                              \
    bool CEzuProcess_FD::Detect_##suffix(int degrees, MV_VP_SOURCE_PARAMS_##shape, const TvnSize& srcSize, \
                                         void* result, uint32_t* status, uint32_t* detail) {               \
        return Detect(degrees, MV_EZU_SOURCE_##shape(format), result, status, detail);                     \
    }
#define MV_EZU_DETECT(suffix) MV_EZU_WITH_FORMAT(MV_EZU_DETECT_, suffix)
MV_VP_EFFECT_FORMATS(MV_EZU_DETECT)

#define MV_EZU_FILTER_(suffix, shape, format)                                                                \
    bool CEzuProcess_Filter::Filter_##suffix(const void* settings, int degrees, MV_VP_SOURCE_PARAMS_##shape, \
                                             const TvnSize& srcSize, MV_VP_DEST_PARAMS_I420,                 \
                                             const TvnSize& dstSize) {                                       \
        return Filter(settings, degrees, MV_EZU_SOURCE_##shape(format), MV_EZU_I420_OUT(dstSize));           \
    }
#define MV_EZU_FILTER(suffix) MV_EZU_WITH_FORMAT(MV_EZU_FILTER_, suffix)
MV_VP_EFFECT_FORMATS(MV_EZU_FILTER)

}  // namespace Corvane
