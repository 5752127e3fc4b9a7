/*
 * Turns one input descriptor per call into at most one output picture, choosing between a software
 * core and a core lent by a process-wide hardware pool. The input is checked, split into units
 * stored back to back in rbsp_, and described by slot_list_, which both routes read. A software
 * picture then goes through post-processing chosen for it, while a hardware picture uses fixed
 * settings or stays on the GPU. hw_active_ records that the running sequence belongs to the
 * hardware, and idr_seen_ limits how often failures are reported. Init must succeed before
 * decoding; software failures end in Fail, which decides whether the core waits for a key picture.
 */
#include "codec/avc/krv_decoder.h"

#include <cstring>
#include <string>

#include "codec/util/krv_codec_parse_config.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_perf_monitor.h"
#include "codec/vpp/krv_vpp.h"

namespace ns_avc {

namespace ctl = krv_core_control;
using ns_util::krv_error_number;
using ns_util::krvMapErrorCode;

namespace {

// A flag carried on top of the plain error number, as is kNoDump. Code that compares error numbers
// masks both out first: 0x234 becomes 0x34, which is 52.
constexpr uint32_t kKeyPicture = 0x200;
constexpr uint32_t kNoDump = 0x400;
// Contains the kNoDump bit, since 0x4C0 is 0x400 plus 192, so Fail neither dumps nor reports it.
constexpr uint32_t kSoftwareRefused = 0x4C0;
constexpr int32_t kVideoFormatI444 = 1536;
constexpr int kTranscoderOwner = 49;
constexpr int kTagRbsp = 248;  // allocation tag, for a debugger

// The code with another error number, its location kept.
krv_result with_error(krv_result code, uint32_t error) {
    // A result is a negated word with the location in the upper 16 bits and the error in the lower
    // 16. With code -0x30012 and error 0x212, negation gives 0x30012, the upper half 0x30000 is
    // kept, and the result is -0x30212.
    return 0u - (((0u - code) & 0xFFFF0000u) | (error & 0xFFFFu));
}

// These kinds are the only ones allowed to transcode, and in Fail they wait for a key picture
// after every failure, whatever the lost unit was.
bool screen_content(int kind) {
    return kind == 4 || kind == 5;
}

// The lock of the process-wide pool, for one scope.
struct pool_guard {
    // Must stay declared before hold: members are initialised in declaration order, and hold locks
    // through this pointer.
    krvIHwDecPool* pool = krv_hw_dec_pool();
    std::lock_guard<std::recursive_mutex> hold{pool->Lock()};
};

}  // namespace

krvCDecoderWrapper::krvCDecoderWrapper(int kind) : kind_(kind) {}

krvCDecoderWrapper::~krvCDecoderWrapper() {
    Uninit();
    // Uninit leaves the registration alone so that it outlasts a second Init; only destruction
    // ends it. The pool holds this object's address until then.
    if (registered_) {
        pool_guard g;
        if (g.pool->IsReady()) g.pool->Unregister(this);
    }
}

std::unique_ptr<krvCDecoderWrapper> krvCDecoderWrapper::Create(int kind) {
    return std::make_unique<krvCDecoderWrapper>(kind);
}

// ---- life cycle

krv_result krvCDecoderWrapper::Init(const krvDecoderInitParam* param, int mode) {
    // The arguments are checked before anything is changed, so a refused Init leaves an earlier
    // successful one working.
    if (kind_ < 0 || kind_ > 5) return KRV_ERROR(71);
    if (mode < 0 || mode >= 4) return KRV_ERROR(104);
    if (mode == krv_decoder_mode::kTranscode && !screen_content(kind_)) return KRV_ERROR(104);
    mode_ = mode;
    Uninit();  // a second Init starts over
    const krv_result rc = InitSteps(param);
    // Any non-zero result undoes the partial set-up. One that krv_failed does not count as a
    // failure is turned into error 18, so the caller still sees an error.
    if (rc != 0) {
        Uninit();
        return krvMapErrorCode(ns_util::krv_failed(rc) ? rc : KRV_ERROR(18));
    }
    initialised_ = 1;
    return 0;
}

// Builds the parts in order of dependence: the cores take the thread manager, the configuration
// takes the test control, and the post-processor takes the allocator and the vpp object. It may
// stop halfway, and Init then cleans up. A null param is accepted here and means no callbacks.
krv_result krvCDecoderWrapper::InitSteps(const krvDecoderInitParam* param) {
    krv_result rc = 0;
    if (threads_.CreateThreadMgr(threads_.DefaultThreadNum(), &rc) == nullptr) return rc ? rc : KRV_ERROR(18);
    test_control_ = std::make_unique<krvCDecTestControl>(nullptr, kind_);
    config_ = std::make_unique<krvCDecodeConfig>(kind_, mode_, test_control_.get());
    allocator_ = ns_util::krvCAllocator::Create(param ? param->buffer_callback : nullptr);
    if (!allocator_) return KRV_ERROR(18);
    allocator_->SetMaxBufferNum(1);
    allocator_->SetBufferNumPerAlloc(1);
    err_help_ = std::make_unique<ns_util::krvCErrHelp>(param ? param->event_callback : nullptr);
    dump_ = std::make_unique<krvCDecDump>();

    const krvDecoderFactory& factory = krv_decoder_factory();
    if (mode_ == krv_decoder_mode::kTranscode) {
        core_ = factory.create_transcoder(kTranscoderOwner, &threads_, ns_util::g_krvCpuFlags, &rc);
        if (!core_ || ns_util::krv_failed(rc)) return ns_util::krv_failed(rc) ? rc : KRV_ERROR(18);
        if (const krv_result start = core_->Init(); ns_util::krv_failed(start)) return start;
    } else {
        // The mode sits above bit 3 and screen content in bit 0, so mode value m with kind 4 gives
        // 16 * m + 1.
        core_ = factory.create_core(mode_ << 4 | (screen_content(kind_) ? 1 : 0), &threads_, ns_util::g_krvCpuFlags);
        if (!core_) return KRV_ERROR(18);
    }
    // The core is given raw pointers to the error helper and to the statistics inside the test
    // control. Uninit therefore drops the core before either of them.
    if ((rc = core_->Control(ctl::kErrorHelper, err_help_.get(), nullptr)) != 0) return rc;
    if ((rc = core_->Control(ctl::kStatistics, &test_control_->frameStats, nullptr)) != 0) return rc;

    vpp_.reset(ns_util::krvCVppLoader::Create(&rc, param));
    if (!vpp_) return rc;
    vpp_->Init(param);  // its result does not matter: the next call tells
    if ((rc = vpp_->Object()->Control(0x70000001, &threads_, nullptr)) != 0) return rc;
    postprocess_ = factory.create_postprocess(allocator_.get(), vpp_->Object(), &rc);
    if (!postprocess_) return ns_util::krv_failed(rc) ? rc : KRV_ERROR(18);

    if (mode_ == krv_decoder_mode::kHardwarePool) {
        pool_guard g;
        g.pool->StartProbe();
        // Failing to register is not an Init failure. registered_ then stays false and the next
        // Init in this mode tries again; if it is already true, a second registration is avoided.
        if (g.pool->IsReady() && !registered_) registered_ = g.pool->Register(this) == 0;
    }
    lite_ = std::make_unique<krvCLiteParse>();
    if ((rc = lite_->Init()) != 0) return rc;
    // HardwarePath uses these settings in place of config_->postprocess, so the per-picture
    // choices of DecidePostprocess do not reach hardware pictures.
    hw_post_settings_ = {};
    hw_post_settings_.convertMode = 2;
    return 0;
}

krv_result krvCDecoderWrapper::Uninit() {
    threads_.Reset();
    core_.reset();
    postprocess_.reset();  // before the allocator it takes its buffers from
    allocator_.reset();
    vpp_.reset();
    ns_util::krv_aligned_free(rbsp_);
    rbsp_ = nullptr;
    // Must go to zero together with the pointer, or GrowRbsp would take the freed buffer to be
    // large enough.
    rbsp_capacity_ = 0;
    config_.reset();
    err_help_.reset();
    dump_.reset();
    test_control_.reset();
    lite_.reset();
    // slot_list_ holds raw pointers to the objects slots_ owns, so the two are cleared together.
    slots_.clear();
    slot_list_.clear();
    // Any non-zero value lets Fail dump and report, so the first failure after an Init is not
    // suppressed.
    idr_seen_ = -1;
    initialised_ = 0;
    return 0;
}

// ---- options and parameters

krv_result krvCDecoderWrapper::SetOption(int id, const void* value) {
    // A null value is refused even for ids that are otherwise ignored. Unknown ids return 0, so
    // success does not prove that an option exists.
    if (value == nullptr) return KRV_ERROR(64);
    if (!config_ || !core_) return KRV_ERROR(8);
    int32_t word = 0;
    switch (id) {
    case 7:
        return krvMapErrorCode(config_->SetOption(*static_cast<const krvDecodeOption*>(value)));
    case 8: {
        const int32_t active = *static_cast<const int32_t*>(value);
        {
            // The pool is told only if it is ready and set up, but ppFlag below is stored either
            // way. The inner scope lets go of the process-wide lock before that.
            pool_guard g;
            if (g.pool->IsReady() && g.pool->IsSetUp()) g.pool->MarkRecycle(this, active != 0);
        }
        config_->option.ppFlag = active;
        return 0;
    }
    case 9:
        // Copying the bytes lets the caller pass an address that is not aligned for an int.
        std::memcpy(&word, value, sizeof word);
        return krvMapErrorCode(core_->Control(ctl::kWaitForIdr, &word, nullptr));
    case 11:
        // The transcoder takes its geometry record itself; other cores take one int.
        if (mode_ == krv_decoder_mode::kTranscode)
            return krvMapErrorCode(core_->Control(ctl::kTranscoderSetting, const_cast<void*>(value), nullptr));
        std::memcpy(&word, value, sizeof word);
        return krvMapErrorCode(core_->Control(ctl::kTranscoderSetting, &word, nullptr));
    case 12:
        return core_->Control(ctl::kTranscoder7, const_cast<void*>(value), nullptr);
    case 13:
        return krvMapErrorCode(core_->Control(ctl::kTranscoder8, const_cast<void*>(value), nullptr));
    case 14:
        return core_->Control(ctl::kTranscoder10008, const_cast<void*>(value), nullptr);
    case 15: {
        const std::string text(static_cast<const char*>(value));  // taken and let go
        return 0;
    }
    case 19: {
        // Two 32-bit words, low part first. They are only stored here; HardwarePath puts them in
        // each request, so a change takes effect at the next Acquire.
        const auto* luid = static_cast<const uint32_t*>(value);
        adapter_luid_[0] = luid[0];
        adapter_luid_[1] = luid[1];
        return 0;
    }
    default:
        return 0;
    }
}

krv_result krvCDecoderWrapper::GetOption(int id, void* out) {
    if (out == nullptr) return KRV_ERROR(64);
    switch (id) {
    case 10:
        // Writes two ints, so out must have room for both. DecodeFrame zeroes them for each
        // picture and OutputPicture fills the first, so it reads 0 after a picture decoded by the
        // hardware.
        static_cast<int32_t*>(out)[0] = memory_kb_;
        static_cast<int32_t*>(out)[1] = memory_reserved_;
        return 0;
    case 16:
        if (!core_) return KRV_ERROR(8);
        return krvMapErrorCode(core_->Control(ctl::kMacroblockInfo, nullptr, out));
    case 18:
        ns_util::krv_perf_monitor_get_level(static_cast<int32_t*>(out), kind_);
        return 0;
    default:
        return 0;
    }
}

krv_result krvCDecoderWrapper::SetParam(int id, void* value, void** out) {
    // Without a core every id succeeds and does nothing, unlike SetOption, which answers error 8.
    if (!core_) return 0;
    // Dereferences value unchecked, so each case that calls it has to refuse null first.
    const auto int_value = [value] { return *static_cast<const int32_t*>(value); };
    switch (static_cast<uint32_t>(id)) {
    case 0x800003:
        if (value == nullptr) return KRV_ERROR(64);
        if (!config_) return KRV_ERROR(8);
        // Only the second byte is kept on this side; the core gets the whole record.
        config_->rbspSelector = static_cast<const uint8_t*>(value)[1];
        return core_->Control(ctl::kNalSelector, value, out);
    case 0x70000002:
        return core_->Control(ctl::kTranscoderOutput, value, out);
    case 0x70000004:
        if (value == nullptr) return KRV_ERROR(64);
        if (!config_ || !test_control_) return KRV_ERROR(8);
        // Test mode also lifts the output format check in DecodeFrame. The configuration and the
        // test control each keep a copy, and both must change together.
        config_->testMode = test_control_->enable = int_value();
        return 0;
    case 0x70000005:
        // value is a file name and *out the option record to fill. If either is missing the call
        // does nothing and still returns 0.
        if (value != nullptr && out != nullptr && *out != nullptr) {
            ns_util::krvCDecParseConfig parser;
            parser.ParseFile(static_cast<krvDecodeOption*>(*out), static_cast<const char*>(value));
        }
        return 0;
    case 0x70000008:
    case 0x7000000b:
    case 0x70000015:
        if (value == nullptr) return KRV_ERROR(64);
        if (!test_control_) return KRV_ERROR(8);
        if (id == 0x70000008) test_control_->postprocessOverride = static_cast<uint32_t>(int_value());
        if (id == 0x7000000b) test_control_->decodeOverride = static_cast<uint32_t>(int_value());
        if (id == 0x70000015) test_control_->instanceSwitch = int_value();
        return 0;
    case 0x7000000c:
        if (hw_core_ != nullptr) {
            // Waits before taking the lock, so that other decoders can use the pool while this
            // core finishes. Only then is the core given back.
            hw_core_->Wait();
            pool_guard g;
            g.pool->ReleaseInUse(this);
        }
        return 0;
    case 0x70000014:
        return 0;
    default:
        return core_->Control(static_cast<uint32_t>(id), value, out);
    }
}

// ---- decoding

krv_result krvCDecoderWrapper::Decode(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) {
    if (output == nullptr) return KRV_ERROR(65);
    return DecodeFrame(input, output);
}

// Checks the shape of the input before any of its data is read. An array with count 0 passes. A
// kind other than 0, 1 or 2 can also pass here and is then refused by SplitUnits with the same
// error 106.
krv_result krvCDecoderWrapper::CheckInput(const ns_util::krvDecodeInput* input) const {
    if (input->unitCount != 1 || input->descriptors == nullptr) return KRV_ERROR(106);
    const ns_util::krvBitstreamDesc& d = input->descriptors[0];
    if (d.kind == 1 && d.length2 != d.length) return KRV_ERROR(106);
    if (d.kind == 2 && (d.capacity <= 0 || d.count < 0 || d.count > d.capacity || d.entries == nullptr))
        return KRV_ERROR(106);
    // Single-unit mode takes only the array form, where the number of units is known without
    // searching for start codes.
    if (config_->option.singleNal == 1 && (d.kind != 2 || d.count > 1)) return KRV_ERROR(106);
    return 0;
}

krv_result krvCDecoderWrapper::DecodeFrame(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) {
    if (!initialised_) return KRV_ERROR(8);
    if (input == nullptr || input->descriptorCount != 1) return KRV_ERROR(1);
    if (output == nullptr) return KRV_ERROR(65);
    // Cleared before the checks that follow, so a refused picture does not show the figures of the
    // one before.
    memory_kb_ = memory_reserved_ = 0;
    test_control_->frameStats = {};
    // Failures from here to the format check return without Fail: the core has not been touched,
    // so it keeps its state and need not wait for a key picture.
    if (const krv_result rc = config_->Refresh(); rc != 0) return krvMapErrorCode(rc);
    if (const krv_result rc = CheckInput(input); rc != 0) return krvMapErrorCode(rc);
    // Collect mode writes geometry and no pixels, so the output format does not matter there.
    if (!config_->testMode && mode_ != krv_decoder_mode::kCollect && output->format != kVideoFormatI420)
        return krvMapErrorCode(KRV_ERROR(69));
    config_->outputFormat = output->format;

    const ns_util::krvBitstreamDesc& unit = input->descriptors[0];
    int count = 0;
    if (const krv_result rc = SplitUnits(unit, &count); rc != 0) return Fail(rc, input);
    const uint16_t path = config_->option.path;
    // The caller has switched to software in the middle of a hardware sequence, and the software
    // core lacks the earlier pictures. This picture is refused; Fail clears hw_active_, so the
    // next call can go on in software.
    if (path <= 1 && hw_active_) {
        int32_t one = 1;
        core_->Control(ctl::kWaitForIdr, &one, nullptr);
        return Fail(KRV_ERROR(kSoftwareRefused), input);
    }
    krvIHwDecPool* pool = krv_hw_dec_pool();
    bool pool_ready = false;
    {
        pool_guard g;
        if (err_help_) pool->ReportInitStats(err_help_.get());
        // Only a snapshot: the lock is released before the hardware path, which takes it again for
        // each pool call.
        pool_ready = pool->IsReady() != 0;
    }
    // Unit arrays (kind 2) do not enter the hardware path, even when it is selected.
    if ((path == 2 || path == 3) && pool_ready && (unit.kind == 0 || unit.kind == 1)) {
        hw_outcome outcome = kHwDeclined;
        const krv_result rc = HardwarePath(input, count, output, &outcome);
        {
            pool_guard g;
            pool->ReportSetupStats(err_help_.get());
        }
        // Once a hardware core has taken the picture, its result is final, good or bad. Only a
        // declined picture may go to the software core.
        if (outcome != kHwDeclined) {
            const uint32_t error = krv_error_number(rc);
            const uint32_t plain = error & ~(kKeyPicture | kNoDump);
            // These two numbers go back without location bits and unmapped, with the key flag
            // kept. Error 53 leaves HardwareFailure as 0x235, so the caller gets -565; a plain 52
            // gives -52.
            if (plain == 52 || plain == 53) return static_cast<krv_result>(-static_cast<int32_t>(error & ~kNoDump));
            return krvMapErrorCode(rc);
        }
        // Declined in the middle of a hardware sequence, so the software core has no references
        // for it. A declined new sequence has already cleared hw_active_ and goes on to software
        // with this same picture.
        if (hw_active_) return Fail(KRV_ERROR(kSoftwareRefused), input);
    }
    return DecodeSoftware(input, count, output);
}

krv_result krvCDecoderWrapper::GrowRbsp(int64_t bytes) {
    if (bytes > rbsp_capacity_) {
        // The old content is not carried over, so this may run only before the first unit of a
        // picture is written. The buffer never shrinks between pictures.
        ns_util::krv_aligned_free(rbsp_);
        rbsp_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(static_cast<size_t>(bytes), 0, kTagRbsp));
        // Capacity 0 after a failed allocation makes the next call try again.
        rbsp_capacity_ = rbsp_ ? bytes : 0;
        if (!rbsp_) return KRV_ERROR(17);
    }
    return 0;
}

// Prepares slot number index for one unit, adding a slot only when none is left from earlier
// pictures. index may be at most slots_.size(), which holds because callers count up from zero.
krv_result krvCDecoderWrapper::PointSlot(int index, uint8_t* rbsp, int32_t length) {
    if (static_cast<size_t>(index) >= slots_.size()) {
        slot_pair pair{std::make_unique<krvCNalHdrParser>(), std::make_unique<krvCDecBitstream>()};
        if (!pair.header || !pair.reader) {
            slots_.clear();
            slot_list_.clear();
            return KRV_ERROR(18);
        }
        slots_.push_back(std::move(pair));
        // The vector of pairs may move as it grows, but the objects are on the heap, so the
        // pointers stored here stay valid.
        slot_list_.push_back({slots_.back().header.get(), slots_.back().reader.get()});
    }
    // Set on every use, since a reused slot may still hold the state of an earlier picture.
    slots_[static_cast<size_t>(index)].header->mode = krvCNalHdrParser::kStrict;
    slots_[static_cast<size_t>(index)].reader->Init(rbsp, length);
    return 0;
}

krv_result krvCDecoderWrapper::SplitUnits(const ns_util::krvBitstreamDesc& unit, int* count) {
    *count = 0;
    krv_result rc;
    if (unit.kind == 0 || unit.kind == 1) {
        rc = SplitAnnexB(unit, count);
    } else if (unit.kind == 2) {
        rc = SplitNalArray(unit, count);
    } else {
        return KRV_ERROR(106);
    }
    if (rc != 0) return rc;
    if (config_->option.singleNal == 1 && *count > 1) return KRV_ERROR(106);
    return 0;
}

// One pass over the byte stream: each unit ends where the next start code begins, with its
// emulation-prevention bytes dropped.
krv_result krvCDecoderWrapper::SplitAnnexB(const ns_util::krvBitstreamDesc& unit, int* count) {
    // Empty input is not an error: it leaves count at 0, the hardware path declines it, and the
    // core is called with no units.
    if (unit.data == nullptr || unit.length <= 0) return 0;
    // Dropping bytes never makes a unit longer, so the input length is enough for all units, with
    // 8 bytes to spare. The sum is done in 64 bits so that a length near the 32-bit limit cannot
    // overflow.
    if (const krv_result rc = GrowRbsp(int64_t{unit.length} + 8); rc != 0) return rc;
    if (unit.sideRecord != nullptr) core_->Control(ctl::kSideRecord, unit.sideRecord, nullptr);
    const int mode = config_->decodeParams.rbspMode;
    int32_t in = 0;
    int32_t out = 0;
    while (in < unit.length) {
        int32_t length = 0;
        int32_t consumed = 0;
        // Input and output positions move separately. If two units give 10 and 20 bytes, they fill
        // bytes 0 to 9 and 10 to 29 of rbsp_, however many input bytes were consumed.
        const krv_result rc = krvExtractNalRbsp(unit.data + in, rbsp_ + out, &length, &consumed, unit.length - in, mode);
        if (rc != 0) return rc;
        in += consumed;
        // A stretch that yields no bytes gets no slot, though its input has been passed over.
        if (length == 0) continue;
        if (const krv_result slot = PointSlot(*count, rbsp_ + out, length); slot != 0) return slot;
        out += length;
        ++*count;
    }
    return 0;
}

krv_result krvCDecoderWrapper::SplitNalArray(const ns_util::krvBitstreamDesc& unit, int* count) {
    // The sum starts with the 8 spare bytes: entries of 100 and 50 bytes ask for 158. Negative
    // lengths add nothing.
    int64_t total = 8;
    for (int32_t i = 0; i < unit.count; ++i)
        total += std::max(unit.entries[i].length, 0);
    if (const krv_result rc = GrowRbsp(total); rc != 0) return rc;
    // Only the first entry's side record is passed on; those of later entries are not read.
    if (unit.count > 0 && unit.entries[0].sideRecord != nullptr)
        core_->Control(ctl::kSideRecord, unit.entries[0].sideRecord, nullptr);
    // Fail and HardwareFailure test this switch before they write dump files.
    dump_->enabled = 0;
    int32_t out = 0;
    for (int32_t i = 0; i < unit.count; ++i) {
        int32_t length = 0;
        const krv_result rc = krvEbspToRbsp(rbsp_ + out, unit.entries[i].data, &length, unit.entries[i].length,
                                            config_->decodeParams.rbspMode);
        if (rc != 0) return rc;
        // Unlike the byte stream, an entry that comes out empty still takes a slot, so slot i
        // belongs to entry i.
        if (const krv_result slot = PointSlot(*count, rbsp_ + out, length); slot != 0) return slot;
        out += length;
        ++*count;
    }
    return 0;
}

void krvCDecoderWrapper::LastNal(int* type, int* ref_idc) {
    // Type -1 and reference value 0 stand when there is no core to ask or it writes nothing.
    int32_t last[2] = {-1, 0};
    if (core_) core_->Control(ctl::kLastNal, last, nullptr);
    *type = last[0];
    *ref_idc = last[1];
}

krv_result krvCDecoderWrapper::DecodeSoftware(const ns_util::krvDecodeInput* input, int count,
                                              ns_util::krvPicture* output) {
    core_->SetDecodeParam(&config_->decodeParams);
    krvCYuvPicture* decoded = nullptr;
    if (const krv_result rc = core_->DecodeNals(slot_list_.data(), count, &decoded); ns_util::krv_failed(rc))
        return Fail(rc, input);
    int type = -1;
    int ref_idc = 0;
    LastNal(&type, &ref_idc);
    dump_->DumpInput(input, 0, type, ref_idc > 0, &idr_seen_);
    // Success without a picture is a normal result; output is left untouched.
    if (decoded == nullptr) {
        config_->decodeParams.perPicture = 0;
        return 0;
    }
    if (const krv_result rc = OutputPicture(*decoded, output); ns_util::krv_failed(rc)) return Fail(rc, input);
    // Comes after OutputPicture, because the pixels read there belong to the core.
    core_->ReleaseOutput();
    config_->decodeParams.perPicture = 0;
    ns_util::krv_emms();
    return 0;
}

krv_result krvCDecoderWrapper::OutputPicture(const krvCYuvPicture& decoded, ns_util::krvPicture* output) {
    // A picture with regions switches tools off further down, so the tools are reset before each
    // picture.
    config_->ResetPostprocessTools();
    core_->Control(ctl::kPictureMemory, &memory_kb_, nullptr);
    ns_util::krvPicture plain = {};
    krvFillPictureInfo(&plain, decoded);
    // Only the geometry is passed on, and output's planes and format are left as they were.
    if (mode_ == krv_decoder_mode::kCollect) {
        output->width = plain.width;
        output->height = plain.height;
        output->region_x = plain.region_x;
        output->region_y = plain.region_y;
        output->region_width = plain.region_width;
        output->region_height = plain.region_height;
        return 0;
    }
    // The size must match exactly, otherwise the side record is skipped without an error.
    if (output->side_info != nullptr && output->side_info_size == kKrvPictureExtSize) {
        auto* ext = static_cast<krvPictureExt*>(output->side_info);
        krvStreamDescription stream = {};
        core_->Control(ctl::kPictureExt, &stream, nullptr);
        ext->sarWidth = stream.sarWidth;
        ext->sarHeight = stream.sarHeight;
        ext->darWidth = stream.darWidth;
        ext->darHeight = stream.darHeight;
        ext->videoRange = stream.videoRange;
        ext->assistValue1 = stream.assistValue[0];
        ext->assistValue2 = stream.assistValue[1];
        std::memcpy(ext->assistExtra, stream.assistExtra, sizeof ext->assistExtra);
        ext->roiInfo = stream.roi;
        // A picture with regions has all its tools disabled here. This must come before
        // DecidePostprocess, where each apply flag also requires enabled.
        ext->roiPresent = stream.roiCount > 0;
        if (ext->roiPresent)
            for (krvPostprocessTool& tool : config_->postprocess.tools)
                tool.enabled = 0;
    }
    krvPictureSummary info = {};
    core_->Control(ctl::kFrameInfo, &info, nullptr);
    DecidePostprocess(plain, info);
    // The post-processor is shared with the hardware path, which points settings at another block,
    // so the pointer is set again for each picture.
    postprocess_->settings = &config_->postprocess;
    postprocess_->frame = {info.kind, static_cast<uint8_t>(info.averageQp), info.mbTypes, info.mbQps};
    postprocess_->stats = &test_control_->frameStats;
    return postprocess_->Process(output, &plain);
}

// Which tools apply to this picture, by its size, its type, its QP and the sender's assist
// words.
void krvCDecoderWrapper::DecidePostprocess(const ns_util::krvPicture& picture, const krvPictureSummary& info) {
    krvPostprocessBlock& pp = config_->postprocess;
    const int w = picture.region_width;
    const int h = picture.region_height;
    const int qp = info.averageQp;
    // Larger pictures need a higher QP before deblocking starts. Both sides must reach the limit:
    // 640x360 gives 28, 480x270 gives 26.
    const int threshold = w >= 640 && h >= 360 ? 28 : w >= 320 && h >= 180 ? 26 : 24;
    krvPostprocessTool& deblock = pp.tools[kPostDeblock];
    // Nothing above 640x360 is deblocked, and up to 320 wide or 180 high the QP does not matter.
    // In between it decides: with QP 27, 480x270 is deblocked (27 > 26) but 640x360 is not (27 <
    // 28).
    deblock.apply = deblock.enabled && w <= 640 && h <= 360 && (w <= 320 || h <= 180 || qp > threshold);
    deblock.strength = qp;
    krvPostprocessTool& dering = pp.tools[kDeringing];
    dering.apply = dering.enabled && info.kind != 2 && info.kind != 3 && w <= 1280 && h <= 720;
    // The words are joined, so a bit set in either one turns its tool off.
    const uint32_t words = static_cast<uint32_t>(info.assistValue[0] | info.assistValue[1]);
    krvPostprocessTool& contrast = pp.tools[kContrastEnhance];
    contrast.apply = contrast.enabled && !(words & krvCVideoAssistInfoSEI::kNoContrastEnhance);
    krvPostprocessTool& sharpen = pp.tools[kSharpen];
    // Sharpening applies to exactly 640x480 or to an area of at least 1280 * 720 = 921600. Since
    // the area counts and not the sides, 720x1280 qualifies too.
    sharpen.apply = sharpen.enabled && !(words & krvCVideoAssistInfoSEI::kNoSharpen) &&
                    ((w == 640 && h == 480) || int64_t{w} * h >= 921'600);
    pp.chromaHq = config_->outputFormat == kVideoFormatI444 &&
                  (config_->testMode || (config_->processors >= 4 && config_->ClockGhz() > 2.3f));
}

// ---- failures

krv_result krvCDecoderWrapper::Fail(krv_result code, const ns_util::krvDecodeInput* input) {
    // Ends a failed software attempt or a refused picture. It clears the core's picture state,
    // dumps and reports if allowed, works out whether a key picture is needed, and returns the
    // mapped code with its location kept.
    core_->ResetPicture();
    uint32_t error = krv_error_number(code);
    // Decided before DumpInput, which gets a pointer to idr_seen_ and may change it.
    const bool with_dump = idr_seen_ != 0 && !(error & kNoDump);
    int type = -1;
    int ref_idc = 0;
    LastNal(&type, &ref_idc);
    dump_->DumpInput(input, with_dump, type, ref_idc > 0, &idr_seen_);
    if (with_dump) {
        if (dump_->enabled) {
            krvCYuvPicture* entry = nullptr;
            ns_util::krvPicture reference = {};
            // Type 5 is an IDR slice in H.264 and predicts from no earlier picture, so no
            // reference is fetched for it.
            if (mode_ != krv_decoder_mode::kCollect && type != 5 &&
                core_->Control(ctl::kReferencePicture, nullptr, &entry) == 0 && entry != nullptr) {
                krvFillPictureInfo(&reference, *entry);
                dump_->refPicture = {{reference.plane[0], reference.plane[1], reference.plane[2]},
                                     reference.width,
                                     reference.height,
                                     {reference.stride[0], reference.stride[1]}};
            }
            dump_->WriteFiles();
        }
        // Silences the dump and report of further failures until idr_seen_ becomes non-zero again,
        // so one broken stretch does not fill the log.
        idr_seen_ = 0;
        krvPictureSummary info = {};
        core_->Control(ctl::kFrameInfo, &info, nullptr);
        const uint32_t plain = error & ~(kKeyPicture | kNoDump);
        // For source 3, errors 128 to 255 are not reported, though the dump above has already been
        // written.
        const bool quiet = config_->source == 3 && plain >= 128 && plain <= 255;
        if (!quiet && err_help_) {
            // Reports the code as it came in, before the key flag is worked out. The size is
            // packed with the first number in the low half: 0x02D00500 prints as 1280x720.
            err_help_->Report(0, mode_ == krv_decoder_mode::kCollect ? "[C]=%d,%d,%d,%dx%d" : "[D]=%d,%d,%d,%dx%d",
                              static_cast<int32_t>(code), type, ref_idc, static_cast<int>(info.size & 0xFFFF),
                              static_cast<int>(info.size >> 16));
        }
    }
    // Losing a reference picture damages the ones after it, so the flag follows ref_idc: error
    // 0x12 becomes 0x212 when it is above 0 and stays 0x12 when it is 0.
    if (!screen_content(kind_)) error = ref_idc > 0 ? error | kKeyPicture : error & ~kKeyPicture;
    // Leaving the hardware always needs a key picture, even if the failed unit was no reference,
    // because the software core did not decode what came before.
    if (hw_active_) {
        hw_active_ = 0;
        error |= kKeyPicture;
    }
    if (screen_content(kind_) || (error & kKeyPicture)) {
        int32_t one = 1;
        core_->Control(ctl::kWaitForIdr, &one, nullptr);
    }
    return krvMapErrorCode(with_error(code, error));
}

// ---- the hardware path

krv_result krvCDecoderWrapper::HardwarePath(const ns_util::krvDecodeInput* input, int count,
                                            ns_util::krvPicture* output, hw_outcome* outcome) {
    *outcome = kHwDeclined;
    // Returns 0 with the outcome still declined, so callers must look at outcome and not at the
    // result alone.
    if (count == 0) return 0;
    krvIHwDecPool* pool = krv_hw_dec_pool();
    krvHwDecRequest request = {};
    krv_result rc = lite_->Parse(slot_list_.data(), count, &request);
    const bool new_sequence = rc == 0 && request.newSequence;
    krvIHwDecodeCore* core = nullptr;
    int status = 0;
    // The hardware can only be entered where a sequence starts. Any other picture outside a
    // hardware sequence skips this block and is declined with result 0.
    if (rc == 0 && (new_sequence || hw_active_)) {
        request.flags = static_cast<uint32_t>(config_->option.hwFlags);
        if (request.roiData != nullptr &&
            ((request.roiData->value[2] != 0 && request.roiData->value[3] != 0) || request.roiData->kind == 1))
            request.flags |= 1;  // the mask is applied on the CPU
        request.adapterLuidLow = adapter_luid_[0];
        request.adapterLuidHigh = static_cast<int32_t>(adapter_luid_[1]);
        {
            // Held only while the core is borrowed; the decoding itself runs without the pool
            // lock.
            pool_guard g;
            rc = pool->Acquire(this, &request, &core);
        }
        // A different core in mid-sequence does not hold this sequence's earlier pictures. It is
        // given back, and the declined outcome makes DecodeFrame refuse the picture.
        if (core != nullptr && !new_sequence && core != hw_core_) {
            pool_guard g;
            pool->ReleaseInUse(this);
            core = nullptr;
        }
        if (core != nullptr) {
            // Stays null until the set-up below has succeeded, so a failed one leaves no old core
            // behind for SetParam to wait on.
            hw_core_ = nullptr;
            if (new_sequence) rc = core->SetSequence(&request);
            if (rc == 0) rc = core->UpdatePictureExt(&request);
            if (rc == 0) rc = core->SetDecodeControl(&config_->decodeParams);
            // The dividing line: failures before it leave the picture declined, and later ones
            // belong to the hardware and are returned to the caller.
            if (rc == 0) {
                *outcome = kHwCoreUsed;
                hw_core_ = core;
                if (new_sequence) hw_active_ = 1;
                const bool copy_back = request.flags & 1;
                core->SetCopyBack(copy_back);
                core->SetErrorHelper(err_help_.get());
                ns_util::krvPicture* picture = nullptr;
                rc = core->Decode(input, slot_list_.data(), count, &picture, &status);
                // A good result without a picture skips the output but still counts as done.
                if (rc == 0 && picture != nullptr) {
                    const auto* ext = picture->side_info_size == kKrvPictureExtSize
                                          ? static_cast<const krvPictureExt*>(picture->side_info)
                                          : nullptr;
                    if ((!copy_back && ext && ext->hwSurface) || picture->plane[0] == nullptr) {
                        // The pixels stay on the GPU: the output gets the geometry only.
                        rc = postprocess_->AllocOutputBuffer(output, picture->width, picture->height);
                        output->format = picture->format;
                        output->width = picture->width;
                        output->height = picture->height;
                        output->region_x = picture->region_x;
                        output->region_y = picture->region_y;
                        output->region_width = picture->region_width;
                        output->region_height = picture->region_height;
                    } else {
                        postprocess_->settings = &hw_post_settings_;
                        rc = postprocess_->Process(output, picture);
                    }
                    if (rc == 0 && ext && output->side_info && output->side_info_size == kKrvPictureExtSize)
                        std::memcpy(output->side_info, ext, sizeof(krvPictureExt));
                }
                if (rc == 0) {
                    core->EndPicture();
                    *outcome = kHwDone;
                    // With copy-back the pixels are already in the output, so the core can return
                    // at once. Otherwise the picture may still be on its surface, and it stays
                    // lent until SetParam 0x7000000c or a later failure releases it.
                    if (copy_back) {
                        pool_guard g;
                        pool->ReleaseInUse(this);
                    }
                    return 0;
                }
            }
        }
    }
    return HardwareFailure(rc, input, request, core, new_sequence, status, outcome);
}

// Where a hardware attempt ends unless it decoded the picture: a sequence that could not be
// opened leaves the hardware; a lent core that failed (other than by a busy GPU, error 52)
// is reported and sends the software core to wait for a key picture; the core goes back.
krv_result krvCDecoderWrapper::HardwareFailure(krv_result rc, const ns_util::krvDecodeInput* input,
                                               const krvHwDecRequest& request, krvIHwDecodeCore* core,
                                               bool new_sequence, int status, hw_outcome* outcome) {
    if (new_sequence && *outcome == kHwDeclined) hw_active_ = 0;
    const uint32_t error = krv_error_number(rc) & ~(kKeyPicture | kNoDump);
    // Error 52 skips the report and the wait for a key picture, so the hardware sequence can go on
    // with the next picture.
    const bool fallback = *outcome == kHwDeclined || error == 52;
    if (core != nullptr && !fallback) {
        int32_t last[2] = {-1, 0};
        core->Control(ctl::kLastNal, nullptr, last);
        if ((new_sequence || error == 50 || error == 54) && dump_->enabled) {
            // DumpInput gets a copy, so a hardware dump does not change when Fail next reports.
            int32_t untouched = idr_seen_;
            dump_->DumpInput(input, 1, last[0], last[1] > 0, &untouched);
            dump_->refPicture = {};
            dump_->WriteFiles();
        }
        if (err_help_)
            err_help_->Report(0, "[hwD]=%d,%d,%d,%d,%dx%d", static_cast<int32_t>(rc), status, last[0], last[1],
                              request.width, request.height);
        // Done after the report, so the log shows the code without the added flag.
        rc = with_error(rc, krv_error_number(rc) | kKeyPicture);
        int32_t one = 1;
        core_->Control(ctl::kWaitForIdr, &one, nullptr);
    }
    if (err_help_ && (error == 54 || (core == nullptr && error == 256)))
        err_help_->Report(0, "[hwD]=%d,%d, ", static_cast<int32_t>(rc), request.newSequence);
    // Runs for error 52 as well: a core still held here always has its picture ended before it
    // goes back to the pool.
    if (core != nullptr) {
        core->EndPicture();
        pool_guard g;
        g.pool->ReleaseInUse(this);
    }
    return rc;
}

}  // namespace ns_avc

int krvCreateDecoder(ns_avc::krvIDecoder** out, int kind) {
    // Only the pointer is checked. A kind outside 0 to 5 still yields an object, and its Init then
    // answers with error 71.
    if (out == nullptr) return static_cast<int>(KRV_ERROR(65));
    *out = ns_avc::krvCDecoderWrapper::Create(kind).release();  // released through krvDestroyInterface
    return 0;
}
