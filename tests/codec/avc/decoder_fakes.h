// Stand-ins for the decoder wrapper's neighbours that are not built yet, with exactly the
// interfaces the wrapper uses: a recording decoder core, a post-processor,
// the picture-record helper, and a scripted hardware pool with scripted cores. Tests and the
// DecodeFrame fuzz target install them through the two seams.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/avc/krv_decoder.h"
#include "codec/avc/krv_trc_core.h"
#include "codec/vpp/krv_vpp.h"
#include "codec/vpp/krv_vpp_wrapper.h"

namespace avc_fake {

using ns_avc::krv_result;

// What the recording core was asked and what it answers next.
struct core_script {
    // Answers.
    krv_result decode_result = 0;
    bool picture = false;  // Decode completes a picture
    // Control 0x810001 returns this type and the ref value below as two consecutive ints, type
    // first.
    int last_nal_type = 1;
    int last_nal_ref = 2;
    ns_avc::krvPictureSummary info = {};
    int picture_width = 640;
    int picture_height = 480;
    int32_t memory_kb = 1234;
    int32_t roi_present = 0;
    bool record = true;             // off: a core that only answers (benchmarks)
    // Record.
    std::vector<std::pair<uint32_t, int32_t>> controls;  // id and the int it carried, if any
    std::vector<std::vector<uint8_t>> units;            // the RBSP of each slot of the last Decode
    int decodes = 0;
    int finished = 0;
    int resets = 0;
    int made = 0;
    // Stays -1 until the factory makes a plain core; making a transcoder leaves it unchanged.
    int kind_word = -1;
    bool transcoder = false;
    // Borrowed from the last SetDecodeParam call, so it can be read only while the caller's block
    // lives.
    ns_avc::krvDecodeParams* params = nullptr;

    // Searches every control since the script was last reset, not just the latest. A control whose
    // payload isn't captured is stored with 0, so asking for value 0 matches those too.
    bool sent(uint32_t id, int32_t value) const {
        for (const auto& c : controls)
            if (c.first == id && c.second == value) return true;
        return false;
    }
    bool sent(uint32_t id) const {
        for (const auto& c : controls)
            if (c.first == id) return true;
        return false;
    }
};
// Global rather than a member of the core, so a test can set answers before a core exists and read
// the record after it is destroyed.
inline core_script g_core;

// The record and the picture object both point into `pixels`, so all three are rebuilt together
// whenever a picture is delivered.
struct fake_picture {
    ns_util::krvPicture record = {};
    std::vector<uint8_t> pixels;
    std::unique_ptr<ns_avc::krvCYuvPicture> picture;  // over the pixels
};
inline fake_picture g_picture;

class recording_core final : public ns_avc::krvIDecoderCore {
public:
    krv_result Init() override { return 0; }
    krv_result Uninit() override { return 0; }
    krv_result EbspToRbsp(uint8_t* dst, const uint8_t* src, int32_t* out_length, int32_t src_length,
                          int mode) override {
        // The real conversion runs here, so the units recorded in DecodeNals hold genuine RBSP
        // bytes.
        return ns_avc::krvEbspToRbsp(dst, src, out_length, src_length, mode);
    }
    krv_result SetDecodeParam(ns_avc::krvDecodeParams* params) override {
        g_core.params = params;
        return 0;
    }
    krv_result DecodeNals(const ns_avc::krvNalSlot* slots, int count, ns_avc::krvCYuvPicture** picture) override {
        ++g_core.decodes;
        // Units are replaced on each call while `decodes` and `controls` accumulate. With
        // recording off, the units of an earlier call stay.
        if (g_core.record) g_core.units.clear();
        for (int i = 0; g_core.record && i < count; ++i) {
            ns_avc::krvCDecBitstream::Range r{};
            slots[i].reader->GetRange(&r);
            g_core.units.emplace_back(r.data, r.data + r.length);
        }
        *picture = nullptr;
        // The output pointer is already null here, so a scripted failure never leaves the caller
        // with an old picture.
        if (ns_util::krv_failed(g_core.decode_result)) return g_core.decode_result;
        if (g_core.picture) {
            // I420 size: 640 x 480 x 3 / 2 = 460800 bytes, all 0x80. The assignment may move the
            // buffer, so the planes and the picture object are set again below.
            g_picture.pixels.assign(static_cast<size_t>(g_core.picture_width * g_core.picture_height * 3 / 2), 0x80);
            ns_util::krvPicture& p = g_picture.record;
            p = {};
            p.width = p.region_width = g_core.picture_width;
            p.height = p.region_height = g_core.picture_height;
            p.format = 1280;
            // Comes after size and format, because the call gets nothing but the record and the
            // buffer to lay the planes out from.
            ns_util::krv_set_picture_planes(&p, g_picture.pixels.data());
            // Replacing the object destroys the one handed out before: a picture is valid only
            // until the next Decode that delivers one, and the caller doesn't own it.
            g_picture.picture = ns_avc::krvCYuvPicture::Create(p);
            *picture = g_picture.picture.get();
        }
        return 0;
    }
    krv_result ReleaseOutput() override {
        ++g_core.finished;
        return 0;
    }
    krv_result Control(uint32_t id, void* in, void* out) override {
        int32_t value = 0;
        // Only these ids are known to carry an int, so the payload of other ids is not read here;
        // reading four bytes blindly could overrun a smaller argument.
        if (in != nullptr && (id == 0x800002 || id == 0x800006)) std::memcpy(&value, in, sizeof value);
        if (in != nullptr && id == 0x800003) value = *static_cast<const uint8_t*>(in);  // the core keeps one byte
        // Recorded before the switch, so queries and the refused 0x810004 appear in the list as
        // well.
        if (g_core.record) g_core.controls.push_back({id, value});
        switch (id) {
        // The queries 0x810001, 0x810002, 0x810003 and 0x810006 write their answer through `in`,
        // which must not be null; 0x810009 answers through `out`.
        case 0x810001:
            static_cast<int32_t*>(in)[0] = g_core.last_nal_type;
            static_cast<int32_t*>(in)[1] = g_core.last_nal_ref;
            return 0;
        case 0x810002:
            *static_cast<int32_t*>(in) = g_core.memory_kb;
            return 0;
        case 0x810003:
            *static_cast<ns_avc::krvPictureSummary*>(in) = g_core.info;
            return 0;
        // Sets two fields only; the rest of the description keeps what the caller put there.
        case 0x810006:
            static_cast<ns_avc::krvStreamDescription*>(in)->roiCount = g_core.roi_present;
            static_cast<ns_avc::krvStreamDescription*>(in)->sarWidth = 1;
            return 0;
        // Hands out the script's address as a recognisable pointer that a test can compare with
        // what the wrapper passes on.
        case 0x810009:
            *static_cast<void**>(out) = &g_core;
            return 0;
        case 0x810004:
            return KRV_ERROR(8);  // no reference picture
        default:
            return 0;
        }
    }
    krv_result ResetPicture() override {
        ++g_core.resets;
        return 0;
    }
};

struct post_script {
    krv_result result = 0;
    int processed = 0;
    int allocated = 0;
    ns_avc::krvPostprocessBlock seen = {};
    ns_avc::krvPostFrameRecord frame = {};
};
inline post_script g_post;

class fake_postprocess final : public ns_avc::krvIDecPostprocess {
public:
    krv_result Process(ns_util::krvPicture* output, const ns_util::krvPicture* decoded) override {
        ++g_post.processed;
        // Copies the inherited settings and frame record as they stand at this call, so later
        // changes by the wrapper don't alter what a test sees. With null settings the previous
        // copy stays.
        if (settings) g_post.seen = *settings;
        g_post.frame = frame;
        if (ns_util::krv_failed(g_post.result)) return g_post.result;
        // Carries over dimensions only; no pixels or plane pointers are written.
        output->width = decoded->width;
        output->height = decoded->height;
        output->region_width = decoded->region_width;
        output->region_height = decoded->region_height;
        return 0;
    }
    krv_result AllocOutputBuffer(ns_util::krvPicture* output, int width, int height) override {
        // Counts the request and sets the size without allocating anything, so the output's planes
        // stay as they were.
        ++g_post.allocated;
        output->width = width;
        output->height = height;
        return 0;
    }
};

inline const ns_avc::krvDecoderFactory kFactory = {
    [](int kind_word, ns_util::krvCThreadMgrWrapper*, uint32_t) -> std::unique_ptr<ns_avc::krvIDecoderCore> {
        ++g_core.made;
        g_core.kind_word = kind_word;
        g_core.transcoder = false;
        return std::make_unique<recording_core>();
    },
    // The transcoder is the real one.
    [](int, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags,
       krv_result* code) -> std::unique_ptr<ns_avc::krvIDecoderCore> {
        // `made` counts plain cores and transcoders alike; `transcoder` tells which kind came
        // last. Controls sent to the real transcoder don't reach the script.
        ++g_core.made;
        g_core.transcoder = true;
        return ns_avc::krvCreateTranscodeCore(threads, cpu_flags, code);
    },
    [](ns_util::krvCAllocator*, krvIVpp* vpp, krv_result* code) -> std::unique_ptr<ns_avc::krvIDecPostprocess> {
        *code = vpp ? 0 : KRV_ERROR(68);
        return vpp ? std::make_unique<fake_postprocess>() : nullptr;
    },
};

// ---- hardware

struct hw_script {
    // Answers.
    krv_result probe = 0;       // the probe's result: 0 makes the pool ready
    bool set_up = true;
    bool lend = true;           // Acquire lends the core
    krv_result decode_result = 0;
    bool zero_copy = false;     // the picture stays on the GPU
    int status = 7;
    // Record.
    int probes = 0;
    std::vector<const void*> registered;
    std::vector<std::pair<const void*, int>> recycles;
    int acquired = 0;
    int released = 0;
    int waits = 0;
    int decodes = 0;
    int sequences = 0;
    ns_avc::krvHwDecRequest last_request = {};
    // These two flags live in the script, not the pool, so a fresh script lets each report appear
    // once more.
    bool is_reported = false;
    bool ws_reported = false;
};
inline hw_script g_hw;

class scripted_hw_core final : public ns_avc::krvIHwDecodeCore {
public:
    krv_result SetSequence(const ns_avc::krvHwDecRequest*) override {
        ++g_hw.sequences;
        return 0;
    }
    krv_result UpdatePictureExt(const ns_avc::krvHwDecRequest*) override { return 0; }
    krv_result SetDecodeControl(const ns_avc::krvDecodeParams*) override { return 0; }
    // Only stored for tests to read; whether a surface is reported depends on `zero_copy` in the
    // script.
    void SetCopyBack(int on) override { copy_back = on; }
    void SetErrorHelper(ns_util::krvCErrHelp*) override {}
    krv_result Decode(const ns_util::krvDecodeInput*, const ns_avc::krvNalSlot*, int, ns_util::krvPicture** picture,
                      int* status) override {
        ++g_hw.decodes;
        *status = g_hw.status;
        if (ns_util::krv_failed(g_hw.decode_result)) return g_hw.decode_result;
        // The picture is 320 x 240 (115200 bytes) whatever the request said. Buffer, record and
        // extension are members, so each successful Decode overwrites the picture returned before.
        pixels.assign(320 * 240 * 3 / 2, 0x10);
        record = {};
        record.width = record.region_width = 320;
        record.height = record.region_height = 240;
        record.format = 1280;
        ns_util::krv_set_picture_planes(&record, pixels.data());
        ext = {};
        // Any non-null pointer marks a picture as held on the GPU; the core's own address serves.
        // The pixels are filled in either case.
        ext.hwSurface = g_hw.zero_copy ? this : nullptr;
        record.side_info = &ext;
        record.side_info_size = ns_avc::kKrvPictureExtSize;
        *picture = &record;
        return 0;
    }
    krv_result EndPicture() override { return 0; }
    krv_result Wait() override {
        ++g_hw.waits;
        return 0;
    }
    // Answers every id with the pair 5, 3, so a non-null `out` needs room for two ints.
    krv_result Control(uint32_t, void*, void* out) override {
        if (out) {
            static_cast<int32_t*>(out)[0] = 5;
            static_cast<int32_t*>(out)[1] = 3;
        }
        return 0;
    }

    int copy_back = 0;
    ns_util::krvPicture record = {};
    ns_avc::krvPictureExt ext = {};
    std::vector<uint8_t> pixels;
};

class scripted_pool final : public ns_avc::krvIHwDecPool {
public:
    std::recursive_mutex& Lock() override { return lock_; }
    krv_result StartProbe() override {
        // A repeated call returns 0 even if the first probe failed; the failure then shows only
        // through IsReady.
        if (started_) return 0;
        started_ = true;
        ++g_hw.probes;
        return g_hw.probe;
    }
    int IsReady() override { return started_ && !ns_util::krv_failed(g_hw.probe); }
    int IsSetUp() override { return g_hw.set_up; }
    krv_result Register(const void* wrapper) override {
        g_hw.registered.push_back(wrapper);
        return 0;
    }
    krv_result Unregister(const void* wrapper) override {
        // Removes every entry for this wrapper, so one call undoes repeated registrations, and an
        // unknown wrapper changes nothing.
        std::erase(g_hw.registered, wrapper);
        return 0;
    }
    krv_result Acquire(const void*, const ns_avc::krvHwDecRequest* request, ns_avc::krvIHwDecodeCore** core) override {
        // Copied before the lending decision, so a declined request is recorded too. Declining
        // still returns 0: callers must test the core pointer, not just the result.
        g_hw.last_request = *request;
        *core = g_hw.lend ? &core_ : nullptr;
        if (*core) ++g_hw.acquired;
        return 0;
    }
    krv_result ReleaseInUse(const void*) override {
        ++g_hw.released;
        return 0;
    }
    krv_result MarkRecycle(const void* wrapper, int cancel) override {
        g_hw.recycles.push_back({wrapper, cancel});
        return 0;
    }
    void ReportInitStats(ns_util::krvCErrHelp* sink) override {
        // A null sink returns before the flag is set, so it doesn't use up the single report.
        if (!sink || g_hw.is_reported) return;
        g_hw.is_reported = true;
        sink->Report(0, "[hwD-is]=%d", static_cast<int32_t>(g_hw.probe));
    }
    void ReportSetupStats(ns_util::krvCErrHelp* sink) override {
        if (!sink || g_hw.ws_reported) return;
        g_hw.ws_reported = true;
        sink->Report(0, "[hwD-ws]=%d,%d", 32, 0);
    }

    // One core serves every Acquire and belongs to the pool, so a lent pointer must not outlive
    // the `installed` scope.
    scripted_hw_core core_;

private:
    std::recursive_mutex lock_;
    bool started_ = false;
};

// Installs the stand-ins for one scope, with fresh scripts.
class installed {
public:
    // Scripts are cleared first, so a test sets its answers after constructing this. They are
    // global: a nested scope would wipe the outer one's scripts, though the factory and pool are
    // put back.
    installed() {
        g_core = {};
        g_post = {};
        g_hw = {};
        ns_vpp::krv_vpp_install_loader();
        previous_factory_ = ns_avc::krv_set_decoder_factory(&kFactory);
        previous_pool_ = ns_avc::krv_set_hw_dec_pool(&pool_);
    }
    // Runs before `pool_` is destroyed, so the seam never points at a dead pool.
    ~installed() {
        ns_avc::krv_set_decoder_factory(previous_factory_);
        ns_avc::krv_set_hw_dec_pool(previous_pool_);
    }
    scripted_pool& pool() { return pool_; }

private:
    scripted_pool pool_;
    const ns_avc::krvDecoderFactory* previous_factory_ = nullptr;
    ns_avc::krvIHwDecPool* previous_pool_ = nullptr;
};

// Event 1 texts, as a caller's event callback receives them.
class event_log final : public krvIEventCallBack {
public:
    int OnEvent(int event, const void* data) override {
        // Keeps the text as its own string, so lines remain readable after the report is gone.
        if (event == 1) lines.push_back(static_cast<const ns_util::krvErrorReport*>(data)->text);
        return 0;
    }
    int count(const std::string& prefix) const {
        int n = 0;
        // rfind from position 0 can match only at the start: "[hwD-is]" counts "[hwD-is]=0" but
        // not a line that has it further in. An empty prefix counts every line.
        for (const auto& l : lines)
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> lines;
};

}  // namespace avc_fake
