/*
 * Runs hardware H.264 encoders through the platform's transform interface and shares them among
 * encoder configurations. The manager finds the encoders, makes one core per vendor, opens the
 * cores in a worker job and lends them out layer by layer. Each picture takes SetFrame,
 * EncodeGuarded and EndFrame in that order: SetFrame notes changes as flags, Encode converts the
 * source and lets the core's own worker drive the transform, and EndFrame drops the output. A core
 * whose worker does not return in time is abandoned, and the manager leaks it instead of
 * destroying it.
 */
#include "codec/avc/krv_hw_encoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <string>

#include "codec/util/krv_cpu.h"
#include "os/sysinfo.h"

namespace ns_avc {

namespace {

using ns_util::krv_error_number;
using ns_util::krv_failed;
using ns_util::krv_get_time_us;
using os::hwcodec::encoder_message;
using os::hwcodec::encoder_setting;
using os::hwcodec::transfer_status;
namespace flag = krv_hw_enc_flag;

// Times here are in microseconds. The pixel limit below equals 4096 × 2048, so 3840 × 2160
// (8,294,400) still fits.
constexpr uint64_t kSecond = 1000000;
constexpr int64_t kMaxPixels = 8388608;

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
}

bool is_intel(const std::string& name) {
    return contains_any(name, {"Intel", "intel", "INTEL"});
}

bool is_nvidia(const std::string& name) {
    return contains_any(name, {"Nvidia", "nvidia", "NVIDIA"});
}

// The decimal number at the start of `text` (0 when there is none or it overflows).
int leading_number(std::string_view text) {
    int value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) return 0;
    return value;
}

// Macroblock rows per slice for `count` slices of a picture `height` rows high.
uint64_t slice_rows(int height, int count) {
    // Rounds up, so that the rows suffice for the whole picture: 1080 rows in 4 slices gives (270
    // + 15) / 16 = 17 macroblock rows each, and 720 in 2 gives 23. The count must not be 0; both
    // callers see to that.
    return static_cast<uint64_t>((height / count + 15) / 16);
}

}  // namespace

// ---- discovery

int IsMediaFoundationUsable(os::hwcodec::encoder_platform* platform) {
    return platform->start() ? 1 : 0;
}

void ShutdownMediaFoundation(os::hwcodec::encoder_platform* platform) {
    if (platform->started()) platform->stop();
}

int krvHwEncVendorOfName(const std::string& name) {
    if (is_intel(name)) return kHwEncVendorIntel;
    if (is_nvidia(name)) return kHwEncVendorNvidia;
    return 0;
}

// Both numbers stay 0 when the query fails or no controller matches. The walk ends at the first
// controller without a driver version, and when several match, the last one's numbers remain.
void QueryVideoController(os::hwcodec::encoder_platform* platform, const char* vendor, krvVideoControllerInfo* info) {
    info->driverMajor = 0;
    info->driverLast = 0;
    std::vector<os::hwcodec::video_controller> controllers;
    if (!platform->video_controllers(&controllers)) return;
    const std::string wanted(vendor);
    for (const auto& c : controllers) {
        if (!c.driver_version) break;
        const bool match = (wanted.find("AMD") != std::string::npos &&
                            contains_any(c.name, {"Radeon", "RADEON", "radeon"})) ||
                           (wanted.find("Intel") != std::string::npos && is_intel(c.name)) ||
                           (wanted.find("Nvidia") != std::string::npos && is_nvidia(c.name));
        if (!match) continue;
        const std::string& version = *c.driver_version;
        // Only the first and last parts of the version are kept: "27.21.14.5167" gives 27 and
        // 5167.
        info->driverMajor = leading_number(version);
        const size_t dot = version.rfind('.');
        info->driverLast = dot == std::string::npos ? 0 : leading_number(std::string_view(version).substr(dot + 1));
    }
}

krv_result EnumerateEncoders(os::hwcodec::encoder_platform* platform, std::vector<int>* vendors) {
    std::vector<std::optional<std::string>> names;
    if (!platform->list_encoders(&names)) return KRV_ERROR(50);
    bool intel = false;
    bool nvidia = false;
    for (const auto& name : names) {
        // One encoder without a name fails the whole listing, and *vendors is then left as it was.
        if (!name) return KRV_ERROR(50);
        if (is_intel(*name)) intel = true;
        if (is_nvidia(*name)) {
            // Later NVIDIA drivers are refused for hardware encoding.
            krvVideoControllerInfo info;
            QueryVideoController(platform, "Nvidia", &info);
            // 27.x.x.5167 is the last version accepted; 27.x.x.5168 and every major number from 28
            // up are refused. A failed driver query leaves 0 and 0, which passes.
            if (info.driverMajor < 27 || (info.driverMajor == 27 && info.driverLast <= 5167)) nvidia = true;
        }
    }
    // However many encoders a vendor lists, it appears once here, and Intel comes before NVIDIA.
    // The manager makes its cores in this order, and AcquireEncoder tries them in the same order.
    vendors->clear();
    if (intel) vendors->push_back(kHwEncVendorIntel);
    if (nvidia) vendors->push_back(kHwEncVendorNvidia);
    return 0;
}

// ---- the shared core

krvCHwEncoderCore::~krvCHwEncoderCore() = default;

krv_result krvCHwEncoderCore::Init(const krvDecoderInitParam* init) {
    Uninit();
    errHelp = std::make_unique<ns_util::krvCErrHelp>(init ? init->event_callback : nullptr);
    return 0;
}

void krvCHwEncoderCore::Uninit() {
    errHelp.reset();
}

krv_result krvCHwEncoderCore::SetFrame(krvIHwEncConfig* c, int m, int type) {
    config = c;
    mode = m;
    frameType = static_cast<uint8_t>(type);
    return 0;
}

krv_result krvCHwEncoderCore::EndFrame(int*) {
    return 0;
}

krv_result krvCHwEncoderCore::Encode(const ns_util::krvPicture*, krvHwEncOutput*) {
    return 0;
}

// Wraps Encode with exception handling and the wait for a key frame. The caller must look at
// output->produced as well as the result: 0 with produced 0 means the picture was encoded but must
// not be sent.
krv_result krvCHwEncoderCore::EncodeGuarded(const ns_util::krvPicture* source, krvHwEncOutput* output) {
    if (!initialised) return KRV_ERROR(10);
    // Read before Encode, because a successful Encode overwrites frameType with the type found in
    // the bitstream. Afterwards the same field tells what the encoder really made.
    const bool idrRequested = frameType == 2;
    output->produced = 1;
    krv_result rc;
    try {
        rc = Encode(source, output);
    } catch (...) {
        rc = KRV_ERROR(50);
        if (errHelp) errHelp->Report(0, "[hwE]=%d,crash", static_cast<int32_t>(rc));
        return rc;
    }
    // A failed picture leaves `restart` set, so the next one still begins a new stream.
    if (rc != 0) return rc;
    const bool idr = frameType == 2;
    // The wait begins when a new stream was due, or when a key frame was asked for and the encoder
    // returned something else. If the restarted stream did open with an IDR picture, waitingKey
    // becomes 0 at once.
    if (restart || (idrRequested && !idr)) {
        restart = 0;
        keyWaitFrames = 0;
        waitingKey = !idr;
    }
    if (!waitingKey) return 0;
    if (idr) {
        waitingKey = 0;
        keyWaitFrames = 0;
        return 0;
    }
    // Pictures that depend on what the receiver lost are of no use to it: drop them.
    output->produced = 0;
    // Five pictures without an IDR are dropped with result 0. The sixth ends the wait and returns
    // error 50, so an encoder that ignores key frame requests does not starve the receiver
    // silently.
    if (keyWaitFrames < 5) {
        ++keyWaitFrames;
        return 0;
    }
    waitingKey = 0;
    keyWaitFrames = 0;
    return KRV_ERROR(50);
}

// ---- the transform's events

void krvHmftEncoderCallbacks::Invoke(os::hwcodec::encoder_event e) {
    // Counters rather than flags, because several requests can arrive before ProcessFrame looks;
    // it takes one off for each transfer. The count is raised before the event is set, so a woken
    // thread finds it.
    if (e == os::hwcodec::encoder_event::need_input)
        needInput.fetch_add(1);
    else
        haveOutput.fetch_add(1);
    event.set();
}

// ---- the core over the platform's transform

krvCWinHwEncoderCore::krvCWinHwEncoderCore(int vendor, os::hwcodec::encoder_platform* platform, krvHwEncClock clock,
                                           int worker_wait_ms)
    : krvCHwEncoderCore(vendor),
      platform_(platform),
      clock_(clock ? std::move(clock) : krvHwEncClock(&ns_util::krv_get_time_us)),
      worker_wait_ms_(worker_wait_ms) {}

krvCWinHwEncoderCore::~krvCWinHwEncoderCore() {
    // The worker first: a job still inside the transform finishes before the transform goes.
    worker_.reset();
    // Shut down before mf_ goes: the event handler given to the transform holds a bare pointer to
    // the callbacks object that mf_ owns.
    if (mf_ && mf_->transform) mf_->transform->shutdown();
    mf_.reset();
}

krv_result krvCWinHwEncoderCore::Init(const krvDecoderInitParam* init) {
    Uninit();
    Uninit();
    errHelp = std::make_unique<ns_util::krvCErrHelp>(init ? init->event_callback : nullptr);
    inputPicture_ = {};
    worker_ = std::make_unique<ns_util::krvCThreadMgrWrapper>();
    krv_result error = 0;
    // The core's own worker threads, apart from the manager's worker: each picture runs there, so
    // that Encode can stop waiting for a transform that hangs.
    if (worker_->CreateThreadMgr(2, &error) == nullptr) {
        Uninit();
        return error;
    }
    // Set only once the worker exists; SetFrame and EncodeGuarded refuse to work before that.
    initialised = 1;
    return 0;
}

// Leaves the transform open: closing it is the business of Stop or the destructor. Clearing
// configured_ makes the next SetFrame apply the whole configuration again.
void krvCWinHwEncoderCore::Uninit() {
    errHelp.reset();
    // A given-up worker may still run its job: it goes with the core.
    if (!abandoned_) worker_.reset();
    inputPicture_ = {};
    initialised = 0;
    opened = 0;
    configured_ = 0;
}

// Opens the transform and tries it out on blank pictures. The verdict is in `usable`, not in the
// result: after error 52 the core still counts as usable, and the manager's start job does not
// look at what Start returns.
krv_result krvCWinHwEncoderCore::Start() {
    krv_result rc = 0;
    try {
        mf_ = std::make_unique<krvHwMftState>();
        mf_->width = 1920;
        mf_->height = 1080;
        mf_->temporalLayers = 1;
        mf_->sliceCount = 4;
        mf_->flags = 0;
        mf_->rateUpdatePoint = 1;
        if ((rc = OpenTransform()) != 0 || (rc = SetMediaTypes()) != 0) {
            usable = 0;
            return rc;
        }
        // Drive the encoder once at each of the two usual sizes, so that a transform that
        // cannot encode is found before a session relies on it.
        rc = ProcessFrame();
        // Error 52 from ProcessFrame means that its setup calls took over 2 seconds before the
        // picture was even offered. That is accepted here, as opening an encoder may be slow the
        // first time.
        if (rc == 0 || krv_error_number(rc) == 52) {
            mf_->width = 1280;
            mf_->height = 720;
            mf_->sliceCount = 2;
            // These flags make ProcessFrame end the 1920 × 1080 stream and begin one at the new
            // size. The input buffer stays as allocated, since 1280 × 720 needs less of it.
            mf_->flags |= flag::kSize | flag::kSlices;
            rc = ProcessFrame();
        }
        mf_->outputBuffer.clear();
        opened = 1;
        usable = (rc == 0 || krv_error_number(rc) == 52) ? 1 : 0;
    } catch (...) {
        rc = KRV_ERROR(50);
        usable = 0;
    }
    return rc;
}

krv_result krvCWinHwEncoderCore::OpenTransform() {
    std::vector<std::optional<std::string>> names;
    if (!platform_->list_encoders(&names)) return KRV_ERROR(50);
    if (names.empty()) return KRV_ERROR(256);
    int chosen = -1;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!names[i]) return KRV_ERROR(50);
        // No break, so when a vendor has several encoders listed, the last one is opened.
        if (krvHwEncVendorOfName(*names[i]) == vendor) chosen = static_cast<int>(i);
    }
    if (chosen < 0) return KRV_ERROR(256);
    auto& m = *mf_;
    m.transform = platform_->open_encoder(chosen);
    if (!m.transform) return KRV_ERROR(50);
    m.transform->friendly_name();
    if (!m.transform->set_low_latency()) return KRV_ERROR(50);
    m.callbacks = std::make_unique<krvHmftEncoderCallbacks>();
    if (!m.callbacks->event.valid()) return KRV_ERROR(49);
    // The handler captures this bare pointer, so the callbacks object must live as long as the
    // transform can raise events. Both sit in mf_.
    krvHmftEncoderCallbacks* callbacks = m.callbacks.get();
    if (!m.transform->begin_events([callbacks](os::hwcodec::encoder_event e) { callbacks->Invoke(e); }))
        return KRV_ERROR(50);
    return 0;
}

// Slices of whole macroblock rows, as many as sliceCount asks, when the encoder takes that
// mode.
krv_result krvCWinHwEncoderCore::ApplySliceSize() {
    auto& m = *mf_;
    // The mode is set and then read back, because an encoder may refuse it or keep another. In
    // that case the function succeeds without setting a slice size, and the encoder slices as it
    // likes.
    const bool set = m.transform->set_value(encoder_setting::slice_control_mode, 2);
    uint64_t value = 0;
    if (!m.transform->get_value(encoder_setting::slice_control_mode, &value) || !set || value != 2) return 0;
    if (m.sliceCount == 0) m.sliceCount = 1;
    if (!m.transform->set_value(encoder_setting::slice_control_size, slice_rows(m.height, m.sliceCount)))
        return KRV_ERROR(50);
    return 0;
}

krv_result krvCWinHwEncoderCore::SetMediaTypes() {
    auto& m = *mf_;
    auto* t = m.transform.get();
    if (!t->set_value(encoder_setting::temporal_layer_count, static_cast<uint64_t>(m.temporalLayers)) ||
        !t->set_value(encoder_setting::quality_vs_speed, 100))
        return KRV_ERROR(50);
    if (vendor == kHwEncVendorIntel || vendor == kHwEncVendorNvidia) {
        // The results are ignored on purpose of these two calls only: an encoder without QP limits
        // still works, whereas the other settings here are required.
        t->set_value(encoder_setting::min_qp, 12);
        t->set_value(encoder_setting::max_qp, 36);
    }
    // Key frames only when asked for: the receiver asks when it needs one.
    if (!t->set_value(encoder_setting::gop_size, 0xFFFFFFFFu)) return KRV_ERROR(50);
    krv_result rc = ApplySliceSize();
    if (rc != 0) return rc;
    // One 4:2:0 picture: 1920 × 1080 × 3 / 2 = 3,110,400 bytes. The zeros also serve as the
    // picture for the first trial in Start.
    m.inputBuffer.assign(static_cast<size_t>(m.width) * m.height * 3 / 2, 0);
    m.profile = 100;
    m.outputType = {};
    m.outputType.h264 = true;
    m.outputType.profile = m.profile;
    m.outputType.compressed = true;
    m.outputType.width = m.width;
    m.outputType.height = m.height;
    // The output type goes before the input type, the order in which H.264 encoder transforms
    // expect them. Every place that sets both keeps to it.
    if (!t->set_output_type(m.outputType)) return KRV_ERROR(50);
    m.inputType = {};
    m.inputType.width = m.width;
    m.inputType.height = m.height;
    if (!t->set_input_type(m.inputType)) return KRV_ERROR(50);
    if (!t->message(encoder_message::flush) || !t->message(encoder_message::start_of_stream)) return KRV_ERROR(50);
    return 0;
}

// Ends the stream, shuts the transform down and only then frees the state that its event handler
// uses. Does nothing once the platform is stopped, so it has to run before the platform's
// shutdown.
void krvCWinHwEncoderCore::Stop() {
    if (!mf_ || !platform_->started()) return;
    // A worker that never came back may still be inside the transform.
    if (abandoned_) return;
    auto* t = mf_->transform.get();
    if (t) {
        t->message(encoder_message::end_of_stream);
        t->message(encoder_message::end_streaming);
        t->shutdown();
    }
    mf_.reset();
    opened = 0;
}

// Prepares one picture: compares the configuration with what the transform was last given and
// notes the differences in m.flags. Apart from the first call after Init, which goes through
// ApplyConfig, the transform itself is changed later, by ProcessFrame on the worker.
krv_result krvCWinHwEncoderCore::SetFrame(krvIHwEncConfig* c, int m_, int type) {
    if (abandoned_) return KRV_ERROR(50);
    const uint64_t t0 = Now();
    if (!mf_ || !initialised || c == nullptr) return KRV_ERROR(65);
    config = c;
    mode = m_;
    frameType = static_cast<uint8_t>(type);
    auto& m = *mf_;
    if (!configured_) {
        krv_result rc = ApplyConfig(c);
        if (rc != 0) return rc;
        configured_ = 1;
    }
    // The other flags describe a single picture and are dropped here; constant QP is a lasting
    // mode, set once by ApplyConfig.
    m.flags &= flag::kConstantQp;
    if (type == 2) m.flags |= flag::kKeyFrame;
    // Bitrate and layer count change only at the points that EndFrame marks. A change that comes
    // between them is picked up by a later call, since the configuration is compared anew each
    // time.
    if (c->RateControlOn() && m.rateUpdatePoint) UpdateBitrate(c);
    if (c->TemporalLayers() != m.temporalLayers && m.rateUpdatePoint) {
        m.temporalLayers = c->TemporalLayers();
        m.flags |= flag::kTemporalLayers;
    }
    const int p = c->ProfileIdc();
    const int profile = (p == 66 || p == 77) ? p : 100;
    // Compared as the encoder is told it: another profile_idc would otherwise restart the
    // stream at every picture.
    if (profile != m.profile) {
        m.profile = profile;
        m.flags |= flag::kProfile;
    }
    const int w = c->PictureWidth();
    const int h = c->PictureHeight();
    // inputPicture_ is compared as well as m because Init and Uninit clear it while the transform
    // keeps its size. After either, the picture description is rebuilt even at an unchanged size.
    if (w != inputPicture_.width || h != inputPicture_.height || w != m.width || h != m.height) {
        m.flags |= flag::kSize | flag::kSlices;
        m.flags &= static_cast<uint8_t>(~flag::kKeyFrame);  // the restart begins with an IDR
        if (w <= 0 || h <= 0) return KRV_ERROR(65);
        if (static_cast<int64_t>(w) * h > kMaxPixels) return KRV_ERROR(67);
        inputPicture_ = {};
        inputPicture_.width = w;
        inputPicture_.height = h;
        inputPicture_.region_width = w;
        inputPicture_.region_height = h;
        inputPicture_.stride[0] = inputPicture_.stride[1] = inputPicture_.stride[2] = w;
        inputPicture_.format = 2048;
        m.width = w;
        m.height = h;
        m.inputBuffer.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
        // The area is counted in whole macroblocks: 1920 × 1080 becomes 1920 × 1088 = 2,088,960
        // and gets 4 slices, 1280 × 720 = 921,600 gets 2, and 640 × 480 = 307,200 gets 1.
        const int64_t area = static_cast<int64_t>((w + 15) & ~15) * ((h + 15) & ~15);
        m.sliceCount = area >= 1459200 ? 4 : area >= 716800 ? 2 : 1;
    }
    // Reported for every picture, so the configuration knows how many slices were asked for.
    c->SetHwSliceCount(m.sliceCount);
    // Calls into the transform can block. A picture whose preparation took more than 2 seconds is
    // reported as failed.
    if (Now() - t0 > 2 * kSecond) return KRV_ERROR(50);
    return 0;
}

// Runs once after Init, before the first picture. It works on the output and input types still
// held from Start; the first picture's real size follows through the size flags that SetFrame sets
// next.
krv_result krvCWinHwEncoderCore::ApplyConfig(krvIHwEncConfig* c) {
    auto& m = *mf_;
    auto* t = m.transform.get();
    if (c->CabacOff() && !t->set_value(encoder_setting::cabac_enable, 0)) return KRV_ERROR(50);
    m.flags = 0;
    if (c->RateControlOn()) {
        if (!t->set_value(encoder_setting::rate_control_mode, 0)) return KRV_ERROR(50);
        UpdateBitrate(c);
        // The rate is sent directly below, so the flag that would make ProcessFrame send it again
        // is taken off.
        m.flags &= static_cast<uint8_t>(~flag::kBitrate);
        if (!t->set_value(encoder_setting::mean_bitrate, m.bitrate)) return KRV_ERROR(50);
    } else {
        t->set_value(encoder_setting::rate_control_mode, 3);
        t->set_value(encoder_setting::encode_qp, static_cast<uint64_t>(c->Qp()));
        // While this flag is set, ProcessFrame sends no bitrate, even if kBitrate is set as well.
        m.flags |= flag::kConstantQp;
    }
    if (!t->set_output_type(m.outputType) || !t->set_input_type(m.inputType)) return KRV_ERROR(50);
    if (errHelp) errHelp->Report(0, "[S]=%d,%d", 1, vendor);
    return 0;
}

// Works out the rate and raises kBitrate only for a notable change. At 15 pictures a second, a
// target of 1,000,000 becomes 2,000,000, because the encoder assumes twice as many pictures.
void krvCWinHwEncoderCore::UpdateBitrate(krvIHwEncConfig* c) {
    const float fps = c->FrameRate();
    const uint32_t target = c->TargetBitrate();
    if (std::fabs(fps) <= 0.000001f || target == 0 || !mf_) return;
    // The encoder is told 30 pictures a second, so the bitrate is scaled to that rate.
    const float total = static_cast<float>(target) * 30.0f;
    const double per_second = static_cast<double>(total / fps) + 0.5;
    // Written with a negation so that a NaN is rejected too. Converting a value outside the range
    // of uint32_t would be undefined behaviour.
    if (!(per_second >= 0.0) || per_second >= 4294967296.0) return;
    const uint32_t b = static_cast<uint32_t>(per_second);
    if (lastBitrate_ != 0) {
        const uint64_t change = b > lastBitrate_ ? b - lastBitrate_ : lastBitrate_ - b;
        // Whole percents, rounded down: from 1,000,000 a rise to 1,109,999 counts as 10 and is
        // ignored, while 1,110,000 counts as 11 and is taken. The comparison is with the last rate
        // taken, so small steps in one direction add up until they pass.
        if (change * 100 / lastBitrate_ <= 10) return;
    }
    lastBitrate_ = b;
    if (b != mf_->bitrate) {
        mf_->bitrate = b;
        mf_->flags |= flag::kBitrate;
    }
}

// Points the picture's planes into inputBuffer. They are set anew for each picture because
// SetFrame may have reallocated the buffer. Null when there is no transform, the core is abandoned
// or the buffer is too small.
ns_util::krvPicture* krvCWinHwEncoderCore::LockInput() {
    if (abandoned_ || !mf_) return nullptr;
    auto& m = *mf_;
    const size_t luma = static_cast<size_t>(inputPicture_.width) * inputPicture_.height;
    if (m.inputBuffer.size() < luma * 3 / 2) return nullptr;
    inputPicture_.plane[0] = m.inputBuffer.data();
    inputPicture_.plane[1] = m.inputBuffer.data() + luma;
    inputPicture_.plane[2] = m.inputBuffer.data() + luma + luma / 4;
    inputLocked_ = true;
    return &inputPicture_;
}

// Converts the source on the caller's thread, then runs the transform on the worker and waits.
// Each branch of the chain is reached only if the earlier steps succeeded; the empty one keeps the
// error that ConvertInput has put in rc.
krv_result krvCWinHwEncoderCore::Encode(const ns_util::krvPicture* source, krvHwEncOutput* output) {
    const uint64_t t0 = Now();
    if (abandoned_) return KRV_ERROR(50);
    krv_result rc = 0;
    int64_t status = 0;
    ns_util::krvPicture* input = LockInput();
    if (input == nullptr || session == nullptr || !session->HasPreprocess()) {
        rc = KRV_ERROR(65);
    } else if ((rc = session->ConvertInput(source, input)) != 0) {
    } else if (ns_util::krvCThreadMgr* pool = worker_ ? worker_->GetThreadMgr() : nullptr; pool == nullptr) {
        rc = KRV_ERROR(11);
    } else if (Now() - t0 > 2 * kSecond) {
        rc = KRV_ERROR(50);
    } else {
        // A member, not a local: after a timeout the job may go on writing to it when this call
        // has long returned.
        jobArgs_ = {this, {}, input, 0};
        if ((rc = pool->Run(this, &jobArgs_)) == 0) {
            if (pool->Wait(worker_wait_ms_) != 0) {
                // The job may still write the buffers a next picture would use: the core is
                // given up for good.
                abandoned_ = true;
                usable = 0;
                rc = KRV_ERROR(50);
            } else {
                rc = pool->GetResult();
                status = jobArgs_.status;
                if (rc == 0) {
                    // The data is not copied. It points into outputBuffer and is valid until
                    // EndFrame clears that buffer, so the caller must use it before then.
                    output->data = jobArgs_.output.data;
                    output->length = jobArgs_.output.length;
                }
            }
        }
    }
    if (rc != 0 && errHelp)
        errHelp->Report(0, "[hwE]=%d,%x", static_cast<int32_t>(rc), static_cast<uint32_t>(status));
    return rc;
}

// Runs on the worker while Encode waits, which is why the two can share the core's members without
// a lock. Exceptions are turned into error 50 here, on the thread where they arise.
krv_result krvCWinHwEncoderCore::Run(void* param) {
    auto* args = static_cast<job_args*>(param);
    try {
        inputLocked_ = false;
        krv_result rc = ProcessFrame();
        if (rc != 0) {
            if (mf_ && mf_->transform) args->status = mf_->transform->last_status();
            return rc;
        }
        args->output.data = mf_->outputBuffer.data();
        args->output.length = mf_->outputBuffer.size();
        // Must follow a successful ProcessFrame: it sets frameType and the temporal ids, which
        // EncodeGuarded and EndFrame then rely on.
        ScanOutput();
        return 0;
    } catch (...) {
        return KRV_ERROR(50);
    }
}

// Applies the flags that SetFrame left, then passes exactly one picture in and takes one out,
// driven by the transform's events.
krv_result krvCWinHwEncoderCore::ProcessFrame() {
    const uint64_t t0 = Now();
    auto& m = *mf_;
    auto* t = m.transform.get();
    if ((m.flags & flag::kKeyFrame) && !t->set_value(encoder_setting::force_key_frame, 1)) return KRV_ERROR(50);
    // A change of size, profile or slices, or a new owner, needs a new stream: end the old one,
    // set the types, flush, then start again.
    if ((m.flags & (flag::kSize | flag::kProfile | flag::kSlices)) || restart) {
        if (!t->message(encoder_message::end_of_stream)) return KRV_ERROR(50);
        if (m.flags & flag::kSize) {
            m.outputType.width = m.inputType.width = m.width;
            m.outputType.height = m.inputType.height = m.height;
        }
        if (m.flags & flag::kProfile) m.outputType.profile = m.profile;
        if (m.flags & flag::kSlices) {
            uint64_t value = 0;
            if (t->get_value(encoder_setting::slice_control_mode, &value) && value == 2 &&
                !t->set_value(encoder_setting::slice_control_size, slice_rows(m.height, std::max(m.sliceCount, 1))))
                return KRV_ERROR(50);
        }
        if (!t->set_output_type(m.outputType) || !t->set_input_type(m.inputType) ||
            !t->message(encoder_message::flush))
            return KRV_ERROR(50);
        // Cleared after the flush and before the new start, so that requests left from the old
        // stream are not taken for those of the new one.
        m.callbacks->needInput = 0;
        m.callbacks->haveOutput = 0;
        if (!t->message(encoder_message::start_of_stream)) return KRV_ERROR(50);
        // The speed average belongs to the previous user of the core and is begun afresh. The flag
        // itself is cleared later, by EncodeGuarded.
        if (restart) {
            frameCount_ = 0;
            averageTime_ = 0;
        }
    }
    if ((m.flags & (flag::kConstantQp | flag::kBitrate)) == flag::kBitrate &&
        !t->set_value(encoder_setting::mean_bitrate, m.bitrate))
        return KRV_ERROR(50);
    if ((m.flags & flag::kTemporalLayers) &&
        !t->set_value(encoder_setting::temporal_layer_count, static_cast<uint64_t>(m.temporalLayers)))
        return KRV_ERROR(50);

    bool inputPending = true;
    bool outputPending = true;
    // Two limits, both counted from t0. On the first pass, more than 2 seconds spent in the setup
    // above gives error 52; on later passes, more than 5 seconds in all gives error 50.
    uint64_t deadline = 2 * kSecond;
    krv_result result = KRV_ERROR(52);
    const size_t size = static_cast<size_t>(m.width) * m.height * 3 / 2;
    for (bool first = true;; first = false) {
        if (!first) {
            deadline = 5 * kSecond;
            result = KRV_ERROR(50);
        }
        // Tested before completion, so a picture that finished after the limit still fails.
        if (Now() - t0 > deadline) return result;
        if (!inputPending && !outputPending) break;
        // The wait is bounded, so the time limit is checked even when no event comes.
        m.callbacks->event.wait(10);
        if (inputPending && m.callbacks->needInput.load() > 0) {
            // Takes one request only. Further ones stay counted and serve the next picture.
            m.callbacks->needInput.fetch_sub(1);
            inputPending = false;
            if (m.inputBuffer.size() < size) return KRV_ERROR(50);
            if (t->process_input(m.inputBuffer.data(), size) == transfer_status::failed) return KRV_ERROR(50);
        }
        while (outputPending && m.callbacks->haveOutput.load() > 0) {
            const transfer_status st = t->process_output(&m.outputBuffer);
            // The encoder wants its output type confirmed before it hands over the data. The event
            // is not counted off, so the loop asks again for the same output.
            if (st == transfer_status::stream_changed) {
                if (!t->set_output_type(m.outputType)) return KRV_ERROR(50);
                continue;
            }
            if (st != transfer_status::ok) return KRV_ERROR(50);
            m.callbacks->haveOutput.fetch_sub(1);
            outputPending = false;
        }
    }

    // A hardware encoder slower than the pictures come is worse than the software one.
    if (mode == 2) {
        const uint64_t elapsed = Now() - t0;
        // A running average in which the newest picture weighs one twentieth: an average of
        // 100,000 µs and a picture of 300,000 give 110,000. The first sample is capped at 200,000,
        // so a slow start alone does not condemn the encoder. The check applies from the thirtieth
        // picture on.
        averageTime_ = frameCount_ == 0 ? std::min<uint64_t>(elapsed, 200000) : (elapsed + 19 * averageTime_) / 20;
        ++frameCount_;
        if (frameCount_ > 29 && averageTime_ > 200000) return KRV_ERROR(50);
    } else {
        frameCount_ = 0;
        averageTime_ = 0;
    }
    return 0;
}

// Finds out what the encoder really produced by walking the start codes (two or more zero bytes,
// then 1) up to the first slice. NAL type 5 is an IDR slice and sets frameType to 2; type 1 leaves
// it at 0. Other types, such as parameter sets, are passed over.
void krvCWinHwEncoderCore::ScanOutput() {
    prevTemporalId = temporalId;
    frameType = 0;
    temporalId = 0;
    const std::vector<uint8_t>& out = mf_->outputBuffer;
    const size_t n = out.size();
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (out[i] == 0) {
            ++zeros;
            continue;
        }
        const bool start = out[i] == 1 && zeros >= 2;
        zeros = 0;
        if (!start || i + 1 >= n) continue;
        const size_t nal = i + 1;
        const int type = out[nal] & 0x1f;
        if (type == 14) {
            // Type 14 is the prefix NAL unit that goes before a slice. Its third extension byte
            // carries the temporal id in the top three bits: 0x47 >> 5 gives 2.
            if (nal + 3 < n) temporalId = static_cast<uint8_t>(out[nal + 3] >> 5);
        } else if (type == 5) {
            frameType = 2;
            return;
        } else if (type == 1) {
            return;
        }
    }
}

krv_result krvCWinHwEncoderCore::EndFrame(int*) {
    if (abandoned_) return KRV_ERROR(50);
    if (!mf_) return 0;
    auto& m = *mf_;
    // Rate and layer changes wait for the end of a temporal layer pattern.
    m.rateUpdatePoint = (m.temporalLayers == 1 || (m.temporalLayers == 2 && temporalId == 1) ||
                         (m.temporalLayers == 3 && temporalId == 2 && prevTemporalId == 1))
                            ? 1
                            : 0;
    m.outputBuffer.clear();
    return 0;
}

int krvCWinHwEncoderCore::GetSliceCount() {
    return mf_ ? mf_->sliceCount : 1;
}

int krvCWinHwEncoderCore::IsRateUpdatePoint() {
    return mf_ ? mf_->rateUpdatePoint : 1;
}

bool krvCWinHwEncoderCore::Abandoned() const {
    return abandoned_;
}

// ---- the manager

krvCHwEncManager::krvCHwEncManager(os::hwcodec::encoder_platform* platform, krvOsVersionFn version,
                                   krvHwEncCoreMaker make_core)
    : platform_(platform ? platform : os::hwcodec::none_encoder_platform()),
      version_(version ? std::move(version) : krvOsVersionFn(&os::version_code)),
      make_core_(std::move(make_core)) {
    // The default maker reads platform_ through `this`, so it is tied to this very manager object.
    if (!make_core_)
        make_core_ = [this](int vendor) { return std::make_unique<krvCWinHwEncoderCore>(vendor, platform_); };
}

krvCHwEncManager::~krvCHwEncManager() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    ReleaseAll();
}

// Moves the manager from state 0 to 1, with cores made but not opened. In any other state it
// returns 0 without doing anything. After a failure all is released and the state is 0 again, so a
// later call may try once more.
krv_result krvCHwEncManager::Probe(const krvDecoderInitParam* init) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (state_ != 0) return 0;
    try {
        const bool ok = [&] {
            if (worker_.Start() != 0) return false;
            workerStarted_ = true;
            // Windows 8.1 and later: major above 6, or 6.3 exactly.
            const int code = version_();
            const int major = code / 10;
            const int minor = code % 10;
            // The code is major × 10 + minor: 63 passes as 6.3 and 100 as 10.0, while 62 is
            // refused.
            if (!(major > 6 || (major == 6 && minor == 3))) return false;
            if (!IsMediaFoundationUsable(platform_)) return false;
            std::vector<int> vendors;
            if (EnumerateEncoders(platform_, &vendors) != 0) return false;
            for (int v : vendors) {
                std::unique_ptr<krvCHwEncoderCore> core = make_core_(v);
                if (!core || core->Init(init) != 0) return false;
                // Entries hold bare pointers to objects that cores_ owns. Moving the unique_ptr
                // afterwards does not move the core, so the pointer stays good until cores_ is
                // cleared.
                entries_.push_back({core.get(), nullptr, 0});
                cores_.push_back(std::move(core));
            }
            return true;
        }();
        if (ok) {
            for (auto& core : cores_) core->OnRegistered();
            state_ = 1;
            return 0;
        }
    } catch (...) {
    }
    ReleaseAll();
    return KRV_ERROR(16);
}

// Goes from state 1 to 3 and opens the cores in the background. The job leaves state 4 when it
// ends well and 5 when it fails; AcquireEncoder works only in state 4.
krv_result krvCHwEncManager::StartProbe() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (state_ != 1) return KRV_ERROR(8);
    state_ = 3;
    startList_.clear();
    for (const auto& e : entries_) {
        if (e.core == nullptr) {
            state_ = 5;
            return 0;
        }
        // The job walks this list instead of entries_, because it runs without the manager's lock.
        startList_.push_back(e.core);
    }
    jobArg_ = 1;
    worker_.Post(this, &jobArg_, 0);
    return 0;
}

int krvCHwEncManager::IsReady() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return state_ == 4 ? 1 : 0;
}

bool krvCHwEncManager::WaitStartJob(int ms) {
    std::unique_lock<std::mutex> hold(done_lock_);
    // True as soon as no start job is running, which includes a teardown or a job never begun. It
    // does not mean that the cores are ready; IsReady tells that.
    return done_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return state_.load() != 3; });
}

krv_result krvCHwEncManager::Run(void* arg) {
    // The argument chooses the job: nonzero opens the cores, 0 closes them. A core that fails to
    // open does not fail the job; it is marked unusable, and AcquireEncoder passes over it.
    if (*static_cast<int*>(arg) != 0) {
        for (krvCHwEncoderCore* core : startList_)
            if (core->IsUsable() && !core->IsOpened()) core->Start();
    } else {
        for (auto& core : cores_) core->Stop();
    }
    return 0;
}

void krvCHwEncManager::OnComplete(void* arg, krv_result result) {
    if (*static_cast<int*>(arg) == 0) return;
    // Without the manager's lock: a teardown holding it waits for this job. A teardown that
    // came first has left state 3, and then the job's end changes nothing.
    int expected = 3;
    {
        // The state changes under the mutex that WaitStartJob waits with. Otherwise the change
        // could fall between its test and its sleep, and the wake-up would be lost.
        std::lock_guard<std::mutex> hold(done_lock_);
        state_.compare_exchange_strong(expected, krv_failed(result) ? 5 : 4);
    }
    done_.notify_all();
}

void krvCHwEncManager::GiveBack(krvCHwEncoderCore* core) {
    for (auto& e : entries_) {
        if (e.core == core) {
            e.owner = nullptr;
            e.assigned = 0;
        }
    }
}

krvHwEncEntry* krvCHwEncManager::EntryOf(krvCHwEncoderCore* core) {
    for (auto& e : entries_)
        if (e.core == core) return &e;
    return nullptr;
}

// Matches the cores held in `layers` to the layers that now want hardware, counting from the top
// one down. Result 0 does not promise a core: a layer stays null when no usable one is free, so
// the caller must look at the array.
krv_result krvCHwEncManager::AcquireEncoder(krvCHwEncoderCore** layers, krvIHwEncConfig* config) {
    if (layers == nullptr || config == nullptr) return KRV_ERROR(65);
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (state_ != 4) return KRV_ERROR(8);
    if (config->ModeWord() == 4 && config->CompanionFlag()) return 0;
    for (const auto& e : entries_)
        if (e.core == nullptr) return KRV_ERROR(50);
    // Two layers may use hardware when there are more than two cores or at most one registered
    // configuration. With two cores and two configurations each gets one layer, so that one cannot
    // take both.
    maxHwLayers_ = (entries_.size() > 2 || configs_.size() <= 1) ? 2 : 1;
    const auto wants_hw = [&](int layer) {
        const int m = config->HwLayerMode(layer);
        return m == 2 || m == 3;
    };
    int top = -1;
    for (int l = kHwEncLayers - 1; l >= 0; --l) {
        if (wants_hw(l)) {
            top = l;
            break;
        }
    }
    // The cores held for the top layers stay, moved onto the layers that now ask; a core
    // that has no layer left to move to goes back.
    std::array<krvCHwEncoderCore*, kHwEncLayers> kept{};
    int found = 0;
    for (int l = kHwEncLayers - 1; l >= 0; --l) {
        krvCHwEncoderCore* core = layers[l];
        if (core == nullptr) continue;
        // With top 1, the first core found moves to layer 1, the second to layer 0, and any
        // further one goes back. If no layer wants hardware, top is -1 and all of them go back.
        if (found < maxHwLayers_ && top - found >= 0) {
            kept[static_cast<size_t>(top - found)] = core;
            ++found;
        } else {
            GiveBack(core);
        }
    }
    for (int l = 0; l < kHwEncLayers; ++l) layers[l] = kept[static_cast<size_t>(l)];
    for (int e = top; e >= std::max(0, top - maxHwLayers_ + 1); --e) {
        if (wants_hw(e)) {
            if (layers[e] != nullptr) {
                if (krvHwEncEntry* entry = EntryOf(layers[e])) {
                    entry->assigned = 1;
                    // Another configuration's stream is not this one's: start afresh.
                    if (entry->owner != nullptr && entry->owner != config) layers[e]->SetRestart();
                    entry->owner = config;
                }
                continue;
            }
            for (auto& entry : entries_) {
                if (entry.assigned != 1 && entry.core->IsUsable()) {
                    entry.assigned = 1;
                    entry.owner = config;
                    layers[e] = entry.core;
                    // The core may have encoded for someone else, so its first picture here begins
                    // a new stream, and EncodeGuarded holds output back until an IDR picture
                    // comes.
                    entry.core->SetRestart();
                    break;
                }
            }
        } else if (layers[e] != nullptr) {
            GiveBack(layers[e]);
            layers[e] = nullptr;
        }
    }
    return 0;
}

// Frees the entries only. The configuration's own `layers` array still holds the core pointers, so
// they must not be used after this call.
krv_result krvCHwEncManager::ReleaseEncoder(krvIHwEncConfig* config) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (auto& e : entries_) {
        if (e.owner == config) {
            e.owner = nullptr;
            e.assigned = 0;
        }
    }
    return 0;
}

krv_result krvCHwEncManager::RegisterConfig(krvIHwEncConfig* config, int modeWord) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (state_ != 1 && state_ != 4) return KRV_ERROR(8);
    configs_[config] = modeWord;
    return 0;
}

void krvCHwEncManager::UnregisterConfig(krvIHwEncConfig* config) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (state_ != 1 && state_ != 4) return;
    ReleaseEncoder(config);
    configs_.erase(config);
    // The last configuration to leave closes everything and returns the manager to state 0; Probe
    // and StartProbe are then needed again.
    if (configs_.empty()) ReleaseAll();
}

// Also called with the lock already held, by the destructor, Probe and UnregisterConfig, which is
// why the mutex is recursive.
void krvCHwEncManager::ReleaseAll() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    int state = state_.load();
    if (state == 3) {
        // The start job may still be opening the cores: let it finish (its end finds the
        // state changed), then close them here.
        {
            std::lock_guard<std::mutex> done(done_lock_);
            // Leaving state 3 first makes the compare-exchange in OnComplete fail, so the ending
            // job cannot declare a manager ready that is being torn down.
            state_ = 0;
        }
        done_.notify_all();
        worker_.Stop();
        workerStarted_ = false;
        int stop = 0;
        // The worker has been stopped by now, so the closing job is run directly on this thread.
        Run(&stop);
    } else if ((state == 4 || state == 5) && workerStarted_) {
        jobArg_ = 0;
        worker_.Post(this, &jobArg_, 1);
    }
    bool abandoned = false;
    for (auto& core : cores_) {
        if (core->Abandoned()) {
            // Its worker may never return from the platform: neither the core nor the
            // platform is taken down under it.
            abandoned = true;
            (void)core.release();
        }
    }
    cores_.clear();
    entries_.clear();
    startList_.clear();
    if (workerStarted_) worker_.Stop();
    workerStarted_ = false;
    // The platform goes last, after the cores that use it. Stop does nothing once the platform is
    // down.
    if (!abandoned) ShutdownMediaFoundation(platform_);
    state_ = 0;
}

int krvCHwEncManager::State() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return state_;
}

std::vector<krvHwEncEntry> krvCHwEncManager::Entries() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return entries_;
}

int krvCHwEncManager::MaxHwLayers() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return maxHwLayers_;
}

namespace {
krvCHwEncManager* g_manager = nullptr;
}  // namespace

krvCHwEncManager* krv_hw_enc_manager() {
    if (g_manager) return g_manager;
    // Made on the first call that finds no replacement set, and destroyed at program exit, where
    // its destructor releases the cores.
    static krvCHwEncManager manager;
    return &manager;
}

// Takes no ownership: the caller keeps the manager alive while it is set. The returned pointer
// lets the caller put the earlier one back, and null returns to the built-in manager.
krvCHwEncManager* krv_set_hw_enc_manager(krvCHwEncManager* manager) {
    krvCHwEncManager* previous = g_manager;
    g_manager = manager;
    return previous;
}

}  // namespace ns_avc
