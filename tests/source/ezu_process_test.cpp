// The effects agent's adapters. Over the test module (plugins/ezuagent.so, which logs every
// call and answers what the test programs): each adapter opens one effect object on its
// role's sub-host, hands the agent picture blocks in the agent's formats and stops at the
// first status that is not 0. Without the module every operation fails, and nothing is tried
// again until Close.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/byte_order.h"
#include "os/module.h"
#include "source/dynamic_loaders.h"
#include "source/ezu_process.h"
#include "source/global_context.h"
#include "tests/source/fake_plugins.h"

namespace ezu_process_test {

using namespace Corvane;

// The slots of the global context's roles.
constexpr uint32_t kFilterSlot = 7;
constexpr uint32_t kBgrSlot = 8;
constexpr uint32_t kFdSlot = 9;

// IEZUProcessor's slots as the test module logs them.
constexpr int kSetParam = 1;
constexpr int kGetParam = 2;
constexpr int kInit = 3;
constexpr int kUninit = 4;
// The tests see this slot logged with code 1 when a picture is handed over alone and with code 2
// when an area follows the picture, so the code tells the two kinds of call apart.
constexpr int kSetInputs = 5;
constexpr int kProcess = 7;

// The loader below is a plain function that carries no state of its own, so it reads the folder
// from here. Set this before anything loads through LoadFromPluginFolder; a later change affects
// the next load.
std::string g_pluginFolder;

// Turns the bare file name asked for into a path in the test's folder. A null from the load is
// handed on as it is, and that is how the "no ezuagent.so" case reaches the adapters.
std::unique_ptr<os::module> LoadFromPluginFolder(const char* fileName) {
    return os::module::load(g_pluginFolder + "/" + fileName);
}

// Reads the word-th little-endian 32-bit value, counted in words and not bytes: word 3 starts at
// byte 12. There is no length here, so the caller must know that the record reaches 4 * word + 4
// bytes.
uint32_t Word(const uint8_t* bytes, int word) {
    return os::load_le32(bytes + 4 * word);
}

// Copies the block out, because a logged record is a byte array and need not be aligned for the
// pointers in an EZUPicture. The copied plane pointers still hold the addresses the adapter sent,
// so they can be compared with the test's own buffers.
EZUPicture PictureAt(const uint8_t* bytes) {
    EZUPicture picture;
    std::memcpy(&picture, bytes, sizeof picture);
    return picture;
}

// One of each adapter, as a case drives it.
struct adapters {
    // The cases often let these go out of scope without calling Close, and the fixture then
    // expects no live object. They must therefore be destroyed before TearDown runs, which holds
    // for locals of a test body.
    CEzuProcess_BGR bgr;
    CEzuProcess_FD fd;
    CEzuProcess_Filter filter;
};

// Pictures of 16 x 8 pixels for the members to hand over and write.
constexpr TvnSize kSize{16, 8};
// The buffers fit the largest use of a 16 x 8 picture: src has 64 bytes a row for 4-byte pixels,
// dst and mask have 16 bytes a row, and record has room for 18 header words (72 bytes) and then
// 128 mask bytes. All but src start as zeros, so an unwritten result can be told.
struct pictures {
    uint8_t src[3][64 * 8] = {};
    uint8_t dst[3][16 * 8] = {};
    uint8_t mask[16 * 8] = {};
    uint8_t record[72 + 16 * 8] = {};
    uint8_t result[4] = {};
    // Gives the planes different contents, wrapping at 256: plane 0 starts 0, 7, 14 and plane 1
    // starts 50, 57, 64. Rows differ as well: at stride 48 row 7 starts with byte 336, whose value
    // is 2352 mod 256 = 48, while row 0 starts with 0. Swapped planes or rows thus show up in the
    // comparisons.
    pictures() {
        for (int p = 0; p < 3; ++p)
            for (size_t i = 0; i < sizeof src[p]; ++i)
                src[p][i] = static_cast<uint8_t>(p * 50 + i * 7);
    }
};

// A role as the cases drive it: its slot, the kind of its object and a first operation.
struct role_case {
    const char* name;
    uint32_t slot;
    uint32_t kind;
    // Must be an operation that opens the adapter by itself, since the cases call it on a closed
    // adapter and expect the object to appear.
    std::function<bool(adapters&)> operate;
    std::function<void(adapters&)> close;
    // Answers null while the adapter has no open object; the cases use this to see that a failed
    // open or a Close left nothing behind.
    std::function<IEZUProcessor*(adapters&)> object;
};

// The table is built on the first call and shared by the tests. Its lambdas capture nothing and
// work on the adapters passed in, so no state passes from one case to the next through it.
const std::vector<role_case>& Roles() {
    static const std::vector<role_case> roles = {
        {"background replace", kBgrSlot, 1, [](adapters& a) { return a.bgr.SetNoImageMode(); },
         [](adapters& a) { a.bgr.Close(); }, [](adapters& a) { return a.bgr.GetEffectObject(); }},
        {"face detect", kFdSlot, 2,
         [](adapters& a) {
             // The status starts at 99 so that one left unwritten fails the check below. That
             // check accepts 0 or 3 and nothing else, so this operation suits cases where the open
             // is the one step that can fail; a refusal programmed for a later call would give
             // status 1 or 2.
             pictures p;
             uint32_t status = 99, detail = 0;
             const bool done = a.fd.Detect_Yuy2(0, p.src[0], 32, kSize, p.result, &status, &detail);
             EXPECT_EQ(status, done ? 0u : 3u) << "an open failure is status 3";
             return done;
         },
         [](adapters& a) { a.fd.Close(); }, [](adapters& a) { return a.fd.GetEffectObject(); }},
        {"filter", kFilterSlot, 5, [](adapters& a) { return a.filter.SetEffect(0, 1, nullptr, 0); },
         [](adapters& a) { a.filter.Close(); }, [](adapters& a) { return a.filter.GetEffectObject(); }},
    };
    return roles;
}

// Without the module: every role's acquire answers null.
class ezu_adapters_without_module : public testing::Test {
protected:
    // The global context is one object for the whole process, so whatever an earlier test left in
    // its roles is dropped first. Otherwise a sub-host that is still loaded could let these opens
    // succeed.
    void SetUp() override { CGlobalContext::Instance().Uninit(); }
    void TearDown() override {
        CGlobalContext::Instance().Uninit();
        SetTrustedModuleLoader(nullptr);
    }
};

// Runs the same checks for two ways of having no module: no loader at all, and a loader whose
// folder lacks the file. In both, the operation fails twice, no object appears and the role's user
// count stays at 0, so a failed acquire does not count as a user.
TEST_F(ezu_adapters_without_module, every_adapter_fails_and_takes_no_role) {
    const std::pair<const char*, std::function<void()>> absences[] = {
        {"no trusted loader", [] { SetTrustedModuleLoader(nullptr); }},
        {"no ezuagent.so",
         [] {
             g_pluginFolder = std::string(MIRAVON_FAKE_PLUGINS) + "-partial";
             SetTrustedModuleLoader(&LoadFromPluginFolder);
         }},
    };
    CGlobalContext& context = CGlobalContext::Instance();
    for (const auto& [absence, apply] : absences) {
        SCOPED_TRACE(absence);
        apply();
        for (const role_case& role : Roles()) {
            SCOPED_TRACE(role.name);
            // New adapters for each role and absence, because an adapter remembers a failed open
            // and would otherwise fail for that reason alone.
            adapters a;
            EXPECT_FALSE(role.operate(a));
            EXPECT_FALSE(role.operate(a)) << "and again";
            EXPECT_EQ(role.object(a), nullptr);
            EXPECT_EQ(context.GetSlotUsers(role.slot), 0u);
        }
        // The 7 is a marker: a failed query must return false and leave the caller's variable as
        // it was.
        uint32_t value = 7;
        EXPECT_FALSE(CEzuProcess_FD::QueryAgentParam(&value));
        EXPECT_EQ(value, 7u);
    }
}

// Over the test module; skipped when it was not built.
class ezu_adapters : public testing::Test {
protected:
    // Loads the module a first time to reach its record through the symbol fake_ezu, then clears
    // the programmed answers and the log, which may hold what an earlier test left. The adapters
    // load the same path later, and the tests rely on both seeing one record. When the module is
    // absent the skip leaves ezu_ null.
    void SetUp() override {
        g_pluginFolder = MIRAVON_FAKE_PLUGINS;
        SetTrustedModuleLoader(&LoadFromPluginFolder);
        probe_ = os::module::load(g_pluginFolder + "/ezuagent.so");
        if (probe_ == nullptr)
            GTEST_SKIP() << "the test module " << g_pluginFolder << "/ezuagent.so is not built";
        ezu_ = static_cast<fake_ezu_state*>(probe_->symbol("fake_ezu"));
        ASSERT_NE(ezu_, nullptr);
        ezu_->program = {};
        ezu_->calls = 0;
    }
    // Runs after a skipped SetUp too, hence the null check. The order matters: live objects are
    // counted before Uninit so that it cannot hide a leak, and the loader is removed last. The
    // probe_ member outlives this function, so the record stays readable throughout.
    void TearDown() override {
        if (ezu_ != nullptr) {
            EXPECT_EQ(ezu_->live_objects, 0) << "every object was destroyed";
        }
        context_.Uninit();
        SetTrustedModuleLoader(nullptr);
    }

    // Programs the result the module gives to a call of this slot and code. The tests reuse index
    // 0, so a new answer replaces the one before it, and assigning an empty entry or a whole empty
    // program takes the refusal away.
    void Answer(int index, int slot, uint32_t code, uint16_t result) {
        ezu_->program.answers[index] = {slot, code, result};
    }
    // The slots and codes logged, in order.
    std::vector<std::pair<int, uint32_t>> Sequence() const {
        std::vector<std::pair<int, uint32_t>> sequence;
        for (int i = 0; i < ezu_->calls; ++i)
            sequence.emplace_back(ezu_->call[i].slot, ezu_->call[i].code);
        return sequence;
    }
    // The last logged call of a slot and code; null when there is none.
    const fake_ezu_call* Last(int slot, uint32_t code) const {
        // Searches from the newest call back, so repeated calls give the latest. The pointer leads
        // into the module's log: setting calls to 0 and making new calls writes over the entry, so
        // read it before that.
        for (int i = ezu_->calls - 1; i >= 0; --i)
            if (ezu_->call[i].slot == slot && ezu_->call[i].code == code) return &ezu_->call[i];
        return nullptr;
    }
    // The value of a 4-byte SetParam.
    uint32_t ValueOf(uint32_t code) const {
        // A call with another size counts as missing, because its first word would not be the
        // whole value. The marker returned then matches no code the tests expect, so the caller's
        // own comparison fails as well.
        const fake_ezu_call* call = Last(kSetParam, code);
        if (call == nullptr || call->size != 4) {
            ADD_FAILURE() << "no 4-byte SetParam " << std::hex << code;
            return 0xDEADBEEF;
        }
        return Word(call->record, 0);
    }
    // The first picture of the last SetInputs.
    EZUPicture Input() const {
        const fake_ezu_call* call = Last(kSetInputs, 1);
        if (call == nullptr) call = Last(kSetInputs, 2);
        if (call == nullptr) {
            ADD_FAILURE() << "no SetInputs";
            return {};
        }
        // An input is logged as its descriptor followed directly by its data, so the first picture
        // starts one EZUInputDesc into the record.
        return PictureAt(call->record + sizeof(EZUInputDesc));
    }

    CGlobalContext& context_ = CGlobalContext::Instance();
    std::unique_ptr<os::module> probe_;  // keeps the module's record readable
    fake_ezu_state* ezu_ = nullptr;
};

using call_list = std::vector<std::pair<int, uint32_t>>;

// Shows that an adapter remembers the attempt and not just the missing object. The first open
// fails with result 6; then the module is set to succeed, yet the second operation logs no call
// and makes no object. Close clears the memory, and the third attempt makes exactly one object.
TEST_F(ezu_adapters, a_failed_open_is_not_retried_until_close) {
    for (const role_case& role : Roles()) {
        SCOPED_TRACE(role.name);
        adapters a;
        ezu_->program.create_object_result = 6;
        EXPECT_FALSE(role.operate(a));
        ezu_->program.create_object_result = 0;
        // The count keeps running across roles and tests, so it is compared with this snapshot and
        // not with a fixed number.
        const int made = ezu_->objects_made;
        ezu_->calls = 0;
        EXPECT_FALSE(role.operate(a)) << "the module would make the object now, but it is not asked";
        EXPECT_EQ(ezu_->calls, 0);
        EXPECT_EQ(ezu_->objects_made, made);
        EXPECT_EQ(context_.GetSlotUsers(role.slot), 0u);
        role.close(a);
        EXPECT_TRUE(role.operate(a)) << "Close allows a new attempt";
        EXPECT_EQ(ezu_->objects_made, made + 1);
    }
}

// Follows one object through its life: CreateObject with the role's kind, Init on the new object,
// reuse by a second operation, then Uninit and destruction on Close. User and host counts are
// compared with values taken just before, so the test does not depend on what the other roles
// hold.
TEST_F(ezu_adapters, an_effect_object_is_made_on_its_roles_sub_host_and_closed_in_order) {
    for (const role_case& role : Roles()) {
        SCOPED_TRACE(role.name);
        adapters a;
        // The mode must be set before the open, because it travels in the configuration that Init
        // receives. It is set in each round but shows up just for kind 1, whose two words are then
        // {1, 2}.
        ASSERT_TRUE(a.bgr.SetMode(2));
        const uint32_t users = context_.GetSlotUsers(role.slot);
        ezu_->calls = 0;
        ASSERT_TRUE(role.operate(a));
        const int hosts = ezu_->live_hosts;
        ASSERT_NE(role.object(a), nullptr);
        EXPECT_EQ(context_.GetSlotUsers(role.slot), users + 1);
        ASSERT_GE(ezu_->calls, 2);
        EXPECT_EQ(ezu_->call[0].slot, kFakeEzuCreateObject);
        EXPECT_EQ(ezu_->call[0].code, role.kind);
        // The running count doubles as the number of the newest object, which the log uses to name
        // the object a call was made on.
        const int object = ezu_->objects_made;
        EXPECT_EQ(ezu_->call[1].object, object);
        EXPECT_EQ(ezu_->call[1].slot, kInit);
        if (role.kind == 1) {
            ASSERT_NE(ezu_->call[1].data, nullptr);
            EXPECT_EQ(Word(ezu_->call[1].record, 0), 1u) << "the configuration {1, mode}";
            EXPECT_EQ(Word(ezu_->call[1].record, 1), 2u);
        } else {
            EXPECT_EQ(ezu_->call[1].data, nullptr) << "no configuration";
        }
        EXPECT_TRUE(role.operate(a));
        EXPECT_EQ(ezu_->objects_made, object) << "one object until Close";

        ezu_->calls = 0;
        role.close(a);
        // Uninit has to reach the object before it is destroyed. The destroy entry carries the
        // object's number as its code, which ties it to the object made above.
        EXPECT_EQ(Sequence(), (call_list{{kUninit, 0}, {kFakeEzuDestroyObject, uint32_t(object)}}));
        EXPECT_EQ(role.object(a), nullptr);
        EXPECT_EQ(context_.GetSlotUsers(role.slot), users);
        EXPECT_EQ(ezu_->live_hosts, role.slot == kFdSlot ? hosts - 1 : hosts)
            << "the face-detect sub-host goes with its last user, the others stay";
    }
}

// Checks that an open which fails half way undoes just what it did. After each failure the live
// objects, the role's users and the adapter's object are as they were before.
TEST_F(ezu_adapters, a_failing_create_or_init_leaves_nothing_and_gives_the_role_back) {
    struct failure {
        const char* name;
        uint16_t create, init;
        call_list calls;  // after CreateObject
    };
    // When CreateObject fails there is no object, so nothing follows it. When Init fails the
    // object exists, so it still gets Uninit and is then destroyed. The 0 beside the destroy entry
    // is filled in by the loop, since the object's number is not known until the attempt has been
    // made.
    const failure failures[] = {
        {"CreateObject fails", 6, 0, {}},
        {"Init fails", 0, 9, {{kInit, 0}, {kUninit, 0}, {kFakeEzuDestroyObject, 0}}},
    };
    for (const failure& f : failures) {
        SCOPED_TRACE(f.name);
        for (const role_case& role : Roles()) {
            SCOPED_TRACE(role.name);
            adapters a;
            const uint32_t users = context_.GetSlotUsers(role.slot);
            const int live = ezu_->live_objects;
            ezu_->program.create_object_result = f.create;
            ezu_->program.object_init_result = f.init;
            ezu_->calls = 0;
            EXPECT_FALSE(role.operate(a));
            call_list expected = {{kFakeEzuCreateObject, role.kind}};
            for (auto call : f.calls) {
                // Read after the attempt, so the count is the number of the object that was just
                // made and destroyed again.
                if (call.first == kFakeEzuDestroyObject) call.second = uint32_t(ezu_->objects_made);
                expected.push_back(call);
            }
            EXPECT_EQ(Sequence(), expected);
            EXPECT_EQ(ezu_->live_objects, live);
            EXPECT_EQ(role.object(a), nullptr);
            EXPECT_EQ(context_.GetSlotUsers(role.slot), users) << "the role was given back";
            ezu_->program = {};
        }
    }
}

// Two adapters share the role's sub-host but not an object. The first open may create the host, so
// the count is taken after it; the second open must leave it unchanged while the role's users go
// to 2.
TEST_F(ezu_adapters, two_adapters_of_one_role_make_two_objects_on_one_sub_host) {
    CEzuProcess_BGR first, second;
    ezu_->calls = 0;
    ASSERT_TRUE(first.EnsureOpen());
    const int hosts = ezu_->live_hosts;
    ASSERT_TRUE(second.EnsureOpen());
    EXPECT_EQ(ezu_->live_hosts, hosts);
    EXPECT_EQ(context_.GetSlotUsers(kBgrSlot), 2u);
    EXPECT_NE(first.GetEffectObject(), second.GetEffectObject());
    // CreateObject is logged against the host that makes the object, so here the entry's object
    // field is a host number. Equal numbers mean that both objects came from the same host.
    std::vector<int> hostsUsed;
    for (int i = 0; i < ezu_->calls; ++i)
        if (ezu_->call[i].slot == kFakeEzuCreateObject) hostsUsed.push_back(ezu_->call[i].object);
    ASSERT_EQ(hostsUsed.size(), 2u);
    EXPECT_EQ(hostsUsed[0], hostsUsed[1]);
}

// --- picture blocks ------------------------------------------------------------------------------

// Every byte the block does not list is 0.
void ExpectUnlistedBytesZero(const EZUPicture& picture) {
    // Compares raw bytes, so that bytes outside the members the tests name are checked as well.
    uint8_t bytes[sizeof(EZUPicture)];
    std::memcpy(bytes, &picture, sizeof bytes);
    // Half-open byte ranges that the block may fill: {4, 8} covers bytes 4 to 7. Bytes 0 to 3, 32
    // to 35, 48 to 51, 60 to 87 and those from 92 on must therefore be 0. A change to the layout
    // of EZUPicture has to be carried over here.
    const std::pair<size_t, size_t> listed[] = {{4, 8}, {8, 32}, {36, 48}, {52, 60}, {88, 92}};
    for (size_t i = 0; i < sizeof bytes; ++i) {
        bool isListed = false;
        for (const auto& [from, to] : listed)
            isListed = isListed || (i >= from && i < to);
        if (!isListed) {
            EXPECT_EQ(bytes[i], 0) << "byte " << i;
        }
    }
}

TEST(ezu_pictures, a_framework_picture_fills_the_block_by_its_format) {
    // Nothing reads these bytes; the memory just provides real addresses. The offsets 0, 1000 and
    // 2000 make each plane recognisable in the block.
    static uint8_t memory[4096];
    const uint8_t* const planes[3] = {memory, memory + 1000, memory + 2000};
    const uint8_t* const last = memory + 40 * 7;  // row 7 of 8 at stride 40
    struct format_case {
        VideoPixelFormat format;
        uint32_t code;
        const uint8_t* plane[3];
        int32_t stride[3];
    };
    // YV12 shares code 1 with I420 and has its second and third planes exchanged instead.
    // Two-plane formats repeat the chroma plane and packed ones the single plane, with the first
    // stride throughout. A flipped format starts at byte 280, the last row, with stride -40, so
    // seven steps lead back to byte 0. An unsupported format gives code 0 with null planes, though
    // version and size are still filled in.
    const format_case cases[] = {
        {VideoPixelFormat_I420, 1, {planes[0], planes[1], planes[2]}, {40, 20, 20}},
        {VideoPixelFormat_YV12, 1, {planes[0], planes[2], planes[1]}, {40, 20, 20}},
        {VideoPixelFormat_NV12, 2, {planes[0], planes[1], planes[1]}, {40, 40, 40}},
        {VideoPixelFormat_NV21, 3, {planes[0], planes[1], planes[1]}, {40, 40, 40}},
        {VideoPixelFormat_UYVY, 4, {planes[0], planes[0], planes[0]}, {40, 40, 40}},
        {VideoPixelFormat_YUY2, 5, {planes[0], planes[0], planes[0]}, {40, 40, 40}},
        {VideoPixelFormat_RGB24, 6, {planes[0], planes[0], planes[0]}, {40, 40, 40}},
        {VideoPixelFormat_RGB24VFlip, 6, {last, last, last}, {-40, -40, -40}},
        {VideoPixelFormat_BGR24, 7, {planes[0], planes[0], planes[0]}, {40, 40, 40}},
        {VideoPixelFormat_BGR24VFlip, 7, {last, last, last}, {-40, -40, -40}},
        {VideoPixelFormat_RGBA32, 8, {planes[0], planes[0], planes[0]}, {40, 40, 40}},
        {VideoPixelFormat_BGRA32, 9, {planes[0], planes[0], planes[0]}, {40, 40, 40}},
        {VideoPixelFormat_I420A, 0, {}, {}},
        {VideoPixelFormat_None, 0, {}, {}},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format);
        const EZUPicture picture = MakeEzuPicture(c.format, planes, 40, 20, kSize);
        EXPECT_EQ(picture.format, c.code);
        EXPECT_EQ(picture.version, 1u);
        EXPECT_EQ(picture.width, 16u);
        EXPECT_EQ(picture.height, 8u);
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(picture.plane[p], c.plane[p]) << "plane " << p;
            EXPECT_EQ(picture.stride[p], c.stride[p]) << "stride " << p;
        }
        ExpectUnlistedBytesZero(picture);
    }

    // One byte each is enough, because the two functions below store the addresses and do not
    // touch the pixels.
    uint8_t y[1], u[1], v[1];
    // The stride 24 is larger than the width 12 on purpose, so a mix-up of the two would show. The
    // mask's one plane fills all three plane entries.
    const EZUPicture mask = MakeEzuMaskPicture(y, 24, {12, 6});
    EXPECT_EQ(mask.format, 15u);
    EXPECT_EQ(mask.width, 12u);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(mask.plane[p], y);
        EXPECT_EQ(mask.stride[p], 24);
    }
    ExpectUnlistedBytesZero(mask);
    const EZUPicture output = MakeEzuOutputPicture(y, u, v, 32, 16, kSize);
    EXPECT_EQ(output.format, 1u) << "outputs are always I420";
    EXPECT_EQ(output.plane[1], u);
    EXPECT_EQ(output.plane[2], v);
    EXPECT_EQ(output.stride[0], 32);
    EXPECT_EQ(output.stride[2], 16);
    ExpectUnlistedBytesZero(output);
}

TEST(ezu_pictures, rotation_codes) {
    // Codes 2, 3 and 4 belong to exactly 90, 180 and 270; the other angles tried fall back to code
    // 1, the one for 0. Angles are not wrapped, so 450 is not taken as 90, nor -90 as 270.
    const std::pair<int, uint32_t> cases[] = {{0, 1},   {45, 1},  {90, 2},  {180, 3},
                                              {270, 4}, {-90, 1}, {360, 1}, {450, 1}};
    for (const auto& [degrees, code] : cases)
        EXPECT_EQ(EzuRotationCode(degrees), code) << degrees << " degrees";
}

// Each member of the five families, with the input it hands over.
struct member_case {
    const char* name;
    uint32_t code;
    int shape;  // 3: Y, U, V; 2: Y and chroma; 1: packed
    // The members of the different formats take different argument lists. Wrapping each one behind
    // a common signature lets a single loop call them all; the wrapper supplies the planes and
    // strides from the pictures it is given.
    std::function<bool(CEzuProcess_BGR&, pictures&)> replace, extract, maskPlane;
    std::function<bool(CEzuProcess_FD&, pictures&, uint32_t* status)> detect;
    std::function<bool(CEzuProcess_Filter&, pictures&)> filter;
};

// The arguments after the input that every member of a family takes.
#define MEMBER_OUT p.dst[0], p.dst[1], p.dst[2], 16, 8
// These tails expand to bare argument lists and use the names p and s from the place of use, so
// the lambdas below must call their parameters exactly that. As text they can also hold braced
// values such as {1, 2, 8, 4}, which a forwarding template could not deduce.
#define REPLACE_TAIL kSize, MEMBER_OUT, kSize
// This family takes an area, a number and a further size after the input size, and ends with the
// record instead of an output size. replace_and_extract_mask_writes_the_record shows where these
// values end up.
#define EXTRACT_TAIL kSize, {1, 2, 8, 4}, 77, {640, 360}, MEMBER_OUT, p.record
// Here the mask plane stands between the output planes and the strides, and the final size is that
// of mask and output together.
#define MASK_TAIL kSize, p.dst[0], p.dst[1], p.dst[2], p.mask, 16, 8, kSize
#define DETECT_TAIL kSize, p.result, s, nullptr
#define FILTER_TAIL REPLACE_TAIL

// The members of one input shape, called with that shape's planes.
template <class R, class E, class M, class D, class F>
member_case I420Members(R r, E e, M m, D d, F f) {
    // The five arguments are pointers to members and are captured by value, so the returned case
    // stays valid after this function ends. Their order must match the fields of member_case:
    // replace, extract, maskPlane, detect, filter.
    return {"I420",
            1,
            3,
            [=](CEzuProcess_BGR& a, pictures& p) {
                return (a.*r)(0, p.src[0], p.src[1], p.src[2], 16, 8, REPLACE_TAIL);
            },
            [=](CEzuProcess_BGR& a, pictures& p) {
                return (a.*e)(0, p.src[0], p.src[1], p.src[2], 16, 8, EXTRACT_TAIL);
            },
            [=](CEzuProcess_BGR& a, pictures& p) {
                return (a.*m)(0, p.src[0], p.src[1], p.src[2], 16, 8, MASK_TAIL);
            },
            [=](CEzuProcess_FD& a, pictures& p, uint32_t* s) {
                return (a.*d)(0, p.src[0], p.src[1], p.src[2], 16, 8, DETECT_TAIL);
            },
            [=](CEzuProcess_Filter& a, pictures& p) {
                // The filter family takes its settings block first, ahead of the rotation. Null is
                // allowed there and stands for a block of zeros.
                return (a.*f)(nullptr, 0, p.src[0], p.src[1], p.src[2], 16, 8, FILTER_TAIL);
            }};
}

template <class R, class E, class M, class D, class F>
member_case SemiPlanarMembers(const char* name, uint32_t code, R r, E e, M m, D d, F f) {
    // A two-plane member takes one stride for both planes: at 16 pixels a row of interleaved
    // chroma has 8 pairs, so 16 bytes, like the luma row.
    return {name,
            code,
            2,
            [=](CEzuProcess_BGR& a, pictures& p) { return (a.*r)(0, p.src[0], p.src[1], 16, REPLACE_TAIL); },
            [=](CEzuProcess_BGR& a, pictures& p) { return (a.*e)(0, p.src[0], p.src[1], 16, EXTRACT_TAIL); },
            [=](CEzuProcess_BGR& a, pictures& p) { return (a.*m)(0, p.src[0], p.src[1], 16, MASK_TAIL); },
            [=](CEzuProcess_FD& a, pictures& p, uint32_t* s) {
                return (a.*d)(0, p.src[0], p.src[1], 16, DETECT_TAIL);
            },
            [=](CEzuProcess_Filter& a, pictures& p) {
                return (a.*f)(nullptr, 0, p.src[0], p.src[1], 16, FILTER_TAIL);
            }};
}

template <class R, class E, class M, class D, class F>
member_case PackedMembers(const char* name, uint32_t code, int32_t stride, R r, E e, M m, D d, F f) {
    // Packed members take one plane and a stride that depends on the pixel size, so the caller
    // passes the stride in.
    return {
        name,
        code,
        1,
        [=](CEzuProcess_BGR& a, pictures& p) { return (a.*r)(0, p.src[0], stride, REPLACE_TAIL); },
        [=](CEzuProcess_BGR& a, pictures& p) { return (a.*e)(0, p.src[0], stride, EXTRACT_TAIL); },
        [=](CEzuProcess_BGR& a, pictures& p) { return (a.*m)(0, p.src[0], stride, MASK_TAIL); },
        [=](CEzuProcess_FD& a, pictures& p, uint32_t* s) { return (a.*d)(0, p.src[0], stride, DETECT_TAIL); },
        [=](CEzuProcess_Filter& a, pictures& p) {
            return (a.*f)(nullptr, 0, p.src[0], stride, FILTER_TAIL);
        }};
}

// Expands to five member pointers separated by commas, in the order the templates above take them.
// The suffix is pasted onto each name, so a format needs a member of that suffix in all five
// families or the table does not compile.
#define FAMILIES(suffix)                                                                   \
    &CEzuProcess_BGR::Replace_##suffix, &CEzuProcess_BGR::ReplaceAndExtractMask_##suffix,  \
        &CEzuProcess_BGR::ReplaceWithMaskPlane_##suffix, &CEzuProcess_FD::Detect_##suffix, \
        &CEzuProcess_Filter::Filter_##suffix

// The number after the name is the agent's format code that the block must carry. The packed
// strides are 16 pixels times the pixel size: 48 for 3 bytes, 64 for 4 and 32 for the 2-byte
// formats. Codes 8 and 15 have no entry, as they occur just for background images and masks.
const member_case kMembers[] = {
    I420Members(FAMILIES(I420)),
    PackedMembers("Bgr24", 7, 48, FAMILIES(Bgr24)),
    PackedMembers("Rgb24", 6, 48, FAMILIES(Rgb24)),
    PackedMembers("Bgra32", 9, 64, FAMILIES(Bgra32)),
    SemiPlanarMembers("Nv12", 2, FAMILIES(Nv12)),
    SemiPlanarMembers("Nv21", 3, FAMILIES(Nv21)),
    PackedMembers("Yuy2", 5, 32, FAMILIES(Yuy2)),
    PackedMembers("Uyvy", 4, 32, FAMILIES(Uyvy)),
};

#undef FAMILIES
#undef MEMBER_OUT
#undef REPLACE_TAIL
#undef EXTRACT_TAIL
#undef MASK_TAIL
#undef DETECT_TAIL
#undef FILTER_TAIL

TEST_F(ezu_adapters, every_member_hands_over_its_input_in_its_format) {
    // ReplaceAndExtractMask_ fails when the module reports no mask, so the flag is set for the
    // whole test.
    ezu_->program.mask_flags = 1;
    for (const member_case& m : kMembers) {
        SCOPED_TRACE(m.name);
        pictures p;
        // The plane pointers must equal the test's own, which shows that the adapter hands over
        // the caller's memory and makes no copy. The buffers in p thus have to live through the
        // call.
        const auto expectInput = [&](const char* family) {
            SCOPED_TRACE(family);
            const EZUPicture input = Input();
            EXPECT_EQ(input.format, m.code);
            EXPECT_EQ(input.width, kSize.width);
            EXPECT_EQ(input.height, kSize.height);
            EXPECT_EQ(input.plane[0], p.src[0]);
            switch (m.shape) {
                case 3:
                    EXPECT_EQ(input.plane[1], p.src[1]);
                    EXPECT_EQ(input.plane[2], p.src[2]);
                    EXPECT_EQ(input.stride[0], 16);
                    EXPECT_EQ(input.stride[1], 8);
                    EXPECT_EQ(input.stride[2], 8);
                    break;
                // There is a single interleaved chroma plane, so both chroma entries point to it
                // and use the luma stride.
                case 2:
                    EXPECT_EQ(input.plane[1], p.src[1]);
                    EXPECT_EQ(input.plane[2], p.src[1]);
                    EXPECT_EQ(input.stride[1], input.stride[0]);
                    EXPECT_EQ(input.stride[2], input.stride[0]);
                    break;
                default:
                    EXPECT_EQ(input.plane[1], p.src[0]);
                    EXPECT_EQ(input.plane[2], p.src[0]);
                    EXPECT_EQ(input.stride[1], input.stride[0]);
                    EXPECT_EQ(input.stride[2], input.stride[0]);
            }
            ExpectUnlistedBytesZero(input);
        };
        // One set of adapters serves the whole round, so the three background families run one
        // after another on the same open object.
        adapters a;
        EXPECT_TRUE(m.replace(a.bgr, p));
        expectInput("Replace_");
        EXPECT_TRUE(m.extract(a.bgr, p));
        expectInput("ReplaceAndExtractMask_");
        EXPECT_TRUE(m.maskPlane(a.bgr, p));
        expectInput("ReplaceWithMaskPlane_");
        uint32_t status = 7;
        EXPECT_TRUE(m.detect(a.fd, p, &status));
        expectInput("Detect_");
        EXPECT_EQ(status, 0u) << "a successful detection writes status 0";
        EXPECT_TRUE(m.filter(a.filter, p));
        expectInput("Filter_");
    }
}

TEST_F(ezu_adapters, a_bottom_up_picture_is_handed_over_by_its_last_row) {
    pictures p;
    CEzuProcess_BGR bgr;
    // Row 7 starts at byte 48 * 7 = 336. With stride -48 the picture's first row is the last one
    // in memory, and seven steps lead back to byte 0. The adapter must pass both on unchanged and
    // not turn the picture itself.
    const uint8_t* last = p.src[0] + 48 * 7;
    ASSERT_TRUE(bgr.Replace_Bgr24(0, last, -48, kSize, p.dst[0], p.dst[1], p.dst[2], 16, 8, kSize));
    const EZUPicture input = Input();
    EXPECT_EQ(input.format, 7u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(input.plane[i], last);
        EXPECT_EQ(input.stride[i], -48);
    }
    // The test module copies rows in the picture's order: the last row in memory comes first.
    EXPECT_EQ(std::memcmp(p.dst[0], last, 16), 0);
    EXPECT_EQ(std::memcmp(p.dst[0] + 16 * 7, p.src[0], 16), 0);
}

// --- background replacement ----------------------------------------------------------------------

TEST_F(ezu_adapters, background_replace_opens_once_with_its_mode_until_close) {
    // Follows the mode through two opens. Mode 2 is sent with the first Init; SetMode(1) is
    // accepted while the object is open but brings no new Init and no new object. Close then
    // forgets the mode along with the object, so the second Init carries {1, 0}, not {1, 1}. To
    // use a mode again, set it after Close and before the next open.
    CEzuProcess_BGR bgr;
    EXPECT_FALSE(bgr.SetMode(3));
    EXPECT_TRUE(bgr.SetMode(2));
    // Unlike the picture members, SetRotation does not open the adapter; on a closed one it fails.
    EXPECT_FALSE(bgr.SetRotation(90)) << "nothing to rotate before the open";
    ASSERT_TRUE(bgr.EnsureOpen());
    const fake_ezu_call* init = Last(kInit, 0);
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(Word(init->record, 1), 2u);
    EXPECT_TRUE(bgr.SetMode(1));
    IEZUProcessor* object = bgr.GetEffectObject();
    EXPECT_TRUE(bgr.EnsureOpen());
    EXPECT_EQ(bgr.GetEffectObject(), object) << "an open object keeps the mode it was opened with";
    bgr.Close();
    EXPECT_FALSE(bgr.IsOpenAttempted());
    // Clears the log so that the search below cannot find the Init of the first open.
    ezu_->calls = 0;
    ASSERT_TRUE(bgr.EnsureOpen());
    init = Last(kInit, 0);
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(Word(init->record, 0), 1u);
    EXPECT_EQ(Word(init->record, 1), 0u) << "Close set the mode back to 0";
}

TEST_F(ezu_adapters, rotations_are_sent_as_codes) {
    const std::pair<int, uint32_t> cases[] = {{0, 1}, {45, 1}, {90, 2}, {180, 3}, {270, 4}};
    adapters a;
    // SetRotation needs an open object, so the three are opened by hand. They share the angle
    // codes, but each effect has its own parameter: 0x30002, 0x40001 and 0xB0001.
    ASSERT_TRUE(a.bgr.EnsureOpen());
    ASSERT_TRUE(a.fd.EnsureOpen());
    ASSERT_TRUE(a.filter.EnsureOpen());
    for (const auto& [degrees, code] : cases) {
        SCOPED_TRACE(testing::Message() << degrees << " degrees");
        // Starts at 5 so that the 0 below proves that the module's result was written to the
        // caller.
        uint16_t answer = 5;
        EXPECT_TRUE(a.bgr.SetRotation(degrees));
        EXPECT_EQ(ValueOf(0x30002), code);
        EXPECT_TRUE(a.fd.SetRotation(degrees, &answer));
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(ValueOf(0x40001), code);
        EXPECT_TRUE(a.filter.SetRotation(degrees));
        EXPECT_EQ(ValueOf(0xB0001), code);
    }
}

TEST_F(ezu_adapters, replace_runs_four_calls_in_order_and_stops_at_the_first_refusal) {
    // The order is part of the contract: rotation and input must be in place before Process, and
    // the output is fetched after it. Each round refuses one step; the last round, with the index
    // equal to the number of steps, refuses none and must succeed.
    const call_list steps = {{kSetParam, 0x30002}, {kSetInputs, 1}, {kProcess, 0}, {kGetParam, 0x10002}};
    for (size_t refused = 0; refused <= steps.size(); ++refused) {
        SCOPED_TRACE(testing::Message() << "refused at step " << refused);
        CEzuProcess_BGR bgr;
        ASSERT_TRUE(bgr.EnsureOpen());
        ezu_->program.answers[0] = {};
        if (refused < steps.size()) Answer(0, steps[refused].first, steps[refused].second, 12);
        ezu_->calls = 0;
        pictures p;
        const bool done = bgr.Replace_I420(180, p.src[0], p.src[1], p.src[2], 16, 8, kSize, p.dst[0],
                                           p.dst[1], p.dst[2], 16, 8, kSize);
        EXPECT_EQ(done, refused == steps.size());
        // The refused call is itself logged, so a refusal at step 1 leaves two entries. In the
        // round without a refusal the minimum holds the count at 4 instead of 5.
        const size_t made = std::min(refused + 1, steps.size());
        EXPECT_EQ(Sequence(), call_list(steps.begin(), steps.begin() + made));
        if (!done) continue;
        EXPECT_EQ(ValueOf(0x30002), 3u);
        const fake_ezu_call* inputs = Last(kSetInputs, 1);
        EZUInputDesc desc;
        std::memcpy(&desc, inputs->record, sizeof desc);
        EXPECT_EQ(desc.kind, 2u);
        EXPECT_EQ(desc.size, sizeof(EZUPicture));
        // The output picture is passed through GetParam: the block names the caller's planes and
        // the module writes the pixels through them. The logged record is therefore the request,
        // not a result.
        const fake_ezu_call* get = Last(kGetParam, 0x10002);
        EXPECT_EQ(get->size, sizeof(EZUPicture));
        const EZUPicture output = PictureAt(get->record);
        EXPECT_EQ(output.format, 1u);
        EXPECT_EQ(output.plane[0], p.dst[0]);
        EXPECT_EQ(output.plane[2], p.dst[2]);
        EXPECT_EQ(output.stride[0], 16);
        EXPECT_EQ(output.stride[1], 8);
        EXPECT_EQ(output.width, 16u);
        // The test module copies its input into the output.
        EXPECT_EQ(std::memcmp(p.dst[0], p.src[0], 16 * 8), 0);
        // A chroma plane of a 16 x 8 I420 picture has half the width and half the height, so 8 x 4
        // bytes.
        EXPECT_EQ(std::memcmp(p.dst[2], p.src[2], 8 * 4), 0);
    }
}

TEST_F(ezu_adapters, replace_and_extract_mask_writes_the_record) {
    for (size_t i = 0; i < sizeof ezu_->program.mask; ++i)
        ezu_->program.mask[i] = static_cast<uint8_t>(i * 3 + 1);
    ezu_->program.mask_value = 0x5151;
    struct mask_case {
        const char* name;
        uint32_t flags;
        uint16_t maskAnswer;
        bool done;
    };
    // Bit 0 of the flags alone says whether there is a mask: 7 has it and succeeds, 6 does not and
    // fails. The last case has the flag but refuses the call that reads the mask.
    const mask_case cases[] = {
        {"a mask", 1, 0, true},
        {"a mask among other flags", 7, 0, true},
        {"no mask", 0, 0, false},
        {"no mask, other flags", 6, 0, false},
        {"the mask refused", 1, 4, false},
    };
    for (const mask_case& c : cases) {
        SCOPED_TRACE(c.name);
        ezu_->program.mask_flags = c.flags;
        ezu_->program.answers[0] = {};
        if (c.maskAnswer != 0) Answer(0, kGetParam, 0x30003, c.maskAnswer);
        CEzuProcess_BGR bgr;
        pictures p;
        // Fills the record with a marker, so a failed call that wrote to it would be noticed. The
        // picture is different: it is written even when the function returns false, so false does
        // not mean that the output planes are untouched.
        std::memset(p.record, 0xEE, sizeof p.record);
        ezu_->calls = 0;
        const bool done = bgr.ReplaceAndExtractMask_I420(0, p.src[0], p.src[1], p.src[2], 16, 8, kSize,
                                                         {2, 4, 10, 6}, 0xA1B2C3D4, {1280, 720}, p.dst[0],
                                                         p.dst[1], p.dst[2], 16, 8, p.record);
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(std::memcmp(p.dst[0], p.src[0], 16 * 8), 0) << "the output is written either way";
        const fake_ezu_call* inputs = Last(kSetInputs, 2);
        ASSERT_NE(inputs, nullptr) << "two inputs";
        EZUInputDesc rect;
        // The record holds descriptor, picture, descriptor, area. The second descriptor thus
        // starts after one descriptor and one picture, and the area's four words after two
        // descriptors and one picture.
        std::memcpy(&rect, inputs->record + sizeof(EZUInputDesc) + sizeof(EZUPicture), sizeof rect);
        EXPECT_EQ(rect.kind, 4u);
        EXPECT_EQ(rect.size, 16u);
        const uint8_t* area = inputs->record + 2 * sizeof(EZUInputDesc) + sizeof(EZUPicture);
        EXPECT_EQ(Word(area, 0), 2u);
        EXPECT_EQ(Word(area, 3), 6u);
        const fake_ezu_call* get = Last(kGetParam, 0x30003);
        ASSERT_NE(get, nullptr);
        EXPECT_EQ(get->size, sizeof(EZUMaskResult));
        EXPECT_EQ(Word(get->record, 0), 0u) << "the result is zeroed before the call";
        if (!c.done) {
            EXPECT_EQ(p.record[0], 0xEE) << "the record is left alone";
            continue;
        }
        // The expected 72-byte header. Words 0 to 3 repeat the area, words 4 to 6 are 16, 8 and 16
        // for the 16 x 8 mask, and word 7 is the module's mask value. Word 8 is the low 32 bits of
        // the record's own address. Words 12 to 14 carry the caller's number and size through
        // unchanged, and the remaining words are 0. The mask bytes follow at offset 72.
        const uint32_t header[18] = {
            2, 4, 10, 6,          16,   8,   16, 0x5151, uint32_t(reinterpret_cast<uintptr_t>(p.record)),
            0, 0, 0,  0xA1B2C3D4, 1280, 720, 0,  0,      0};
        for (int w = 0; w < 18; ++w)
            EXPECT_EQ(Word(p.record, w), header[w]) << "word " << w;
        EXPECT_EQ(std::memcmp(p.record + 72, ezu_->program.mask, 16 * 8), 0) << "w x h mask bytes";
    }
}

TEST_F(ezu_adapters, replace_with_mask_plane_names_the_callers_plane) {
    for (size_t i = 0; i < sizeof ezu_->program.mask; ++i)
        ezu_->program.mask[i] = static_cast<uint8_t>(255 - i);
    CEzuProcess_BGR bgr;
    pictures p;
    ASSERT_TRUE(bgr.EnsureOpen());
    ezu_->calls = 0;
    // The last size is {16, 6} while the input is 16 x 8, so the height in the blocks below tells
    // which size was used. Stride 16 serves both the mask and the output's first plane; 8 is for
    // the chroma planes.
    ASSERT_TRUE(bgr.ReplaceWithMaskPlane_Yuy2(270, p.src[0], 32, kSize, p.dst[0], p.dst[1], p.dst[2], p.mask,
                                              16, 8, {16, 6}));
    // The mask plane is named before Process because the module writes into it while processing.
    // Nothing is fetched afterwards for the mask; the last call is for the picture.
    EXPECT_EQ(Sequence(), (call_list{{kSetParam, 0x30002},
                                     {kSetInputs, 1},
                                     {kSetParam, 0x30004},
                                     {kProcess, 0},
                                     {kGetParam, 0x10002}}));
    const fake_ezu_call* set = Last(kSetParam, 0x30004);
    EXPECT_EQ(set->size, sizeof(EZUPicture));
    const EZUPicture mask = PictureAt(set->record);
    EXPECT_EQ(mask.format, 15u);
    EXPECT_EQ(mask.width, 16u);
    EXPECT_EQ(mask.height, 6u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mask.plane[i], p.mask);
        EXPECT_EQ(mask.stride[i], 16);
    }
    const EZUPicture output = PictureAt(Last(kGetParam, 0x10002)->record);
    EXPECT_EQ(output.format, 1u);
    EXPECT_EQ(output.stride[0], 16) << "the mask's stride";
    EXPECT_EQ(output.stride[1], 8);
    EXPECT_EQ(output.height, 6u) << "the mask's size";
    // The module keeps its mask in rows of 64 bytes and the caller's plane has rows of 16, so row
    // 2 is compared from byte 128 there and byte 32 here. Just the 6 rows of the given size are
    // checked.
    for (int row = 0; row < 6; ++row)
        EXPECT_EQ(std::memcmp(p.mask + 16 * row, ezu_->program.mask + 64 * row, 16), 0)
            << "the module filled row " << row << " during Process";
}

TEST_F(ezu_adapters, configuration_no_image_mode_and_background_images) {
    CEzuProcess_BGR bgr;
    const uint8_t config[5] = {9, 8, 7, 6, 5};
    // No EnsureOpen comes first, so SetConfig opens the adapter itself. The bytes go to the module
    // as they are, with their exact length of 5.
    ASSERT_TRUE(bgr.SetConfig(config, sizeof config));
    const fake_ezu_call* set = Last(kSetParam, 0x10008);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->size, 5u);
    EXPECT_EQ(std::memcmp(set->record, config, 5), 0);
    ASSERT_TRUE(bgr.SetNoImageMode());
    EXPECT_EQ(ValueOf(0x30006), 1u);

    pictures p;
    // The first number is the format code expected in the block. This is the one place in these
    // tests where an adapter sends code 8, for Rgba32.
    const std::pair<uint32_t, std::function<bool()>> images[] = {
        {1, [&] { return bgr.SetBackgroundImage_I420(p.src[0], p.src[1], p.src[2], 16, 8, kSize); }},
        {6, [&] { return bgr.SetBackgroundImage_Rgb24(p.src[0], 48, kSize); }},
        {9, [&] { return bgr.SetBackgroundImage_Bgra32(p.src[0], 64, kSize); }},
        {8, [&] { return bgr.SetBackgroundImage_Rgba32(p.src[0], 64, kSize); }},
    };
    for (const auto& [code, set_image] : images) {
        SCOPED_TRACE(testing::Message() << "code " << code);
        ezu_->calls = 0;
        ASSERT_TRUE(set_image());
        // The adapter has been open since SetConfig, so the log holds this one call and no opening
        // ones.
        ASSERT_EQ(Sequence(), (call_list{{kSetParam, 0x30001}})) << "no rotation";
        EXPECT_EQ(ezu_->call[0].size, sizeof(EZUPicture));
        const EZUPicture image = PictureAt(ezu_->call[0].record);
        EXPECT_EQ(image.format, code);
        EXPECT_EQ(image.plane[0], p.src[0]);
        EXPECT_EQ(image.width, 16u);
    }
}

// --- face detection ------------------------------------------------------------------------------

TEST(ezu_face_detect, module_results_map_to_statuses) {
    // Result 0 gives status 0, result 8 gives 1, and the other results tried give 2. Status 3 does
    // not come from this mapping; the detection members report it when the open fails.
    const std::pair<uint16_t, uint32_t> cases[] = {{0, 0}, {8, 1}, {13, 2}, {1, 2}, {0xFFFF, 2}};
    for (const auto& [code, status] : cases)
        EXPECT_EQ(CEzuProcess_FD::MapResultKind(code), status) << "code " << code;
}

TEST_F(ezu_adapters, a_detection_reports_the_status_of_the_first_refusal) {
    struct detect_case {
        const char* name;
        int slot;
        uint32_t code;
        uint16_t answer;
        uint32_t status;
        bool detailRead;
    };
    // Slot 0 means that no refusal is programmed. The same result gives the same status whichever
    // step it comes from. Result 13 also makes the adapter read the detail through parameter
    // 0x10004; with the other results that call is not made and the caller's 77 stays in place.
    const detect_case cases[] = {
        {"success", 0, 0, 0, 0, false},
        {"result 8", kGetParam, 0x40002, 8, 1, false},
        {"result 13", kGetParam, 0x40002, 13, 2, true},
        {"result 5", kGetParam, 0x40002, 5, 2, false},
        {"inputs refused with 8", kSetInputs, 1, 8, 1, false},
        {"process refused with 13", kProcess, 0, 13, 2, true},
    };
    ezu_->program.detection = 0x0A0B0C0D;
    ezu_->program.detail = 4242;
    for (const detect_case& c : cases) {
        SCOPED_TRACE(c.name);
        CEzuProcess_FD fd;
        ezu_->program.answers[0] = {};
        if (c.slot != 0) Answer(0, c.slot, c.code, c.answer);
        pictures p;
        uint32_t status = 99, detail = 77;
        const bool done = fd.Detect_Nv12(90, p.src[0], p.src[1], 16, kSize, p.result, &status, &detail);
        EXPECT_EQ(done, c.answer == 0);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(detail, c.detailRead ? 4242u : 77u);
        EXPECT_EQ(Last(kGetParam, 0x10004) != nullptr, c.detailRead);
        // The buffer starts as zeros, so after a refusal it must still read 0: the adapter does
        // not write a result of its own.
        uint32_t result = 0;
        std::memcpy(&result, p.result, 4);
        EXPECT_EQ(result, done ? 0x0A0B0C0Du : 0u) << "the result buffer is written by the module only";
        // Keeps this round's 0x10004 call out of the next search. The adapter is destroyed after
        // this line, so its closing calls open the next round's log; look entries up by slot and
        // code here, not by position.
        ezu_->calls = 0;
    }
}

TEST_F(ezu_adapters, a_refused_rotation_never_hands_over_the_picture) {
    // Pairs of module result and expected status, following the same mapping as a refusal at a
    // later step: 8 gives 1, while 13 and 3 give 2.
    const std::pair<uint16_t, uint32_t> refusals[] = {{8, 1}, {13, 2}, {3, 2}};
    ezu_->program.detail = 31;
    for (const auto& [answer, expected] : refusals) {
        SCOPED_TRACE(testing::Message() << "refused with " << answer);
        CEzuProcess_FD fd;
        Answer(0, kSetParam, 0x40001, answer);
        pictures p;
        uint32_t status = 99, detail = 0;
        EXPECT_FALSE(
            fd.Detect_I420(180, p.src[0], p.src[1], p.src[2], 16, 8, kSize, p.result, &status, &detail));
        EXPECT_EQ(status, expected);
        // A result of 13 brings the detail along even when the rotation is what was refused;
        // otherwise the starting 0 remains.
        EXPECT_EQ(detail, answer == 13 ? 31u : 0u);
        EXPECT_EQ(Last(kSetInputs, 1), nullptr);
        EXPECT_EQ(Last(kProcess, 0), nullptr);
        ezu_->calls = 0;
    }
}

TEST_F(ezu_adapters, the_agent_parameter_is_read_through_the_loader) {
    uint32_t value = 0;
    // The query needs no adapter: it takes the loader's role, slot 12, for the length of the call.
    // The user count of 0 afterwards shows that it does not keep the module in use.
    EXPECT_TRUE(CEzuProcess_FD::QueryAgentParam(&value));
    EXPECT_EQ(value, 0x00C0FFEEu);
    EXPECT_EQ(context_.GetSlotUsers(12), 0u) << "the loader is given back";
}

// --- filters -------------------------------------------------------------------------------------

TEST_F(ezu_adapters, filter_types_map_to_effect_codes_and_switch_on_with_data) {
    struct effect_case {
        bool second;  // SetEffect2
        int type;
        uint32_t effect;  // 0: refused
    };
    // SetEffect turns types 0 to 4 into effects 1 to 5, and SetEffect2 turns types 0 to 2 into
    // effects 6 to 8, so the same type means different effects in the two. A type outside its
    // range, negative ones included, is refused before the property is sent.
    const effect_case cases[] = {
        {false, 0, 1},  {false, 1, 2}, {false, 2, 3}, {false, 3, 4}, {false, 4, 5}, {false, 5, 0},
        {false, -1, 0}, {true, 0, 6},  {true, 1, 7},  {true, 2, 8},  {true, 3, 0},  {true, -1, 0},
    };
    CEzuProcess_Filter filter;
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    for (const effect_case& c : cases) {
        for (const bool withData : {true, false}) {
            SCOPED_TRACE(testing::Message() << (c.second ? "SetEffect2" : "SetEffect") << " type " << c.type
                                            << (withData ? " with data" : " without data"));
            ezu_->calls = 0;
            // A null block with length 6 counts as no data: the 0xB0003 call is left out and the
            // property switches the effect off, but the function still succeeds.
            const void* block = withData ? data : nullptr;
            const bool done = c.second ? filter.SetEffect2(c.type, 40 + c.type, block, 6)
                                       : filter.SetEffect(c.type, 40 + c.type, block, 6);
            EXPECT_EQ(done, c.effect != 0);
            if (c.effect == 0) {
                EXPECT_EQ(Last(kSetParam, 0xB0004), nullptr);
                continue;
            }
            const fake_ezu_call* dataCall = Last(kSetParam, 0xB0003);
            EXPECT_EQ(dataCall != nullptr, withData);
            if (dataCall != nullptr) {
                EXPECT_EQ(dataCall->size, sizeof(EZUEffectData));
                EZUEffectData sent;
                std::memcpy(&sent, dataCall->record, sizeof sent);
                EXPECT_EQ(sent.effect, c.effect);
                EXPECT_EQ(sent.id, uint32_t(40 + c.type));
                // The address is sent, not a copy of the bytes, so the caller's block must stay
                // alive for as long as the module may read it.
                EXPECT_EQ(sent.data, data) << "the module reads the caller's block";
                EXPECT_EQ(sent.length, 6u);
            }
            const fake_ezu_call* property = Last(kSetParam, 0xB0004);
            ASSERT_NE(property, nullptr);
            EXPECT_EQ(property->size, 28u);
            // The 28 bytes are seven words: effect, id, 0, the on switch and three zeros.
            // SetEffect2 with type 1 and data gives {7, 41, 0, 1, 0, 0, 0}; without data the
            // fourth word is 0.
            const uint32_t expected[7] = {c.effect, uint32_t(40 + c.type), 0, withData ? 1u : 0u, 0, 0, 0};
            for (int w = 0; w < 7; ++w)
                EXPECT_EQ(Word(property->record, w), expected[w]) << "word " << w;
        }
    }
}

TEST_F(ezu_adapters, effect_levels_and_colours) {
    // Pairs of level and percent. The low byte of the level counts, scaled to 100 and rounded
    // down: 128 * 100 / 255 = 50.2 gives 50, 127 gives 49 and 1 gives 0. 0x180 has the low byte
    // 0x80, which is 128, so it gives 50 too.
    const std::pair<uint32_t, uint32_t> levels[] = {{0, 0},    {128, 50}, {255, 100}, {0x180, 50},
                                                    {127, 49}, {1, 0},    {3, 1}};
    const uint8_t colour[3] = {0x12, 0x34, 0x56};
    CEzuProcess_Filter filter;
    for (const auto& [level, percent] : levels) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        ezu_->calls = 0;
        ASSERT_TRUE(filter.SetEffect2Values(1, 9, level, colour));
        // Both values go out under the same slot and code, and Last would show just the second.
        // Collecting the calls in log order checks the level first and the colour after it.
        std::vector<const fake_ezu_call*> sent;
        for (int i = 0; i < ezu_->calls; ++i)
            if (ezu_->call[i].slot == kSetParam && ezu_->call[i].code == 0xB0004)
                sent.push_back(&ezu_->call[i]);
        ASSERT_EQ(sent.size(), 2u);
        const uint32_t first[4] = {7, 9, 2, percent};
        // Word 2 tells which value follows in word 3: 2 for the level, 1 for the colour. The
        // colour's three bytes are packed with the first one highest, so 0x12, 0x34, 0x56 becomes
        // 0x123456.
        const uint32_t second[4] = {7, 9, 1, 0x123456};
        for (int w = 0; w < 4; ++w) {
            EXPECT_EQ(Word(sent[0]->record, w), first[w]) << "level word " << w;
            EXPECT_EQ(Word(sent[1]->record, w), second[w]) << "colour word " << w;
        }
    }
    EXPECT_FALSE(filter.SetEffect2Values(3, 9, 10, colour));
}

TEST_F(ezu_adapters, the_settings_block_is_1004_bytes_or_zeros) {
    CEzuProcess_Filter filter;
    // SetSettings does not open the adapter, so on a closed one it fails even though null is an
    // accepted argument.
    EXPECT_FALSE(filter.SetSettings(nullptr)) << "nothing to set before the open";
    ASSERT_TRUE(filter.EnsureOpen());
    uint8_t block[1004];
    // Setting the lowest bit keeps each byte from being 0, so no part of this block can pass for
    // the zeros sent in the second round.
    for (size_t i = 0; i < sizeof block; ++i)
        block[i] = static_cast<uint8_t>(i | 1);
    for (const uint8_t* given : {static_cast<const uint8_t*>(block), static_cast<const uint8_t*>(nullptr)}) {
        SCOPED_TRACE(given != nullptr ? "a block" : "none");
        ezu_->calls = 0;
        // Null does not skip the call: a full block of 1004 zeros is sent, which replaces settings
        // given earlier.
        ASSERT_TRUE(filter.SetSettings(given));
        const fake_ezu_call* call = Last(kSetParam, 0xB0002);
        ASSERT_NE(call, nullptr);
        ASSERT_EQ(call->size, 1004u);
        // The logged byte count is checked as well as the size before the loop reads the record,
        // so the comparison does not run past what was logged.
        ASSERT_EQ(call->bytes, 1004u);
        for (size_t i = 0; i < 1004; ++i)
            ASSERT_EQ(call->record[i], given != nullptr ? given[i] : 0) << "byte " << i;
    }
}

TEST_F(ezu_adapters, a_filtered_picture_runs_settings_rotation_input_process_output) {
    // Settings are sent with every picture and come first, even when the caller passes null as
    // here. A refusal at that step or at the rotation keeps the picture from being handed over at
    // all.
    const call_list steps = {
        {kSetParam, 0xB0002}, {kSetParam, 0xB0001}, {kSetInputs, 1}, {kProcess, 0}, {kGetParam, 0x10002}};
    // As in the background test, one round per refused step and a last one without a refusal.
    // Index 5 is that last round, and it alone reaches the checks of the output below.
    for (size_t refused = 0; refused <= steps.size(); ++refused) {
        SCOPED_TRACE(testing::Message() << "refused at step " << refused);
        CEzuProcess_Filter filter;
        ASSERT_TRUE(filter.EnsureOpen());
        ezu_->program.answers[0] = {};
        if (refused < steps.size()) Answer(0, steps[refused].first, steps[refused].second, 2);
        ezu_->calls = 0;
        pictures p;
        const bool done = filter.Filter_I420(nullptr, 90, p.src[0], p.src[1], p.src[2], 16, 8, kSize,
                                             p.dst[0], p.dst[1], p.dst[2], 16, 8, kSize);
        EXPECT_EQ(done, refused == steps.size());
        EXPECT_EQ(Sequence(), call_list(steps.begin(), steps.begin() + std::min(refused + 1, steps.size())));
        if (!done) continue;
        EXPECT_EQ(ValueOf(0xB0001), 2u);
        EXPECT_EQ(std::memcmp(p.dst[0], p.src[0], 16 * 8), 0);
        EXPECT_EQ(std::memcmp(p.dst[1], p.src[1], 8 * 4), 0);
    }
}

}  // namespace
