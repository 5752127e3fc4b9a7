// The jitter buffer's set-up over caller memory, its refusals and the codes they record, the
// error names, and the codec table's rules (registration order, capacity, comfort noise,
// removal, split rules).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_codec_db.h"

namespace jitter_buf_test {

// One instance in memory the test owns, assigned and initialised as the feeder does.
class instance {
public:
    // The checks are EXPECT because ASSERT returns from the function and cannot be used in a
    // constructor. JitterBuf_Init is not called here; the tests that need a sample rate call it
    // themselves.
    instance() {
        int32_t size = 0;
        EXPECT_EQ(JitterBuf_AssignSize(&size), 0);
        // The byte size is rounded up to whole max_align_t elements, which keeps the memory
        // aligned for any type, and one spare element is added. With 16-byte elements, 100 bytes
        // would take 7 + 1 = 8 elements.
        memory_.resize((size_t(size) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1);
        EXPECT_EQ(JitterBuf_Assign(&inst_, memory_.data()), 0);
    }
    JitterBufInst* get() { return inst_; }
    int error() { return JitterBuf_GetErrorCode(inst_); }
    void* memory() { return memory_.data(); }
    // This is the allocated size, rounding and spare element included, so it can exceed what
    // JitterBuf_AssignSize asked for.
    size_t bytes() const { return memory_.size() * sizeof(std::max_align_t); }

private:
    std::vector<std::max_align_t> memory_;
    // Set by JitterBuf_Assign from memory_, so memory_ must not be resized afterwards. A
    // member-wise copy of this class would still point at the first object's instance.
    JitterBufInst* inst_ = nullptr;
};

constexpr int32_t kEngineTypes[] = {1, 2, 6, 7, 8, 9, 32, 33, 34, 35, 36};

TEST(jitter_buffer, sizes_its_packet_memory_for_the_engine) {
    instance jb;
    int32_t packets = 0, bytes = 0;
    // Both accepted network types come to 688 bytes per packet: 600 x 688 = 412800 here, and 30 x
    // 688 = 20640 = 20160 + 480 below.
    ASSERT_EQ(JitterBuf_GetRecommendedBufferSize(jb.get(), kEngineTypes, 11, 4, &packets, &bytes), 0);
    EXPECT_EQ(packets, 600);
    EXPECT_EQ(bytes, 412800);
    ASSERT_EQ(JitterBuf_GetRecommendedBufferSize(jb.get(), kEngineTypes, 11, 0, &packets, &bytes), 0);
    EXPECT_EQ(packets, 30);
    EXPECT_EQ(bytes, 20160 + 16 * 30);

    EXPECT_EQ(JitterBuf_GetRecommendedBufferSize(jb.get(), kEngineTypes, 11, 6, &packets, &bytes), -1);
    EXPECT_EQ(jb.error(), 1002);
    // 35 is a known type and 37 lies just past the last one, so a single unknown type is enough to
    // refuse the whole list.
    const int32_t unknown[] = {35, 37};
    EXPECT_EQ(JitterBuf_GetRecommendedBufferSize(jb.get(), unknown, 2, 4, &packets, &bytes), -1);
    EXPECT_EQ(jb.error(), 5006);
}

// A successful call leaves the last recorded error in place, and only the accepted Init sets it
// back to 0. The error column therefore depends on the rows before it, and moving or adding a row
// can change what later rows must expect.
TEST(jitter_buffer, set_up_refusals_record_their_codes) {
    instance jb;
    // 412800 divides evenly by the usual element sizes of 16 and 32 bytes, so the memory is as
    // large as the calls below claim.
    std::vector<std::max_align_t> packet_memory(412800 / sizeof(std::max_align_t));
    void* memory = packet_memory.data();
    struct step {
        const char* name;
        std::function<int()> call;
        int result;
        int error;  // recorded, or the previous one when the call succeeds
    };
    // The rows sit on both sides of each limit: 2 to 600 packets, at least 300 bytes, an extra
    // delay of at most 5000 and no playout mode above 3. Enough bytes for 2 packets is still too
    // little for 600, so the two arguments are also checked against each other.
    const step steps[] = {
        {"1 packet", [&] { return JitterBuf_AssignBuffer(jb.get(), 1, memory, 412800); }, -1, 4001},
        {"601 packets", [&] { return JitterBuf_AssignBuffer(jb.get(), 601, memory, 412800); }, -1, 4001},
        {"299 bytes", [&] { return JitterBuf_AssignBuffer(jb.get(), 2, memory, 299); }, -1, 4001},
        {"no memory", [&] { return JitterBuf_AssignBuffer(jb.get(), 2, nullptr, 412800); }, -1, 4001},
        {"slot arrays larger than the memory",
         [&] { return JitterBuf_AssignBuffer(jb.get(), 600, memory, 300); }, -1, 4001},
        {"600 packets", [&] { return JitterBuf_AssignBuffer(jb.get(), 600, memory, 412800); }, 0, 4001},
        {"300 bytes, 2 packets", [&] { return JitterBuf_AssignBuffer(jb.get(), 2, memory, 300); }, 0, 4001},
        {"44100 Hz", [&] { return JitterBuf_Init(jb.get(), 44100, 0); }, -1, 5009},
        {"8000 Hz clears the error", [&] { return JitterBuf_Init(jb.get(), 8000, 0); }, 0, 0},
        {"extra delay 5001", [&] { return JitterBuf_SetExtraDelay(jb.get(), 5001); }, -1, 1003},
        {"extra delay -1", [&] { return JitterBuf_SetExtraDelay(jb.get(), -1); }, -1, 1003},
        {"extra delay 5000", [&] { return JitterBuf_SetExtraDelay(jb.get(), 5000); }, 0, 1003},
        {"playout mode 4", [&] { return JitterBuf_SetPlayoutMode(jb.get(), 4, 600); }, -1, 1004},
        {"playout mode 3", [&] { return JitterBuf_SetPlayoutMode(jb.get(), 3, 600); }, 0, 1004},
        {"background-noise mode, unchecked", [&] { return JitterBuf_SetBgnMode(jb.get(), 7); }, 0, 1004},
    };
    for (const step& s : steps) {
        // The call must run before the error is read, so the two checks cannot change places.
        EXPECT_EQ(s.call(), s.result) << s.name;
        EXPECT_EQ(jb.error(), s.error) << s.name;
    }
    // The value 7 comes back as it was given, since the setter does not check its range.
    int32_t mode = 0;
    EXPECT_EQ(JitterBuf_GetBgnMode(jb.get(), &mode), 0);
    EXPECT_EQ(mode, 7);

    // Null instances fail without anything to record in.
    EXPECT_EQ(JitterBuf_Init(nullptr, 8000, 0), -1);
    EXPECT_EQ(JitterBuf_GetErrorCode(nullptr), -1);
    JitterBufInst* none = nullptr;
    // The pointer to fill is valid here, so it is the null memory that is refused.
    EXPECT_EQ(JitterBuf_Assign(&none, nullptr), -1);
}

// An instance is tied to the address it was assigned at. A byte copy holds the same contents at
// another address, and calls on it must be refused before they change anything.
TEST(jitter_buffer, an_instance_copied_elsewhere_is_refused) {
    instance jb;
    ASSERT_EQ(JitterBuf_Init(jb.get(), 8000, 0), 0);
    ASSERT_EQ(JitterBuf_SetBgnMode(jb.get(), 2), 0);
    instance copy;
    // Both objects got their size from JitterBuf_AssignSize, so the copy fits exactly and
    // overwrites everything the second constructor set up. The second object's own pointer lies
    // outside this memory and still leads to its own storage.
    std::memcpy(copy.memory(), jb.memory(), jb.bytes());
    EXPECT_EQ(JitterBuf_SetBgnMode(copy.get(), 1), -1);
    // This code is negative, unlike the positive ones that other refusals record.
    EXPECT_EQ(copy.error(), -1005);
    int32_t mode = 0;
    // The getter still reads the copied instance. The 2 came over with the bytes, so the refused
    // setter did not store its 1.
    JitterBuf_GetBgnMode(copy.get(), &mode);
    EXPECT_EQ(mode, 2);  // unchanged
    EXPECT_EQ(JitterBuf_RecIn(copy.get(), reinterpret_cast<const uint8_t*>("x"), 1, 0), -1);
}

// A detector that records its calls and answers as scripted.
struct fake_detector {
    // The results are set by each test, so a detector can be made to fail at either step. The
    // starting mode of -1 shows that no mode has been passed yet.
    int init_result = 0;
    int mode_result = 0;
    std::vector<std::string> calls;
    int32_t mode = -1;
};
int detector_init(void* s) {
    auto* d = static_cast<fake_detector*>(s);
    d->calls.push_back("init");
    return d->init_result;
}
int detector_mode(void* s, int32_t mode) {
    auto* d = static_cast<fake_detector*>(s);
    d->calls.push_back("mode");
    d->mode = mode;
    return d->mode_result;
}
// Detection is not recorded in calls, so the call counts below cover only init and mode.
int detector_detect(void*, int32_t, const int16_t*, int16_t) {
    return 1;
}

TEST(jitter_buffer, a_voice_activity_detector_is_initialised_when_installed) {
    instance jb;
    ASSERT_EQ(JitterBuf_Init(jb.get(), 16000, 0), 0);
    // The mode is stored even without a detector and is handed over when one is installed, which
    // is where the 3 below comes from.
    EXPECT_EQ(JitterBuf_SetVadMode(jb.get(), 3), 0) << "no detector yet";
    fake_detector ok;
    EXPECT_EQ(JitterBuf_SetVadInstance(jb.get(), &ok, &detector_init, &detector_mode, &detector_detect), 0);
    EXPECT_EQ(ok.calls, (std::vector<std::string>{"init", "mode"}));
    EXPECT_EQ(ok.mode, 3) << "the stored mode";
    ok.mode_result = 9;
    // With a detector in place its own result is passed back unchanged.
    EXPECT_EQ(JitterBuf_SetVadMode(jb.get(), 1), 9);

    fake_detector failing;
    failing.init_result = 4;
    failing.mode_result = 2;
    // The mode call is made even though init has failed, and the 6 returned reflects both results,
    // 4 and 2.
    EXPECT_EQ(JitterBuf_SetVadInstance(jb.get(), &failing, &detector_init, &detector_mode, &detector_detect),
              6);
    EXPECT_EQ(JitterBuf_SetVadMode(jb.get(), 2), 0) << "the failing detector was dropped";
    // The count is still 2, so the mode change above never reached the dropped detector.
    EXPECT_EQ(failing.calls.size(), 2u);

    // Init removes a detector; an incomplete one is stored without being initialised.
    fake_detector kept;
    ASSERT_EQ(JitterBuf_SetVadInstance(jb.get(), &kept, &detector_init, &detector_mode, &detector_detect), 0);
    ASSERT_EQ(JitterBuf_Init(jb.get(), 8000, 0), 0);
    EXPECT_EQ(JitterBuf_SetVadMode(jb.get(), 0), 0);
    EXPECT_EQ(kept.calls.size(), 2u);
    // Without a mode function the detector counts as incomplete. The call still succeeds, but
    // neither of its functions is run.
    EXPECT_EQ(JitterBuf_SetVadInstance(jb.get(), &kept, &detector_init, nullptr, &detector_detect), 0);
    EXPECT_EQ(kept.calls.size(), 2u);

    uint8_t waiting = 0;
    EXPECT_EQ(JitterBuf_GetWaitState(jb.get(), &waiting), 0);
    EXPECT_EQ(waiting, 1) << "the streaming pre-fill waits from Init on";
    // Starting from -1 proves that the zeros checked below were really written.
    int16_t samples = 0, first = -1, second = -1;
    uint8_t flag = 0;
    EXPECT_EQ(JitterBuf_GetFrameConstants(&samples, &flag), 0);
    EXPECT_EQ(samples, 240);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(JitterBuf_GetReservedPair(jb.get(), &first, &second), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
}

TEST(jitter_buffer, error_names_and_version) {
    struct name_case {
        int32_t code;
        int32_t length;
        const char* name;
        int result;
    };
    // The sign of a code is ignored, so -5003 and 4004 both find their names. CODEC_DB_NOT_EXIST
    // has 18 characters and needs 19 bytes with its terminator; in 18 bytes the text becomes empty
    // and not cut short, and the call still returns 0.
    const name_case cases[] = {
        {-5003, 64, "CODEC_DB_NOT_EXIST", 0},
        {4004, 64, "PBUFFER_INSERT_ERROR1", 0},
        {6400, 64, "iSAC ERROR", 0},
        {-1005, 64, "CORRUPT_INSTANCE", 0},
        {1, 64, "OTHER_ERROR", 0},
        {8000, 64, "UNKNOWN_ERROR", -1},
        {0, 64, "UNKNOWN_ERROR", -1},
        {-5003, 18, "", 0},  // one byte short of the terminator
        {-5003, 19, "CODEC_DB_NOT_EXIST", 0},
    };
    for (const name_case& c : cases) {
        char text[64];
        // The fill keeps a leftover zero byte from passing for a written terminator.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(JitterBuf_GetErrorName(c.code, text, c.length), c.result) << c.code;
        EXPECT_STREQ(text, c.name) << c.code << " in " << c.length;
    }
    char text[8] = "abc";
    // A length of 0 leaves no room even for a terminator, so unlike the too-short case above the
    // buffer must stay untouched.
    EXPECT_EQ(JitterBuf_GetErrorName(1, text, 0), -1);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(JitterBuf_GetErrorName(1, nullptr, 8), -1);
    // No length is passed, so the caller must provide room for the text: five characters and the
    // terminator.
    char version[6];
    EXPECT_EQ(JitterBuf_GetVersion(version), 0);
    EXPECT_STREQ(version, "3.3.0");
}

// --- the codec table -----------------------------------------------------------------

JitterBufCodecDef codec(int32_t type, int16_t payload_type, uint16_t rate = 16000) {
    JitterBufCodecDef c;
    c.codecType = type;
    c.payloadType = payload_type;
    c.sampleRate = rate;
    return c;
}

int16_t used(JitterBufInst* jb) {
    int16_t count = -1, capacity = -1;
    JitterBuf_CodecDbGetSizeInfo(jb, &count, &capacity);
    // The capacity is checked on each use, whatever the number of codecs registered.
    EXPECT_EQ(capacity, 47);
    return count;
}

// The rows build on one another: a payload type taken by one row is what a later row collides
// with. As in the set-up test, a success leaves the previous error, so accepted rows after the
// first still show 5008.
TEST(codec_table, registration_rules) {
    instance jb;
    struct add_case {
        const char* name;
        JitterBufCodecDef def;
        int result;
        int error;
    };
    const add_case cases[] = {
        {"SILK 112", codec(34, 112, 32000), 0, 0},
        {"SILK 112 again", codec(34, 112, 32000), -1, 5007},
        {"Opus on SILK's payload type", codec(35, 112, 48000), -1, 5007},
        {"type 20", codec(20, 100), -1, 5008},
        {"type 20 at 44100 Hz: the rate is checked first", codec(20, 100, 44100), -1, 5009},
        {"type 37", codec(37, 100), -1, 5008},
        {"type 0", codec(0, 100), -1, 5008},
        {"Opus 113", codec(35, 113, 48000), 0, 5008},
        {"comfort noise 13 at 8 kHz", codec(13, 13, 8000), 0, 5008},
        {"comfort noise 98 at 16 kHz", codec(13, 98, 16000), 0, 5008},
        {"comfort noise payload type taken", codec(1, 98, 8000), -1, 5007},
    };
    // A payload type belongs to one codec only, whichever type asks for it, and this includes the
    // extra ones held by comfort noise. Comfort noise itself may be added again with another
    // payload type and rate.
    for (const add_case& c : cases) {
        EXPECT_EQ(JitterBuf_CodecDbAdd(jb.get(), &c.def), c.result) << c.name;
        EXPECT_EQ(jb.error(), c.error) << c.name;
    }
    // The second comfort-noise rate made no entry of its own.
    EXPECT_EQ(used(jb.get()), 3);
    int32_t type = 0;
    const int32_t order[] = {34, 35, 13};
    // Positions follow the order of registration, not the type numbers.
    for (int16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(JitterBuf_CodecDbGetCodecInfo(jb.get(), i, &type), 0);
        EXPECT_EQ(type, order[i]);
    }
    // With three entries the valid positions are 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(JitterBuf_CodecDbGetCodecInfo(jb.get(), 3, &type), -1);
    EXPECT_EQ(jb.error(), 5002);
    EXPECT_EQ(JitterBuf_CodecDbGetCodecInfo(jb.get(), -1, &type), -1);
}

// These functions work on the table directly and return the negative code itself, where the
// instance calls return -1 and record it.
TEST(codec_table, lookups_follow_removals) {
    JitterBufCodecDb db;
    JitterBufCodecDb_Reset(&db);
    int state_a = 0, state_b = 0;
    JitterBufCodecDef silk = codec(34, 112, 32000);
    // Each codec gets its own state address, so the entry read after the removal shows that the
    // state moved along with its codec.
    silk.state = &state_a;
    JitterBufCodecDef opus = codec(35, 113, 48000);
    opus.state = &state_b;
    ASSERT_EQ(JitterBufCodecDb_Add(&db, silk), 0);
    ASSERT_EQ(JitterBufCodecDb_Add(&db, opus), 0);
    ASSERT_EQ(JitterBufCodecDb_Add(&db, codec(13, 13, 8000)), 0);
    ASSERT_EQ(JitterBufCodecDb_Add(&db, codec(13, 99, 48000)), 0);

    // The removed codec held position 0, so the later entries each move down one and the
    // type-to-position map must follow: 35 goes from 1 to 0 and 13 from 2 to 1.
    EXPECT_EQ(JitterBufCodecDb_Remove(&db, 34), 0);
    EXPECT_EQ(db.position[35], 0);
    EXPECT_EQ(db.position[13], 1);
    EXPECT_EQ(JitterBufCodecDb_TypeOfPayload(&db, 113), 35);
    EXPECT_EQ(JitterBufCodecDb_TypeOfPayload(&db, 112), -5004);
    EXPECT_EQ(JitterBufCodecDb_TypeOfPayload(&db, 99), 13);
    EXPECT_EQ(JitterBufCodecDb_PayloadOfType(&db, 35), 113);
    EXPECT_EQ(JitterBufCodecDb_PayloadOfType(&db, 34), -5003);
    EXPECT_EQ(JitterBufCodecDb_RateOfPayload(&db, 113), 48000);
    EXPECT_EQ(JitterBufCodecDb_RateOfPayload(&db, 99), 48000);
    EXPECT_EQ(JitterBufCodecDb_RateOfPayload(&db, 13), 8000);
    // An unknown payload type gives rate 0, not a negative code, so callers have to test for 0.
    EXPECT_EQ(JitterBufCodecDb_RateOfPayload(&db, 112), 0);
    JitterBufCodecEntry entry{};
    EXPECT_EQ(JitterBufCodecDb_Entry(&db, 35, &entry), 0);
    EXPECT_EQ(entry.state, &state_b);
    // A failed lookup also clears the output, which still held the other codec's state from the
    // call before.
    EXPECT_EQ(JitterBufCodecDb_Entry(&db, 34, &entry), -5002);
    EXPECT_EQ(entry.state, nullptr);
    EXPECT_EQ(db.entries[2].payloadType, -1);  // the freed last position
    // Two refusals are told apart: 34 is a valid type that is no longer registered, while 40 is
    // not a valid type at all.
    EXPECT_EQ(JitterBufCodecDb_Remove(&db, 34), -5005);
    EXPECT_EQ(JitterBufCodecDb_Remove(&db, 40), -5008);

    // Removing comfort noise forgets all its payload types.
    EXPECT_EQ(JitterBufCodecDb_Remove(&db, 13), 0);
    EXPECT_FALSE(JitterBufCodecDb_IsComfortNoise(&db, 99));
    // Payload type 99 belonged to comfort noise, so this registration succeeds only if the removal
    // released it.
    EXPECT_EQ(JitterBufCodecDb_Add(&db, codec(1, 99, 8000)), 0);
}

TEST(codec_table, holds_47_codecs) {
    // Only 20 types can be registered (1..15 and 32..36), one position each, so the last 27
    // positions are filled directly: the capacity is what is tested here.
    JitterBufCodecDb db;
    JitterBufCodecDb_Reset(&db);
    int16_t payload = 0;
    std::vector<int32_t> types;
    for (int32_t t = 1; t <= 36; ++t)
        if (t < 16 || t > 31) types.push_back(t);
    for (int32_t t : types)
        ASSERT_EQ(JitterBufCodecDb_Add(&db, codec(t, payload++)), 0) << t;
    EXPECT_EQ(db.count, 20);
    while (db.count < 47) {
        db.entries[db.count] = JitterBufCodecEntry{};
        // The fillers take payload types 220 to 246, clear of the 0 to 19 registered above and of
        // the 120 used below. They are not entered in the position map.
        db.entries[db.count].payloadType = static_cast<int16_t>(200 + db.count);
        ++db.count;
    }
    EXPECT_EQ(JitterBufCodecDb_Add(&db, codec(1, 120)), -5001);  // full, even for a known type
    // Removing type 5 closes the gap by moving the entries behind it down, so adding it again puts
    // it last, at position 46, and not back in its old place.
    EXPECT_EQ(JitterBufCodecDb_Remove(&db, 5), 0);
    EXPECT_EQ(JitterBufCodecDb_Add(&db, codec(5, 120)), 0);
    EXPECT_EQ(db.position[5], 46);
    EXPECT_EQ(db.count, 47);
}

// In these cases the length matters only for type 3, which splits into blocks of 38 or 50 bytes. A
// length of 40 is a multiple of neither, and 494 is a multiple of 38 but too long. Types 0, 13 and
// 20 have no rule.
TEST(codec_table, split_rules) {
    struct split_case {
        int32_t type;
        int32_t length;
        int result;
        int16_t code;
        int16_t value;
    };
    const split_case cases[] = {
        {3, 114, 0, 38, 160},                         // 3 x 38
        {3, 100, 0, 50, 240},                         // 2 x 50
        {3, 40, -4010, 0, 0}, {3, 494, -4010, 0, 0},  // 13 x 38, beyond 456
        {1, 0, 0, -12, 1},    {6, 0, 0, -12, 2},     {9, 0, 0, -22, 2}, {10, 0, 0, -14, 0},
        {15, 0, 0, 10, 80},   {35, 0, 0, -1, 0},     {14, 0, 0, -1, 0}, {13, 0, -5006, 0, 0},
        {20, 0, -5006, 0, 0}, {0, 0, -5006, 0, 0},
    };
    for (const split_case& c : cases) {
        JitterBufSplitRule rule{0, 0};
        EXPECT_EQ(JitterBufCodecDb_SplitRule(c.type, c.length, &rule), c.result) << c.type << "/" << c.length;
        // The rule is compared only after a success; what a refusal leaves in it is not part of
        // the test.
        if (c.result == 0) {
            EXPECT_EQ(rule.code, c.code) << c.type;
            EXPECT_EQ(rule.value, c.value) << c.type;
        }
    }
}

}  // namespace
