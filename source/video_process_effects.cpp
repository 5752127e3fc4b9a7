// The effect operations of CVideoProcess: chroma up-sampling, directional cubic scaling,
// temporal denoise, face beautification, light adaption, background extraction and
// replacement, the screen-share virtual background, face detection and filters. Each
// describes its pictures and records on its stack and runs the library steps in order; the
// first step that fails ends the operation.
#include <cstring>

#include "os/byte_order.h"
#include "source/frame_attributes.h"
#include "source/image_kernels.h"
#include "source/mask_record.h"
#include "source/video_process.h"
#include "source/video_process_pictures.h"

namespace Corvane {

namespace {

using namespace vpp_pictures;
using namespace ns_util;  // the VIDEOFMT values
using namespace ns_vpp;   // the side records
namespace method = krv_vpp_method;

// 8-bit single-plane mask pictures: a format value the library knows without a name.
constexpr int32_t kMaskFormat = 3328;

// Operations of the special method's Control.
constexpr uint32_t kMixOperation = 1;
// The variant of the mix that takes the caller's record with the 72-byte header; kMixOperation
// takes the 68-byte one. MixCore relies on this pairing.
constexpr uint32_t kMixAltOperation = 3;
constexpr uint32_t kRegionQueryOperation = 4;
constexpr uint32_t kWindOperation = 9;
constexpr uint32_t kCommand10Operation = 10;
// Operations of the other methods' Control.
constexpr uint32_t kDenoiseDecisionOperation = 0;
// The same number as kMixAltOperation, without a clash: an operation or parameter number has a
// meaning only together with the method it is packed with, here face_detect and there special.
constexpr uint32_t kFaceRegionOperation = 3;

// Parameters.
constexpr uint32_t kBackgroundImageParam = 0;
constexpr uint32_t kBackgroundExtractParams = 1;
// The mask parameter of the extraction method. The replacement method takes its mask under another
// number, kReplaceMaskParam, so the two cannot be exchanged in EraseBackgroundCore.
constexpr uint32_t kBackgroundMaskParam = 8;
constexpr uint32_t kBackgroundExtractModeParam = 254;
constexpr uint32_t kReplaceImageParam = 0;
constexpr uint32_t kReplaceMaskParam = 5;
// The shared picture is handed over as a parameter of the special method, before the Control call
// that uses it; the mix and the wind operations both depend on it.
constexpr uint32_t kSpecialSharePictureParam = 2;
// Read through GetRecord after a detection. The other two face parameters are written through
// SetRecord.
constexpr uint32_t kFaceResultParam = 1;
constexpr uint32_t kFaceModelParam = 2;
constexpr uint32_t kFaceDetectParam = 4;
constexpr uint32_t kDenoiseParams = 3;
constexpr uint32_t kLightAdaptParams = 1;
constexpr uint32_t kFilterRotationParam = 0;
constexpr uint32_t kFilterFaceParam = 1;
constexpr uint32_t kFilterDataParam = 2;
// Carries several kinds of setting in one record type, told apart by the record's kind: on/off,
// strength and colour.
constexpr uint32_t kFilterSettingParam = 3;

// Goes into BackgroundQuery as the preset of the value word, which the library then overwrites
// with its answer. This is why the bit asked with and the bit read back can differ.
constexpr int32_t kAlphaPreset = 0x4000000;  // bit 26 in, the answer's bit 27 out
constexpr int kAlphaAnswerBit = 27;

// The caller's records are 32-bit words in their stored byte order.
int32_t LoadWord(const uint8_t* record, int word) {
    // The index counts words, not bytes: word 9 is read from bytes 36 to 39. The cast keeps the
    // bits, so a stored 0xFFFFFFFF comes out as -1.
    return static_cast<int32_t>(os::load_le32(record + 4 * word));
}

void StoreWord(uint8_t* record, int word, int32_t value) {
    os::store_le32(record + 4 * word, static_cast<uint32_t>(value));
}

// A record word has 32 bits, so an address goes in only in the form MaskRecordAddressWord gives
// it. HeaderCopy does not turn such a word back into a pointer; it finds the data from the
// record's own position.
int32_t AddressWord(const void* address) {
    return static_cast<int32_t>(MaskRecordAddressWord(address));
}

// Splits a record header in two: words 0 to 7 go to head, and the words from 9 on go to tail, so
// that word n is tail[n - 9]. The word between them, bytes 32 to 35, is the address.
constexpr int kAddressWord = 8;

// The library's copy of the caller's record header (68 or 72 bytes): the words as stored,
// the address word replaced by the caller's data in place.
krvVppRecordHeader HeaderCopy(const uint8_t* record, int32_t headerBytes) {
    // Zeroed first because the two header sizes fill it differently: 68 bytes are 17 words and
    // fill tail[0] to tail[7], 72 bytes are 18 words and fill tail[8] as well. With the short form
    // tail[8] stays 0.
    krvVppRecordHeader header{};
    for (int word = 0; word < kAddressWord; ++word)
        header.head[word] = LoadWord(record, word);
    // The data follows the header directly, so headerBytes decides where it is found: a wrong size
    // would shift the data by four bytes. The record's own address word is skipped and may hold
    // anything. The result points into the caller's record, which must outlive the library call.
    header.data = Writable(record + headerBytes);
    for (int word = kAddressWord + 1; word < headerBytes / 4; ++word)
        header.tail[word - kAddressWord - 1] = LoadWord(record, word);
    return header;
}

// A header as the library left it into the caller's 72-byte mask record.
void StoreHeader(const krvVppRecordHeader& header, uint8_t* record) {
    // The reverse of HeaderCopy for the 72-byte form. All 18 words are written, so the caller's
    // buffer needs the full header in front of the mask data.
    for (int word = 0; word < kAddressWord; ++word)
        StoreWord(record, word, header.head[word]);
    // The pointer is taken from the header as it stands after the library call and narrowed to the
    // record's word. It is the one field that is not a plain copy.
    StoreWord(record, kAddressWord, AddressWord(header.data));
    for (int word = kAddressWord + 1; word < static_cast<int>(kMaskRecordHeaderBytes / 4); ++word)
        StoreWord(record, word, header.tail[word - kAddressWord - 1]);
}

// Side blocks: the 28-byte form's last word is the mask field, the 56-byte form's the
// overlay field; the library tells them apart by the size.
krvVppSideInfo ShortSideBlock(const void* record) {
    // Holds the record's address and no copy of it, so the record must live as long as the block
    // is in use. The cast is just a way to carry the pointer in this field; the record passed here
    // is a krvVppRecordHeader.
    krvVppSideInfo block{};
    block.mask = static_cast<const krvMaskDesc*>(record);
    return block;
}

// The overlay field carries two different records: the header for a source picture and the output
// description for a destination picture. Which one is meant follows from the picture it is
// attached to.
krvVppSideInfo LongSideBlock(const void* record) {
    krvVppSideInfo block{};
    block.overlay = static_cast<const krvOverlayDesc*>(record);
    return block;
}

// The tag must fit the form of the block, since the library goes by it to choose the field:
// kKrvSideInfoTag with ShortSideBlock, kKrvSideInfoLongTag with LongSideBlock. The picture keeps a
// bare pointer, so picture and block are both locals of the function that makes the library call.
void Attach(krvPicture* picture, krvVppSideInfo* block, int32_t tag) {
    picture->side_info = block;
    picture->side_info_size = tag;
}

// An absent value is written as -1, which keeps it apart from a value of 0 that was really set. A
// caller that sets -1 gets the same record as one that sets nothing. The size is that of the
// shared picture, which is also the output size of the mixes.
krvVppOutputDesc OutputDesc(bool valueSet, int32_t value, const krvPicture& share) {
    krvVppOutputDesc desc{};
    desc.value = valueSet ? value : -1;
    desc.width = share.width;
    desc.height = share.height;
    return desc;
}

krvPicture Mask(const uint8_t* plane, int32_t stride, uint32_t width, uint32_t height) {
    return Packed(kMaskFormat, plane, stride, width, height);
}

// A filter effect by its type: `first` for type 0, up to `count` effects.
int FilterEffect(int type, int first, int count) {
    // For `first` 6 and `count` 3, type 2 gives effect 8, while types 3 and -1 give 0. No real
    // effect has the number 0, since both callers' ranges start above it, so SetFilter and
    // SetFilterColor take it as a refusal.
    return type >= 0 && type < count ? first + type : 0;
}

}  // namespace

// Sets the size tag and leaves the other fields as they are. A record that has to be blank must be
// zeroed by the caller, as GetFaceDetectResult does.
void InitFaceRecord(FaceRecord* record) {
    record->size = kKrvFaceRecordTag;
}

// The packed id joins a method with one of its parameter numbers. The value's type is not checked,
// since it passes as void*: each caller must hand over exactly the record or word that belongs to
// the id. The pointer is not const, which is why callers pass local copies of const arguments.
bool CVideoProcess::SetRecord(uint32_t packedId, void* value) {
    return EnsureInit() && m_pVpp->SetParamPacked(packedId, value) == 0;
}

// The counterpart of SetRecord. The value must have the type and room the id calls for; a record
// with a size field needs it filled in before the call.
bool CVideoProcess::GetRecord(uint32_t packedId, void* value) {
    return EnsureInit() && m_pVpp->GetParamPacked(packedId, value) == 0;
}

// Runs one operation of a method outside Process. The callers here pass the input as the object
// and, as the argument, the address of a pointer to the result or second picture, not the pointer
// itself.
bool CVideoProcess::Control(uint32_t command, void* object, void* argument) {
    return EnsureInit() && m_pVpp->Control(command, object, argument) == 0;
}

// ---- single algorithms ---------------------------------------------------------------------------

bool CVideoProcess::ChromaUpsample(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                   int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dstY,
                                   uint8_t* dstU, uint8_t* dstV, int32_t dstStride, uint32_t width,
                                   uint32_t height) {
    // The output is I444 at the size of the source, so all three destination planes are width ×
    // height and share one stride. CopyI420RectToI444 gives the same format by repeating samples,
    // without the library.
    return Run(method::chroma_upsample, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
               Planar3(VIDEOFMT_I444, dstY, dstU, dstV, dstStride, width, height));
}

bool CVideoProcess::GetChromaUpsampleState(int* out) {
    int32_t state = 0;
    // The output is written on failure too, as 0. A caller that has to tell a state of 0 from a
    // failed query must look at the return value.
    const bool ok = GetRecord(krv_vpp_packed_id(method::chroma_upsample, 0), &state);
    *out = ok ? state : 0;
    return ok;
}

// The same form of member as the two I420 scalers, with another method id. ScaleI420 does not
// choose it; callers that want this scaler ask for it by name.
MV_VP_I420_RESAMPLE(DirectionalCubicScale, method::directional_cubic)

bool CVideoProcess::GetDirectionalCubicState(int* out) {
    int32_t state = 0;
    const bool ok = GetRecord(krv_vpp_packed_id(method::directional_cubic, 0), &state);
    *out = ok ? state : 0;
    return ok;
}

bool CVideoProcess::TemporalDenoise(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                    int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dstY,
                                    uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                    int32_t dstChromaStride, uint32_t width, uint32_t height) {
    // The permission is tested after the library is made and before anything is processed. A
    // refusal and a library failure both return false and cannot be told apart by the caller.
    return EnsureInit() && IsTemporalDenoiseAllowed() &&
           Run(method::temporal_denoise,
               I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
               I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::SetTemporalDenoiseParams(int32_t a, int32_t b, int32_t c) {
    // The parameter is one record of three consecutive words, so all three are replaced together;
    // a caller that wants to change one must pass the other two again.
    int32_t words[3] = {a, b, c};
    return SetRecord(krv_vpp_packed_id(method::temporal_denoise, kDenoiseParams), words);
}

// Asks the denoise method for a yes or no about one picture, through Control and without a
// destination picture. It does not test IsTemporalDenoiseAllowed, which TemporalDenoise does.
bool CVideoProcess::TemporalDenoiseStep(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                        int32_t lumaStride, int32_t chromaStride, uint32_t width,
                                        uint32_t height, bool* out) {
    krvPicture picture = I420(y, u, v, lumaStride, chromaStride, width, height);
    int32_t result = 0;
    // The library takes the address of a pointer, so the result needs a named pointer variable
    // besides the word itself. Just the value 1 counts as yes: 0, any other number and a failed
    // call all give false in *out, and the return value tells a failure from a no.
    int32_t* resultAddress = &result;
    const bool ok = Control(krv_vpp_packed_id(method::temporal_denoise, kDenoiseDecisionOperation), &picture,
                            &resultAddress);
    *out = ok && result == 1;
    return ok;
}

// The common path of FaceBeautify and LightAdapt, which differ in the method id and in
// LightAdapt's permission test.
bool CVideoProcess::FaceEffect(int methodId, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                               int32_t srcLumaStride, int32_t srcChromaStride, uint32_t width,
                               uint32_t height, const FaceRecord* face, uint8_t* dstY, uint8_t* dstU,
                               uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride) {
    krvPicture in = I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height);
    // The copy and the block are declared outside the condition because the picture keeps pointers
    // to them until Run has returned; inside the braces they would be gone by then.
    FaceRecord copy;
    krvVppSideInfo block{};
    if (face != nullptr) {
        // The library gets a copy, so the caller's const record cannot be changed by it. Without a
        // face record nothing is attached and the effect runs on the picture alone.
        copy = *face;
        block.roi = &copy;
        Attach(&in, &block, kKrvSideInfoTag);
    }
    return Run(methodId, in, I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::FaceBeautify(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                 int32_t srcLumaStride, int32_t srcChromaStride, uint32_t width,
                                 uint32_t height, const FaceRecord* face, uint8_t* dstY, uint8_t* dstU,
                                 uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride) {
    return FaceEffect(method::face_beautify, srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height,
                      face, dstY, dstU, dstV, dstLumaStride, dstChromaStride);
}

bool CVideoProcess::SetFaceBeautifyParams(uint64_t value) {
    // The 64-bit value is handed over by the address of the parameter, so the library sees its
    // eight bytes as they lie in memory. What the two halves mean is up to the caller.
    return SetRecord(krv_vpp_packed_id(method::face_beautify, 0), &value);
}

bool CVideoProcess::LightAdapt(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                               int32_t srcLumaStride, int32_t srcChromaStride, uint32_t width,
                               uint32_t height, const FaceRecord* face, uint8_t* dstY, uint8_t* dstU,
                               uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride) {
    // The permission is tested here and not in FaceEffect, which face beautification uses without
    // one. SetLightAdaptLevel and SetLightAdaptParams do not test it, so they can be called
    // beforehand.
    return EnsureInit() && IsLightAdaptAllowed() &&
           FaceEffect(method::light_adapt, srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height,
                      face, dstY, dstU, dstV, dstLumaStride, dstChromaStride);
}

bool CVideoProcess::SetLightAdaptLevel(int value) {
    int32_t level = value;
    return SetRecord(krv_vpp_packed_id(method::light_adapt, 0), &level);
}

bool CVideoProcess::SetLightAdaptParams(uint64_t value) {
    return SetRecord(krv_vpp_packed_id(method::light_adapt, kLightAdaptParams), &value);
}

// ---- background extraction -------------------------------------------------------------------------

// The library reads the colour-model record: the control word, then the colour as three bytes.
bool CVideoProcess::SetBackgroundExtractParams(int32_t a, int32_t b, int32_t c, int32_t d) {
    // The first argument keeps all 32 bits, the three colour values keep their low eight: 256
    // becomes 0 and -1 becomes 255. Callers should pass 0 to 255.
    ns_vpp::BackdropColour record{static_cast<uint32_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                                  static_cast<uint8_t>(d), 0};
    return SetRecord(krv_vpp_packed_id(method::background_extract, kBackgroundExtractParams), &record);
}

bool CVideoProcess::SetBackgroundExtractMode(uint8_t value) {
    // Widened to a 32-bit word because the library is given an address; the address of the
    // one-byte argument would offer it a single byte.
    int32_t mode = value;
    return SetRecord(krv_vpp_packed_id(method::background_extract, kBackgroundExtractModeParam), &mode);
}

bool CVideoProcess::SetBackgroundImage_RgbPlanar(const uint8_t* src1, const uint8_t* src2,
                                                 const uint8_t* src3, int32_t stride, uint32_t width,
                                                 uint32_t height) {
    krvPicture picture = Planar3(VIDEOFMT_RGB_PLANAR, src1, src2, src3, stride, width, height);
    // What is passed is the picture record, not the pixels: size, stride and format travel with
    // the plane pointers. It is the same parameter the Bgra32, Rgba32, Rgb24 and I420 forms below
    // set, so the latest call decides the image.
    return SetRecord(krv_vpp_packed_id(method::background_extract, kBackgroundImageParam), &picture);
}

// A still picture for an effect in one of the formats it takes, handed to the method's
// parameter as a picture record.
#define MV_VP_SET_IMAGE_(suffix, shape, format, op, vpp_method, param)                                \
    bool CVideoProcess::op##_##suffix(MV_VP_SOURCE_PARAMS_##shape, uint32_t width, uint32_t height) { \
        krvPicture picture = MV_VP_SOURCE_PICTURE_##shape(format, width, height);                     \
        return SetRecord(krv_vpp_packed_id(vpp_method, param), &picture);                             \
    }
// The arguments after the suffix are passed through behind the shape and format that
// MV_VP_WITH_FORMAT adds, in the order MV_VP_SET_IMAGE_ takes them: member name, method,
// parameter.
#define MV_VP_SET_BACKGROUND_IMAGE(suffix)                                                      \
    MV_VP_WITH_FORMAT(MV_VP_SET_IMAGE_, suffix, SetBackgroundImage, method::background_extract, \
                      kBackgroundImageParam)
// Differs from the macro above in the member name and the method. Both parameter numbers are 0, so
// the method alone keeps the two images apart.
#define MV_VP_SET_REPLACE_IMAGE(suffix)                                                      \
    MV_VP_WITH_FORMAT(MV_VP_SET_IMAGE_, suffix, SetReplaceImage, method::background_replace, \
                      kReplaceImageParam)
// Defines SetBackgroundImage_Bgra32. The suffix names the member and also selects its argument
// list and its picture format.
MV_VP_SET_BACKGROUND_IMAGE(Bgra32)
MV_VP_SET_BACKGROUND_IMAGE(Rgba32)
MV_VP_SET_BACKGROUND_IMAGE(Rgb24)
MV_VP_SET_BACKGROUND_IMAGE(I420)

bool CVideoProcess::ExtractBackground_RgbPlanar(const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                                                int32_t srcStride, uint32_t width, uint32_t height,
                                                uint8_t* dst1, uint8_t* dst2, uint8_t* dst3,
                                                int32_t dstStride) {
    // Sets no rotation, unlike ExtractBackgroundRotatedCore. Input and output are both planar RGB
    // of the same width and height.
    return EnsureInit() && IsBackgroundExtractAllowed() &&
           Run(method::background_extract,
               Planar3(VIDEOFMT_RGB_PLANAR, src1, src2, src3, srcStride, width, height),
               Planar3(VIDEOFMT_RGB_PLANAR, dst1, dst2, dst3, dstStride, width, height));
}

bool CVideoProcess::ExtractBackgroundRotatedCore(int degrees, krvPicture source, krvPicture out) {
    // Permission and rotation both come before Run, and a refused angle ends the call with the
    // output untouched. The rotation belongs to the extraction method and is shared with the
    // erasing, mixing, wind and handle operations, so each of these sets it anew.
    return EnsureInit() && IsBackgroundExtractAllowed() && SetBackgroundExtractRotation(degrees) &&
           Run(method::background_extract, source, out);
}

// Puts a question about a planar RGB picture to the extraction method. Though it goes through
// SetRecord, it brings an answer back: the query hangs on the picture as side information, and the
// library fills in its value and result fields.
bool CVideoProcess::BackgroundQuery(uint32_t parameter, int32_t x, int32_t y, int32_t preset,
                                    const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                                    int32_t stride, uint32_t width, uint32_t height, int32_t* outValue,
                                    uint8_t* out0, uint8_t* out1, uint8_t* out2) {
    krvVppBackgroundQuery query{};
    query.input[0] = x;
    query.input[1] = y;
    // The value field works both ways: the preset goes in and the answer comes back in its place,
    // so the preset must be set before the call and is gone after it.
    query.value = preset;
    krvPicture picture = Planar3(VIDEOFMT_RGB_PLANAR, src1, src2, src3, stride, width, height);
    picture.side_info = &query;
    picture.side_info_size = kKrvBackgroundQueryTag;
    // Returns before any output is written, so on failure the caller's variables keep what they
    // held.
    if (!SetRecord(krv_vpp_packed_id(method::background_extract, parameter), &picture)) return false;
    *outValue = query.value;
    *out0 = query.result[0];
    *out1 = query.result[1];
    *out2 = query.result[2];
    return true;
}

bool CVideoProcess::BackgroundExtractOp2(int32_t x, int32_t y, const uint8_t* src1, const uint8_t* src2,
                                         const uint8_t* src3, int32_t stride, uint32_t width, uint32_t height,
                                         int32_t* outValue, uint8_t* out0, uint8_t* out1, uint8_t* out2) {
    // The one of these queries that passes a point of the picture; the others leave the
    // coordinates at 0. The preset is 0, so no extra bit is asked for.
    return BackgroundQuery(2, x, y, 0, src1, src2, src3, stride, width, height, outValue, out0, out1, out2);
}

bool CVideoProcess::BackgroundExtractOp3(const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                                         int32_t stride, uint32_t width, uint32_t height, int32_t* outValue,
                                         uint8_t* out0, uint8_t* out1, uint8_t* out2) {
    return BackgroundQuery(3, 0, 0, 0, src1, src2, src3, stride, width, height, outValue, out0, out1, out2);
}

bool CVideoProcess::BackgroundExtractOp5(const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                                         int32_t stride, uint32_t width, uint32_t height, int32_t* outValue,
                                         uint8_t* out0, uint8_t* out1, uint8_t* out2) {
    // The same as BackgroundExtractOp3 but for the parameter number. These numbers select the
    // query within the extraction method and are not operations of Control.
    return BackgroundQuery(5, 0, 0, 0, src1, src2, src3, stride, width, height, outValue, out0, out1, out2);
}

bool CVideoProcess::BackgroundExtractOp3Alpha(const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                                              int32_t stride, uint32_t width, uint32_t height,
                                              int32_t* outValue, uint8_t* out0, uint8_t* out1, uint8_t* out2,
                                              bool* flag) {
    // The same query as BackgroundExtractOp3, with bit 26 set on entry. The flag is set only when
    // the query succeeds.
    if (!BackgroundQuery(3, 0, 0, kAlphaPreset, src1, src2, src3, stride, width, height, outValue, out0, out1,
                         out2))
        return false;
    *flag = (static_cast<uint32_t>(*outValue) >> kAlphaAnswerBit & 1) != 0;
    // The shift binds tighter than the mask, so bit 27 alone is tested: an answer of 0x0C000000
    // gives true, 0x04000000 gives false, so the preset coming back unchanged does not count as a
    // yes. The caller still gets the whole word in *outValue, with these bits in it.
    return true;
}

// ---- background replacement and erasing -----------------------------------------------------------

MV_VP_SET_REPLACE_IMAGE(Bgra32)
MV_VP_SET_REPLACE_IMAGE(Rgba32)
MV_VP_SET_REPLACE_IMAGE(Rgb24)
MV_VP_SET_REPLACE_IMAGE(I420)

bool CVideoProcess::ReplaceBackgroundCore(int degrees, krvPicture source, krvPicture out) {
    // The replacement method has a rotation setting of its own, so setting the extraction's would
    // have no effect here. The replacement image is expected to have been set through one of the
    // SetReplaceImage members.
    return EnsureInit() && SetBackgroundReplaceRotation(degrees) &&
           Run(method::background_replace, source, out);
}

// The mask shares the output's luma stride and size; both cover the source's region.
bool CVideoProcess::EraseBackgroundCore(int methodId, int degrees, krvPicture source, uint8_t* dstY,
                                        uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,
                                        int32_t dstLumaStride, int32_t dstChromaStride,
                                        const TvnSize& dstSize) {
    krvPicture maskPicture = Mask(mask, dstLumaStride, dstSize.width, dstSize.height);
    krvPicture out = I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, dstSize.width, dstSize.height);
    // The assignment takes the source's region for both pictures, although their full size is
    // dstSize. This overrides what the picture helpers filled in, so it must stay behind them and
    // before the mask is handed over.
    maskPicture.region_width = out.region_width = source.region_width;
    maskPicture.region_height = out.region_height = source.region_height;
    if (!EnsureInit()) return false;
    // The method id selects three things that belong together: the rotation setter, the parameter
    // number of the mask (8 or 5) and the method that runs. The mask must be set before Run. A
    // step that fails leaves the earlier settings in the library.
    if (methodId == method::background_extract)
        return SetBackgroundExtractRotation(degrees) &&
               SetRecord(krv_vpp_packed_id(method::background_extract, kBackgroundMaskParam), &maskPicture) &&
               Run(methodId, source, out);
    // Any other method id ends up here, so callers must pass either the extraction or the
    // replacement method.
    return SetBackgroundReplaceRotation(degrees) &&
           SetRecord(krv_vpp_packed_id(method::background_replace, kReplaceMaskParam), &maskPicture) &&
           Run(methodId, source, out);
}

// ---- screen-share virtual background ---------------------------------------------------------------

bool CVideoProcess::MixASBackgroundCore(krvPicture share, bool valueSet, int32_t value, int degrees,
                                        krvPicture source, const uint8_t* record, uint8_t* dstY,
                                        uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                        int32_t dstChromaStride) {
    // The header tag doubles as the byte size of the header, by which MixCore finds the data
    // behind it. The caller's record must really have this short form.
    return MixCore(kMixOperation, kKrvRecordHeaderTag, share, valueSet, value, degrees, source, record, dstY,
                   dstU, dstV, dstLumaStride, dstChromaStride);
}

bool CVideoProcess::MixASBackgroundAltCore(krvPicture share, bool valueSet, int32_t value, int degrees,
                                           krvPicture source, const uint8_t* record, uint8_t* dstY,
                                           uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                           int32_t dstChromaStride) {
    return MixCore(kMixAltOperation, kKrvRecordHeaderLongTag, share, valueSet, value, degrees, source, record,
                   dstY, dstU, dstV, dstLumaStride, dstChromaStride);
}

// Both pictures come by value, so attaching side blocks changes this function's copies. Everything
// the library is given by address lives in this frame: header, blocks, description and pictures
// must all last until Control returns.
bool CVideoProcess::MixCore(uint32_t operation, int32_t headerBytes, krvPicture share, bool valueSet,
                            int32_t value, int degrees, krvPicture source, const uint8_t* record,
                            uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                            int32_t dstChromaStride) {
    krvVppRecordHeader header = HeaderCopy(record, headerBytes);
    // The long header goes with the short side block and the short header with the long one.
    krvVppSideInfo sourceBlock =
        headerBytes == kKrvRecordHeaderTag ? LongSideBlock(&header) : ShortSideBlock(&header);
    // The tag is crossed in the same way as the block above: a 68-byte header goes with the long
    // tag, a 72-byte header with the short one. Both choices test the same condition and must be
    // changed together.
    Attach(&source, &sourceBlock, headerBytes == kKrvRecordHeaderTag ? kKrvSideInfoLongTag : kKrvSideInfoTag);
    krvVppOutputDesc desc = OutputDesc(valueSet, value, share);
    krvVppSideInfo outBlock = LongSideBlock(&desc);
    // The output has the size of the shared picture, not of the source: a 640 × 360 camera picture
    // mixed into a 1920 × 1080 share needs destination planes for 1920 × 1080.
    krvPicture out = I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride,
                          static_cast<uint32_t>(share.width), static_cast<uint32_t>(share.height));
    Attach(&out, &outBlock, kKrvSideInfoLongTag);
    krvPicture* outAddress = &out;
    // The order matters: Control works with the share and the rotation set just before. The
    // rotation is the extraction method's, although the operation belongs to the special method.
    // If Control fails, the share and the angle stay set.
    return SetRecord(krv_vpp_packed_id(method::special, kSpecialSharePictureParam), &share) &&
           SetBackgroundExtractRotation(degrees) &&
           Control(krv_vpp_packed_id(method::special, operation), &source, &outAddress);
}

// Produces a mask instead of a mixed picture and writes it, with a header, into the caller's mask
// record. It reads a record with the 68-byte header and writes one with the 72-byte header.
bool CVideoProcess::WindASBackgroundCore(krvPicture share, bool valueSet, int32_t value, int degrees,
                                         krvPicture source, const uint8_t* record, uint8_t* maskRecord) {
    krvVppRecordHeader header = HeaderCopy(record, kKrvRecordHeaderTag);
    krvVppSideInfo sourceBlock = LongSideBlock(&header);
    Attach(&source, &sourceBlock, kKrvSideInfoLongTag);
    // The mask is as large as the source's region; the shared picture's size goes into the output
    // description and does not affect the mask buffer.
    const auto width = static_cast<uint32_t>(source.region_width);
    const auto height = static_cast<uint32_t>(source.region_height);
    krvVppOutputDesc desc = OutputDesc(valueSet, value, share);
    krvVppSideInfo outBlock = LongSideBlock(&desc);
    // The library writes straight into the data part of the caller's record. The rows are packed,
    // with the width as stride, so a region of 640 × 360 needs 230400 bytes behind the header.
    krvPicture out = Mask(MaskRecordData(maskRecord), static_cast<int32_t>(width), width, height);
    Attach(&out, &outBlock, kKrvSideInfoLongTag);
    krvPicture* outAddress = &out;
    if (!SetRecord(krv_vpp_packed_id(method::special, kSpecialSharePictureParam), &share) ||
        !SetBackgroundExtractRotation(degrees) ||
        !Control(krv_vpp_packed_id(method::special, kWindOperation), &source, &outAddress))
        return false;
    // The mask is in place; its header describes it in the input's reference terms.
    uint8_t written[kMaskRecordHeaderBytes] = {};
    // Words 0 to 3 are taken over from the input record. In the record HandleASBackgroundCore
    // builds, these four hold a rectangle as x, y, width and height.
    for (int word = 0; word < 4; ++word)
        StoreWord(written, word, LoadWord(record, word));
    StoreWord(written, 4, static_cast<int32_t>(width));
    StoreWord(written, 5, static_cast<int32_t>(height));
    // The width once more, now as the stride of the packed mask rows. Word 7 is not set and stays
    // 0.
    StoreWord(written, 6, static_cast<int32_t>(width));
    StoreWord(written, kAddressWord, AddressWord(MaskRecordData(maskRecord)));
    StoreWord(written, 9, LoadWord(record, 9));
    // The two header forms keep these three words in different places: 10 to 12 in the short one,
    // 12 to 14 in the long one. In the long form they are the value and the reference width and
    // height, as HandleASBackgroundCore lays them out. Words 10 and 11 of the new header stay 0.
    for (int word = 10; word <= 12; ++word)
        StoreWord(written, word + 2, LoadWord(record, word));
    // The header is put together aside and copied once the library has succeeded, so after a
    // failure the old header is still there, though the mask bytes may have changed.
    std::memcpy(maskRecord, written, sizeof written);
    return true;
}

bool CVideoProcess::HandleASBackgroundCore(int degrees, krvPicture source, const TvnRect& rect, int32_t value,
                                           const TvnSize& referenceSize, krvPicture out,
                                           uint8_t* maskRecord) {
    // Builds the 72-byte form of the header from its arguments, where the mix and wind operations
    // copy one from a record. Fields not set below go to the library as 0.
    krvVppRecordHeader header{};
    header.head[0] = rect.x;
    header.head[1] = rect.y;
    header.head[2] = rect.width;
    header.head[3] = rect.height;
    // Words 4 to 6 are the mask's width, height and stride; the stride equals the width, so the
    // mask rows are packed. The record needs the region's width × height in bytes behind its
    // header.
    header.head[4] = source.region_width;
    header.head[5] = source.region_height;
    header.head[6] = source.region_width;
    header.data = MaskRecordData(maskRecord);
    // The index is written as the word number in the stored record less the nine words before
    // tail, so value is word 12 and lands in tail[3]; the reference size follows in tail[4] and
    // tail[5].
    header.tail[12 - kAddressWord - 1] = value;
    header.tail[13 - kAddressWord - 1] = static_cast<int32_t>(referenceSize.width);
    header.tail[14 - kAddressWord - 1] = static_cast<int32_t>(referenceSize.height);
    krvVppSideInfo block = ShortSideBlock(&header);
    Attach(&source, &block, kKrvSideInfoTag);
    // Goes through Run with the extraction method, not through the special method's Control, so
    // the picture and the mask come from one pass: the picture into `out`, the mask by way of the
    // header.
    if (!EnsureInit() || !SetBackgroundExtractRotation(degrees) ||
        !Run(method::background_extract, source, out))
        return false;
    // Stored after the run because the library may have changed the header's fields; the caller
    // gets them as they are now. On failure the record's header is left alone.
    StoreHeader(header, maskRecord);
    return true;
}

bool CVideoProcess::QueryRegion(const TvnSize& size, const TvnRect& in, TvnRect* out) {
    // The same four words serve as input and output: the library reads the caller's rectangle here
    // and writes its answer over it. The caller's `in` stays as it was, and `out` is assigned
    // after success.
    int32_t rect[4] = {in.x, in.y, in.width, in.height};
    krvVppRegionQuery query{static_cast<int32_t>(size.width), static_cast<int32_t>(size.height), rect};
    // The argument is the address of the rectangle's pointer.
    if (!Control(krv_vpp_packed_id(method::special, kRegionQueryOperation), &query, &query.rect))
        return false;
    *out = {rect[0], rect[1], rect[2], rect[3]};
    return true;
}

bool CVideoProcess::SpecialCommand10_I420(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                          int32_t lumaStride, int32_t chromaStride, const TvnSize& size,
                                          const uint8_t* record, const uint8_t* mask, int32_t maskStride,
                                          const TvnSize& maskSize, uint8_t* dstY, uint8_t* dstU,
                                          uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride) {
    krvPicture picture = I420(y, u, v, lumaStride, chromaStride, size.width, size.height);
    krvVppRecordHeader header = HeaderCopy(record, kKrvRecordHeaderTag);
    krvVppSideInfo block = LongSideBlock(&header);
    Attach(&picture, &block, kKrvSideInfoLongTag);
    // The mask has its own stride and size, independent of the picture's, and goes to Control as
    // the argument, in the place where the mixes pass their output picture.
    krvPicture maskPicture = Mask(mask, maskStride, maskSize.width, maskSize.height);
    krvPicture* maskAddress = &maskPicture;
    if (!Control(krv_vpp_packed_id(method::special, kCommand10Operation), &picture, &maskAddress))
        return false;
    // The copy follows the command, so the destination receives the planes as they stand after it,
    // and nothing when it fails. Source and destination have the same size; just the strides may
    // differ.
    CopyI420(y, lumaStride, u, chromaStride, v, chromaStride, dstY, dstLumaStride, dstU, dstChromaStride,
             dstV, dstChromaStride, size.width, size.height);
    return true;
}

// ---- face detection --------------------------------------------------------------------------------

bool CVideoProcess::DetectFacesCore(int degrees, krvPicture source, FaceRecord* out) {
    // Detection yields no picture, so Process gets an empty record as its output. The faces are
    // fetched afterwards as a parameter, which is why GetFaceDetectResult must come after Process
    // and is skipped if that fails.
    krvPicture result{};
    return EnsureInit() && SetFaceDetectRotation(degrees) &&
           m_pVpp->Process(method::face_detect, &source, &result) == 0 && GetFaceDetectResult(out);
}

bool CVideoProcess::GetFaceDetectResult(FaceRecord* out) {
    FaceRecord record{};
    // The size tag has to be in the record before the library is asked to fill it. The record is
    // local, so a failed query leaves the caller's record unchanged.
    InitFaceRecord(&record);
    if (!GetRecord(krv_vpp_packed_id(method::face_detect, kFaceResultParam), &record)) return false;
    *out = record;
    return true;
}

bool CVideoProcess::SetFaceDetectModel(const FaceRecord& record) {
    // Copied because SetRecord takes a pointer that is not const. The record's size field goes
    // along as the caller set it, so a new record should go through InitFaceRecord first.
    FaceRecord copy = record;
    return SetRecord(krv_vpp_packed_id(method::face_detect, kFaceModelParam), &copy);
}

bool CVideoProcess::SetFaceDetectParam(int value) {
    int32_t word = value;
    return SetRecord(krv_vpp_packed_id(method::face_detect, kFaceDetectParam), &word);
}

bool CVideoProcess::QueryFaceRegion(int degrees, const TvnSize& size, const FaceRecord& record, int32_t a,
                                    int32_t b, TvnRect* out) {
    // The pair a and b and the picture size form the input of the query. The face record is not
    // part of it and is set as a parameter of the detection method beforehand.
    krvVppFaceRegionQuery query{{a, b}, static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)};
    int32_t rect[4] = {};
    int32_t* rectAddress = rect;
    // The face record and the rotation must both be set before the query, which depends on them.
    // They are not put back afterwards, so a later call works with this record until another one
    // is set; DetectFacesCore sets its own rotation.
    if (!SetFaceDetectModel(record) || !SetFaceDetectRotation(degrees) ||
        !Control(krv_vpp_packed_id(method::face_detect, kFaceRegionOperation), &query, &rectAddress))
        return false;
    *out = {rect[0], rect[1], rect[2], rect[3]};
    return true;
}

// ---- filters ---------------------------------------------------------------------------------------

bool CVideoProcess::SetFilter(int effect, int32_t id, const void* data, int32_t length) {
    // Effect 0 is what FilterEffect returns for a type out of range, so an unknown type is refused
    // here before the library is made.
    if (effect == 0 || !EnsureInit()) return false;
    // The data must be in place before the effect is switched on below; if it is refused, the
    // effect's setting is not touched.
    if (data != nullptr) {
        krvVppFilterData record{effect, id, data, length};
        if (!SetRecord(krv_vpp_packed_id(method::filter, kFilterDataParam), &record)) return false;
    }
    // Data and switch go together: a call with data turns the effect on, a call with a null
    // pointer sends no data and turns it off. The length plays no part in this.
    krvVppFilterSetting setting{effect, id, kKrvFilterOnOff, data != nullptr ? 1 : 0, {}};
    return SetRecord(krv_vpp_packed_id(method::filter, kFilterSettingParam), &setting);
}

bool CVideoProcess::SetFilterEffect(int type, int32_t id, const void* data, int32_t length) {
    // Types 0 to 4 become effects 1 to 5. SetFilterEffect2 starts at 6, so the two members address
    // separate effects although their types both start at 0.
    return SetFilter(FilterEffect(type, 1, 5), id, data, length);
}

bool CVideoProcess::SetFilterEffect2(int type, int32_t id, const void* data, int32_t length) {
    return SetFilter(FilterEffect(type, 6, 3), id, data, length);
}

// Sets the strength and the colour of one of the effects 6 to 8, the range of SetFilterEffect2. It
// does not switch the effect on; that is left to SetFilterEffect2.
bool CVideoProcess::SetFilterColor(int type, int32_t id, uint8_t strength, const uint8_t rgb[3]) {
    const int effect = FilterEffect(type, 6, 3);
    if (effect == 0 || !EnsureInit()) return false;
    // Turns 0 to 255 into 0 to 100 and cuts off the fraction: 128 gives 50.2 and so 50, 255 gives
    // 100, and strengths 1 and 2 give 0.
    const auto percent = static_cast<int32_t>(static_cast<float>(strength) * 100.0f / 255.0f);
    krvVppFilterSetting setting{effect, id, kKrvFilterStrength, percent, {}};
    if (!SetRecord(krv_vpp_packed_id(method::filter, kFilterSettingParam), &setting)) return false;
    // The same record is sent a second time with another kind, so effect and id stay equal for
    // both settings. If the colour is refused, the strength already set remains.
    setting.kind = kKrvFilterColour;
    // Red goes into the high byte and blue into the low one: 0x12, 0x34, 0x56 become 0x123456. The
    // top eight bits stay 0.
    setting.value = rgb[0] << 16 | rgb[1] << 8 | rgb[2];
    return SetRecord(krv_vpp_packed_id(method::filter, kFilterSettingParam), &setting);
}

bool CVideoProcess::FilterCore(const FaceRecord* face, int degrees, krvPicture source, krvPicture out) {
    // Without a face an all-zero record is still sent. Skipping the call would leave the face of
    // an earlier picture in the library, and the filter would go on using it.
    FaceRecord record{};
    if (face != nullptr) record = *face;
    // The filter takes its rotation as a plain parameter word, so the degrees are translated here.
    // Face and rotation are both set for each picture, before Run.
    int32_t rotation = RotationCode(degrees);
    return EnsureInit() && SetRecord(krv_vpp_packed_id(method::filter, kFilterFaceParam), &record) &&
           SetRecord(krv_vpp_packed_id(method::filter, kFilterRotationParam), &rotation) &&
           Run(method::filter, source, out);
}

// ---- per-format members: one per effect and source format (MV_VP_EFFECT_FORMATS)

#define MV_VP_SOURCE(shape, format, size) MV_VP_SOURCE_PICTURE_##shape(format, size.width, size.height)
// This macro and MV_VP_SHARE refer to the parameters by name, so they work only inside members
// whose argument lists use exactly these names.
#define MV_VP_I420_OUT I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, dstSize.width, dstSize.height)
#define MV_VP_SHARE \
    I420(shareY, shareU, shareV, shareLumaStride, shareChromaStride, shareSize.width, shareSize.height)
// The share's planes come with the value, its flag and the angle, in the order the core functions
// take them. The mix and the mask members both use this list, so a change here changes their
// signatures in the class as well.
#define MV_VP_SHARE_PARAMS                                                                        \
    const uint8_t *shareY, const uint8_t *shareU, const uint8_t *shareV, int32_t shareLumaStride, \
        int32_t shareChromaStride, const TvnSize &shareSize, bool valueSet, int32_t value, int degrees

// Source in, I420 out: the background extraction and the replacement.
#define MV_VP_TO_I420(suffix, shape, format, op, core)                                                  \
    bool CVideoProcess::op##_##suffix(int degrees, MV_VP_SOURCE_PARAMS_##shape, const TvnSize& srcSize, \
                                      MV_VP_DEST_PARAMS_I420, const TvnSize& dstSize) {                 \
        return core(degrees, MV_VP_SOURCE(shape, format, srcSize), MV_VP_I420_OUT);                     \
    }
// The member name and the core function are passed on as the last two arguments of MV_VP_TO_I420.
// The cores share one signature (angle, source, output), which lets one macro serve both effects.
#define MV_VP_EXTRACT_ROTATED(suffix) \
    MV_VP_WITH_FORMAT(MV_VP_TO_I420, suffix, ExtractBackgroundRotated, ExtractBackgroundRotatedCore)
#define MV_VP_REPLACE(suffix) \
    MV_VP_WITH_FORMAT(MV_VP_TO_I420, suffix, ReplaceBackground, ReplaceBackgroundCore)
// MV_VP_EFFECT_FORMATS applies the macro to each format it lists, so this line defines
// ExtractBackgroundRotated for all of them. A format added to the list adds a member to every
// effect below, and each needs its declaration in the class and an entry in the format table.
MV_VP_EFFECT_FORMATS(MV_VP_EXTRACT_ROTATED)
MV_VP_EFFECT_FORMATS(MV_VP_REPLACE)

// The erasures: the background's method or the replacement's, through the mask.
#define MV_VP_ERASE(suffix, shape, format, op, erase_method)                                                \
    bool CVideoProcess::op##_##suffix(int degrees, MV_VP_SOURCE_PARAMS_##shape, const TvnSize& srcSize,     \
                                      uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,     \
                                      int32_t dstLumaStride, int32_t dstChromaStride,                       \
                                      const TvnSize& dstSize) {                                             \
        return EraseBackgroundCore(erase_method, degrees, MV_VP_SOURCE(shape, format, srcSize), dstY, dstU, \
                                   dstV, mask, dstLumaStride, dstChromaStride, dstSize);                    \
    }
#define MV_VP_ERASE1(suffix) \
    MV_VP_WITH_FORMAT(MV_VP_ERASE, suffix, EraseBackground, method::background_extract)
#define MV_VP_ERASE2(suffix) \
    MV_VP_WITH_FORMAT(MV_VP_ERASE, suffix, EraseBackground2, method::background_replace)
MV_VP_EFFECT_FORMATS(MV_VP_ERASE1)
MV_VP_EFFECT_FORMATS(MV_VP_ERASE2)

// The shared-screen mixes: the shared picture and the source into I420.
#define MV_VP_MIX(suffix, shape, format, op, core)                                                       \
    bool CVideoProcess::op##_##suffix(MV_VP_SHARE_PARAMS, MV_VP_SOURCE_PARAMS_##shape,                   \
                                      const TvnSize& srcSize, const uint8_t* record,                     \
                                      MV_VP_DEST_PARAMS_I420) {                                          \
        return core(MV_VP_SHARE, valueSet, value, degrees, MV_VP_SOURCE(shape, format, srcSize), record, \
                    dstY, dstU, dstV, dstLumaStride, dstChromaStride);                                   \
    }
#define MV_VP_MIX1(suffix) MV_VP_WITH_FORMAT(MV_VP_MIX, suffix, MixASBackground, MixASBackgroundCore)
#define MV_VP_MIX2(suffix) MV_VP_WITH_FORMAT(MV_VP_MIX, suffix, MixASBackgroundAlt, MixASBackgroundAltCore)
MV_VP_EFFECT_FORMATS(MV_VP_MIX1)
MV_VP_EFFECT_FORMATS(MV_VP_MIX2)

// The shared-screen mask.
#define MV_VP_WIND_(suffix, shape, format)                                                         \
    bool CVideoProcess::WindASBackground_##suffix(MV_VP_SHARE_PARAMS, MV_VP_SOURCE_PARAMS_##shape, \
                                                  const TvnSize& srcSize, const uint8_t* record,   \
                                                  uint8_t* maskRecord) {                           \
        return WindASBackgroundCore(MV_VP_SHARE, valueSet, value, degrees,                         \
                                    MV_VP_SOURCE(shape, format, srcSize), record, maskRecord);     \
    }
#define MV_VP_WIND(suffix) MV_VP_WITH_FORMAT(MV_VP_WIND_, suffix)
MV_VP_EFFECT_FORMATS(MV_VP_WIND)

// The shared-screen region into I420 and the mask.
#define MV_VP_HANDLE_(suffix, shape, format)                                                         \
    bool CVideoProcess::HandleASBackground_##suffix(                                                 \
        int degrees, MV_VP_SOURCE_PARAMS_##shape, const TvnSize& srcSize, const TvnRect& rect,       \
        int32_t value, const TvnSize& referenceSize, MV_VP_DEST_PARAMS_I420, const TvnSize& dstSize, \
        uint8_t* maskRecord) {                                                                       \
        return HandleASBackgroundCore(degrees, MV_VP_SOURCE(shape, format, srcSize), rect, value,    \
                                      referenceSize, MV_VP_I420_OUT, maskRecord);                    \
    }
#define MV_VP_HANDLE(suffix) MV_VP_WITH_FORMAT(MV_VP_HANDLE_, suffix)
MV_VP_EFFECT_FORMATS(MV_VP_HANDLE)

#define MV_VP_DETECT_(suffix, shape, format)                                            \
    bool CVideoProcess::DetectFaces_##suffix(int degrees, MV_VP_SOURCE_PARAMS_##shape,  \
                                             const TvnSize& srcSize, FaceRecord* out) { \
        return DetectFacesCore(degrees, MV_VP_SOURCE(shape, format, srcSize), out);     \
    }
#define MV_VP_DETECT(suffix) MV_VP_WITH_FORMAT(MV_VP_DETECT_, suffix)
MV_VP_EFFECT_FORMATS(MV_VP_DETECT)

#define MV_VP_FILTER_(suffix, shape, format)                                                              \
    bool CVideoProcess::Filter_##suffix(const FaceRecord* face, int degrees, MV_VP_SOURCE_PARAMS_##shape, \
                                        const TvnSize& srcSize, MV_VP_DEST_PARAMS_I420,                   \
                                        const TvnSize& dstSize) {                                         \
        return FilterCore(face, degrees, MV_VP_SOURCE(shape, format, srcSize), MV_VP_I420_OUT);           \
    }
#define MV_VP_FILTER(suffix) MV_VP_WITH_FORMAT(MV_VP_FILTER_, suffix)
MV_VP_EFFECT_FORMATS(MV_VP_FILTER)

}  // namespace Corvane
