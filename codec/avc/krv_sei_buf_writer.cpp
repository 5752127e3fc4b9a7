/*
 * Builds SEI units and an SPS and splices them into a caller's Annex B frame. The three NAL-level
 * functions write header, payload and unit end into a given bitstream; krvCSEIBufWriter runs them
 * on its work buffer, lets Pack add start code and escapes in the output buffer, and copies the
 * result to the caller last, so a failure before that leaves the caller's bytes alone. The buffers
 * and the bitstream are shared by WriteSei and WriteSps, so calls on one object must not overlap.
 * Init has to succeed before either is used.
 */
#include "codec/avc/krv_sei_buf_writer.h"

#include <cstring>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace err = krv_syntax_error;

namespace {

constexpr int kTagWork = 249;  // allocation tags, for a debugger
constexpr int kTagOutput = 250;
constexpr uint32_t kTooLarge = 67;

// rbsp_trailing_bits and the end of the unit.
void end_unit(krvCEncBitstream* writer) {
    writer->PutOne();
    writer->FlushBits();
    writer->MarkNalEnd();
}

}  // namespace

// ---- the NAL-level writers

krv_result krvWriteVideoAssistInfoSeiNal(krvCNalHdrWriter* header, krvCEncBitstream* writer,
                                         krvCVideoAssistInfoSEIWriter* assist, const krvSeiFrameSource& source,
                                         const krvSeiFrameInfo& frame) {
    if (header == nullptr || assist == nullptr) return KRV_ERROR(err::null_value);
    header->Set(0, 6);
    if (const krv_result rc = header->Process(writer); rc != 0) return rc;
    for (int i = 0; i < 4; ++i) {
        assist->assist_value[i] = source.assistValue[i];
        assist->assist_extra[i] = frame.assistExtra[i];
    }
    assist->assist_word[0] = source.assistWord[0];
    assist->assist_word[1] = source.assistWord[1];
    if (const krv_result rc = assist->Process(writer); rc != 0) return rc;
    end_unit(writer);
    return 0;
}

krv_result krvWritePicRoiInfoSeiNal(krvCNalHdrWriter* header, krvCEncBitstream* writer,
                                    krvCPicRoiInfoSEIWriter* roi, const krvSeiFrameInfo& frame) {
    if (header == nullptr || roi == nullptr) return KRV_ERROR(err::null_value);
    if (frame.regionCount > krvCPicRoiInfoSEI::kMaxRegions) return KRV_ERROR(err::null_value);
    header->Set(0, 6);
    if (const krv_result rc = header->Process(writer); rc != 0) return rc;
    roi->SetRegions(frame.regions, frame.regionCount);
    roi->mask_info = frame.mask;
    if (const krv_result rc = roi->Process(writer); rc != 0) return rc;
    end_unit(writer);
    return 0;
}

krv_result krvWriteBitsInfoSeiNal(krvCEncBitstream* writer, krvCNalHdrWriter* header,
                                  krvCBitsInfoSEIWriter* bits_info, const krvSeiEncoderSettings& settings,
                                  int frame_type, krvSeiTiming* timing, int* written) {
    const bool key = frame_type == kSeiFrameIdr || frame_type == kSeiFrameRefresh;
    // Exactly 1,000 ms is not yet due, 1,001 is. A message that is not due returns before the null
    // tests and leaves *written alone, so the caller has to preset it to 0.
    if (!settings.bitsInfoOn || !(key || timing->now - timing->last > 1000)) return 0;
    if (header == nullptr || bits_info == nullptr) return KRV_ERROR(err::null_value);
    header->Set(0, 6);
    const krv_result rc = header->Process(writer);
    if (rc != 0) return rc;
    // Fields 5 and 7 are worked out below; 11 to 17 keep what SetPayloadWords stored beforehand.
    for (const int field : {1, 2, 3, 4, 6, 8, 9, 10})
        bits_info->field[field - 1] = settings.bitsInfoSource[field - 1];
    // From bit/s to kbit/s, fractions dropped: 2,500,900 gives 2,500. The field travels in 16
    // bits, which bounds it at 65,535.
    bits_info->field[4] = settings.targetBitrate / 1000;
    bits_info->field[6] = frame_type == kSeiFrameIdr ? 1 : 0;
    if (bits_info->Process(writer) == 0) {
        end_unit(writer);
        // The clock moves only for a completed unit, so a failed one does not hold back the next.
        timing->last = timing->now;
        *written = 1;
    }
    return rc;
}

// ---- the buffer writer

krvCSEIBufWriter::~krvCSEIBufWriter() {
    Release();
}

std::unique_ptr<krvCSEIBufWriter> krvCSEIBufWriter::Create() {
    auto writer = std::make_unique<krvCSEIBufWriter>();
    if (writer->Init() != 0) return nullptr;
    return writer;
}

krv_result krvCSEIBufWriter::Init() {
    Release();
    krv_result rc = 0;
    const auto fail = [this](krv_result code) {
        Release();
        // A missing object without a code of its own still has to end in a nonzero result, or Init
        // would report success.
        return code != 0 ? code : KRV_ERROR(err::no_object);
    };
    if (!(header_ = krvCNalHdrWriter::Create(&rc))) return fail(rc);
    if (!(bits_info_ = krvCBitsInfoSEIWriter::Create(&rc))) return fail(rc);
    if (!(roi_ = krvCPicRoiInfoSEIWriter::Create(&rc))) return fail(rc);
    if (!(assist_ = krvCVideoAssistInfoSEIWriter::Create(&rc))) return fail(rc);
    // The SPS writer is made from *header_, so the header has to exist first.
    if (!(sps_ = krvCSpsWriter::Create(*header_, &rc))) return fail(rc);
    work_ = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(kWorkBytes, 0, kTagWork));
    output_ = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(kOutputBytes, 0, kTagOutput));
    if (work_ == nullptr || output_ == nullptr) return fail(KRV_ERROR(err::no_memory));
    if (!(writer_ = krvCEncBitstream::Create(work_, kWorkBytes))) return fail(0);
    return 0;
}

krv_result krvCSEIBufWriter::Release() {
    // The bitstream writes into work_, so it goes before the buffer does. The pointers are nulled
    // below so that a later Release, such as the destructor's, does not free the same memory
    // twice.
    writer_.reset();
    ns_util::krv_aligned_free(work_);
    ns_util::krv_aligned_free(output_);
    work_ = output_ = nullptr;
    sps_.reset();
    assist_.reset();
    roi_.reset();
    bits_info_.reset();
    header_.reset();
    return 0;
}

// The written unit, start code and escapes added, into the output buffer: 0, or 67 when it
// would not fit there.
krv_result krvCSEIBufWriter::Pack(int32_t* packed) {
    const int32_t bytes = static_cast<int32_t>(writer_->GetBitPos() / 8);
    // Escapes can add a byte for every two: 2,048 zero bytes would grow to about 3,072, far past
    // kOutputBytes, so the packed size is computed before anything is written.
    if (bytes > 0 && krvPackedNalUnitSize(work_, bytes) > kOutputBytes) return KRV_ERROR(kTooLarge);
    return krvPackNalUnit(output_, work_, packed, bytes);
}

// The writer tests no end, and a mask may need far more than the work buffer: the message
// is sized first and refused when it would not fit.
krv_result krvCSEIBufWriter::WriteRoi(const krvCNalHdrWriter& header) {
    const krvSeiFrameInfo& frame = *frameInfo;
    roi_->SetRegions(frame.regions, frame.regionCount);
    roi_->mask_info = frame.mask;
    if (const krv_result rc = roi_->Size(); rc != 0) return rc;
    // Header byte, payloadType, payloadSize, payload, trailing byte, and the three bytes a
    // final word store may touch.
    const int64_t bytes = 1 + 1 + krv_sei_size_bits(static_cast<uint32_t>(roi_->payload_size)) / 8 +
                          int64_t{roi_->payload_size} + 1 + 3;
    // The largest payload that passes is 2,034 bytes, whose size takes 8 bytes: 1 + 1 + 8 + 2,034
    // + 1 + 3 = 2,048. Growth by escapes is left to Pack.
    if (bytes > kWorkBytes) return KRV_ERROR(kTooLarge);
    krvCNalHdrWriter copy = header;
    return krvWritePicRoiInfoSeiNal(&copy, writer_.get(), roi_.get(), frame);
}

krv_result krvCSEIBufWriter::WriteSei(int kind, uint8_t* buffer, int32_t* length) {
    if (kind < 0 || kind > 2) return 0;
    if (buffer == nullptr || length == nullptr || settings == nullptr || (kind != 1 && frameInfo == nullptr))
        return KRV_ERROR(err::null_value);
    writer_->Init(work_, kWorkBytes);
    // The NAL-level writers call Set on the header they get; the copy keeps header_ as it was.
    krvCNalHdrWriter copy = *header_;
    krv_result rc = 0;
    if (kind == 0) {
        rc = krvWriteVideoAssistInfoSeiNal(&copy, writer_.get(), assist_.get(), settings->frameSource, *frameInfo);
    } else if (kind == 1) {
        int written = 0;
        bits_info_->SetPayloadWords(bitsInfoPayload);
        rc = krvWriteBitsInfoSeiNal(writer_.get(), &copy, bits_info_.get(), *settings, frameType, &timing, &written);
        // Not due: work_ holds no unit, so there is nothing to pack.
        if (rc == 0 && !written) return 0;
    } else {
        rc = WriteRoi(*header_);
    }
    if (rc != 0) return rc;
    int32_t packed = 0;
    if (const krv_result pack = Pack(&packed); pack != 0) return pack;
    // The ranges overlap when the frame is longer than the unit, hence memmove. A 40-byte unit
    // before 1,000 bytes moves them to 40..1,039. Units go in front, so the kind written last
    // comes first in the frame.
    if (*length > 0) std::memmove(buffer + packed, buffer, static_cast<size_t>(*length));
    std::memcpy(buffer, output_, static_cast<size_t>(packed));
    *length += packed;
    return rc;
}

krv_result krvCSEIBufWriter::WriteSps(krvCSpsNal* record, uint8_t* destination, int32_t* position) {
    if (record == nullptr || destination == nullptr || position == nullptr || settings == nullptr)
        return KRV_ERROR(err::null_value);
    writer_->Init(work_, kWorkBytes);
    header_->Set(3, 7);
    if (const krv_result rc = header_->Process(writer_.get()); rc != 0) return rc;
    if (krvVuiParameters* vui = record->vui; vui != nullptr) {
        sps_->SetVui(vui);
        sps_->ClearVuiFlags();
        // The caller's record and its VUI are changed in place. With both settings off the flag
        // stays 0 and the SPS goes out without a VUI.
        record->vui_parameters_present_flag = 0;
        if (settings->writeSquarePixels) {
            vui->aspect_ratio_info_present_flag = 1;
            vui->aspect_ratio_idc = 1;
            record->vui_parameters_present_flag = 1;
        }
        if (settings->writeVideoSignalType) {
            vui->video_signal_type_present_flag = 1;
            vui->video_format = 5;
            vui->video_full_range_flag = settings->fullRange;
            vui->colour_description_present_flag = 0;
            record->vui_parameters_present_flag = 1;
        }
    }
    // Copied after the flags are settled, so that the written SPS has them.
    sps_->CopyFrom(*record);
    if (const krv_result rc = sps_->Process(writer_.get()); rc != 0) return rc;
    end_unit(writer_.get());
    int32_t packed = 0;
    if (const krv_result rc = Pack(&packed); rc != 0) return rc;
    // No capacity is passed in: the caller must leave room for up to kOutputBytes at *position.
    std::memcpy(destination + *position, output_, static_cast<size_t>(packed));
    *position += packed;
    return 0;
}

}  // namespace ns_avc
