// The content factory: one object for GetContent(0); Init and Uninit nest; creations refuse
// before Init; the framework's own nodes come out ready, and the nodes of other components
// come from the makers they register, failing until they do.
#include <gtest/gtest.h>

#include <functional>

#include "source/content.h"
#include "source/global_context.h"
#include "source/miravon_video_source.h"
#include "source/recyclable_memory_buffer.h"
#include "source/repeaters.h"
#include "source/video_algorithm_nodes.h"
#include "source/video_background_erasers.h"
#include "source/video_background_nodes.h"
#include "source/video_face_detector.h"
#include "source/video_filter.h"
#include "source/video_reshaper.h"
#include "source/video_tee.h"
#include "source/virtual_as_background.h"
#include "tests/source/background_frames.h"
#include "tests/source/ezu_module_rig.h"
#include "tests/source/share_frames.h"
#include "tests/source/test_nodes.h"

namespace content_test {

using namespace Corvane;
using miravon::test::test_node;

GContent& Content() {
    return *GetContent(0);
}

// A transcode plug-in that decodes nothing and answers its check as told.
struct idle_plugin final : IMiravonVideoSourceTranscodePlugin {
    // Set by a test before a creation, to make the plug-in accept or refuse.
    int32_t check_result = CORVANE_OK;
    int resets = 0;
    int32_t check() override { return check_result; }
    // The comma expression counts the call and then answers CORVANE_OK; the receiver source test
    // reads the count at its end.
    int32_t drop_output() override { return ++resets, CORVANE_OK; }
    int32_t decode_packet(void*, uint32_t, uint32_t, uint32_t, IMemoryBufferAllocator*) override {
        return CORVANE_E_FAIL;
    }
    // Success with a null buffer means that there is no output. The five numbers are left
    // untouched, so a caller must look at the buffer before it uses them.
    int32_t take_output(IMemoryBuffer** buffer, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*) override {
        *buffer = nullptr;
        return CORVANE_OK;
    }
    int32_t release_packet(void*, uint32_t) override { return CORVANE_OK; }
};

// One creation of each kind, its result only.
const std::pair<const char*, std::function<int32_t()>> kCreations[] = {
    {"tee", [] { ITvnUnknown* o = nullptr; const int32_t r = Content().CreateVideoTee(&o); if (o) o->Release(); return r; }},
    {"container", [] { IContainer* o = nullptr; const int32_t r = Content().CreateContainer(&o); if (o) o->Release(); return r; }},
    {"adaptor", [] { ITvnUnknown* o = nullptr; const int32_t r = Content().CreateVideoDeliverAdaptor(&o); if (o) o->Release(); return r; }},
    {"share converter", [] { ITvnUnknown* o = nullptr; const int32_t r = Content().CreateASData2VideoFrameConverter(nullptr, &o); if (o) o->Release(); return r; }},
    {"share tee", [] { ITvnUnknown* o = nullptr; const int32_t r = Content().CreateASTee(&o); if (o) o->Release(); return r; }},
    {"share coordinator", [] { ITvnUnknown* o = nullptr; const int32_t r = Content().CreateASCoordinator(&o); if (o) o->Release(); return r; }},
    {"share adaptor", [] { ITvnUnknown* o = nullptr; const int32_t r = Content().CreateASDeliverAdaptor(&o); if (o) o->Release(); return r; }},
    {"video repeater", [] { IVideoRepeater* o = nullptr; const int32_t r = Content().CreateVideoRepeater(&o); if (o) o->Release(); return r; }},
    {"share repeater", [] { IASRepeater* o = nullptr; const int32_t r = Content().CreateASRepeater(&o); if (o) o->Release(); return r; }},
    {"background extractor", [] { IVideoBackgroundExtractor* o = nullptr; const int32_t r = Content().CreateVideoBackgroundExtractor(nullptr, &o); if (o) o->Release(); return r; }},
    {"background replacer", [] { IVideoBackgroundReplacer* o = nullptr; const int32_t r = Content().CreateVideoBackgroundReplacer(&o); if (o) o->Release(); return r; }},
    {"reshaper", [] { IVideoReshaper* o = nullptr; const int32_t r = Content().CreateVideoReshaper(&o); if (o) o->Release(); return r; }},
    {"effector", [] { IVideoEffector* o = nullptr; const int32_t r = Content().CreateVideoEffector(&o); if (o) o->Release(); return r; }},
    {"cubic converter", [] { ITvnUnknown* o = nullptr; const int32_t r = Content().CreateVideoDirectionalCubicConverter(&o); if (o) o->Release(); return r; }},
    {"beautifier", [] { IVideoFaceBeautifier* o = nullptr; const int32_t r = Content().CreateVideoFaceBeautifier(&o); if (o) o->Release(); return r; }},
    {"temporal denoise", [] { IVideoTemporalDenoise* o = nullptr; const int32_t r = Content().CreateVideoTemporalDenoise(&o); if (o) o->Release(); return r; }},
    {"light adaption", [] { IVideoLightAdaption* o = nullptr; const int32_t r = Content().CreateVideoLightAdaption(&o); if (o) o->Release(); return r; }},
    {"video filter", [] { IVideoFilter* o = nullptr; const int32_t r = Content().CreateVideoFilter(&o); if (o) o->Release(); return r; }},
    {"effects-module video filter", [] { IVideoFilter* o = nullptr; const int32_t r = Content().CreateVideoFilter_EZU(&o); if (o) o->Release(); return r; }},
    {"face detector", [] { ITvnUnknown* o = nullptr; const int32_t r = Content().CreateVideoFaceDetector(&o); if (o) o->Release(); return r; }},
    {"frame face detector", [] { IFrameFaceDetector* o = nullptr; const int32_t r = Content().CreateFrameFaceDetector_EZU(&o); if (o) o->Release(); return r; }},
    {"effects-module background replacer", [] { IVideoBackgroundReplacer* o = nullptr; const int32_t r = Content().CreateVideoBackgroundReplacer_EZU(&o, 0, nullptr, 0, 15.0f); if (o) o->Release(); return r; }},
    {"eraser agent", [] { const EraserAgentConfig c; IVideoBackgroundEraser* o = nullptr; const int32_t r = Content().CreateVideoBackgroundEraserAgent(&c, &o); if (o) o->Release(); return r; }},
    {"backdrop helper", [] { IVideoBackgroundExtractHelper* o = nullptr; const int32_t r = Content().CreateVideoBackgroundExtractHelper(&o); if (o) o->Release(); return r; }},
    {"renderer", [] { IVideoRenderer* o = nullptr; return Content().CreateVideoRendererSimple(0, &o); }},
    {"session", [] { IDSSession* o = nullptr; return Content().CreateDSSession(nullptr, &o); }},
    {"receiver video source", [] {
         static idle_plugin plugin;
         IMiravonVideoSource* o = nullptr;
         // The null second argument is accepted here and in the receiver source test; the plug-in
         // is the argument that must be given.
         const int32_t r = Content().CreateMiravonVideoSource(&plugin, nullptr, &o);
         if (o) o->Release();
         return r;
     }},
};

TEST(content, is_one_object_whose_inits_nest) {
    // Index 0 is the one that has a factory; 1 gives null, so the result must be checked before
    // use when the index varies.
    EXPECT_EQ(GetContent(1), nullptr);
    EXPECT_EQ(GetContent(0), GetContent(0));
    EXPECT_NE(Content().GetHelper(), nullptr);
    EXPECT_EQ(Content().InitCom(), CORVANE_OK);
    // GetHelper and InitCom have just worked without Init; the creations must not. This test needs
    // an init count of zero at its start, which is why the fixtures below give back each Init in
    // TearDown.
    for (const auto& [name, create] : kCreations)
        EXPECT_EQ(create(), CORVANE_E_NOTINITIALIZED) << name << " before Init";

    ASSERT_EQ(Content().Init(), CORVANE_OK);
    EXPECT_NE(CGlobalContext::Instance().GetClock(), nullptr) << "the global context runs";
    ASSERT_EQ(Content().Init(), CORVANE_OK);
    EXPECT_EQ(Content().Uninit(), CORVANE_OK);
    // Two Inits and one Uninit leave the count at 1. The tee, first in the table, stands for the
    // other creations here.
    EXPECT_EQ(kCreations[0].second(), CORVANE_OK) << "still initialised after one of two Uninits";
    EXPECT_EQ(Content().Uninit(), CORVANE_OK);
    EXPECT_EQ(CGlobalContext::Instance().GetClock(), nullptr) << "torn down by the last Uninit";
    for (const auto& [name, create] : kCreations)
        EXPECT_EQ(create(), CORVANE_E_NOTINITIALIZED) << name << " after the last Uninit";
    // A surplus Uninit is refused and so cannot upset a later Init.
    EXPECT_EQ(Content().Uninit(), CORVANE_E_NOTINITIALIZED);
}

class content_nodes : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Content().Init(), CORVANE_OK); }
    // Runs after a failed test body too, so the init count returns to zero for the next test.
    void TearDown() override { Content().Uninit(); }
};

TEST_F(content_nodes, the_framework_s_own_nodes_come_out_ready) {
    // After Init a null output is an invalid argument. Before Init the answer to a creation is
    // CORVANE_E_NOTINITIALIZED.
    EXPECT_EQ(Content().CreateVideoTee(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateContainer(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVideoDeliverAdaptor(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateMemoryBufferAllocator(1, 16, nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVideoRepeater(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateASRepeater(nullptr), CORVANE_E_INVALIDARG);

    // Repeaters need the framework's clock, which Init starts.
    IVideoRepeater* videoRepeater = nullptr;
    ASSERT_EQ(Content().CreateVideoRepeater(&videoRepeater), CORVANE_OK);
    videoRepeater->Release();
    IASRepeater* asRepeater = nullptr;
    ASSERT_EQ(Content().CreateASRepeater(&asRepeater), CORVANE_OK);
    asRepeater->Release();

    ITvnUnknown* made = nullptr;
    ASSERT_EQ(Content().CreateVideoTee(&made), CORVANE_OK);
    // The smart pointer takes over the reference that the creation returned, so `made` can be used
    // again for the adaptor without a leak.
    CTvnPtr<ITvnUnknown> tee(made);
    CTvnPtr<IVideoTeeOutput> teeOutput;
    EXPECT_EQ(teeOutput.Query(tee.get(), IID_IVideoTeeOutput), CORVANE_OK);

    // An adaptor's thread carries a frame to the tee's input.
    ASSERT_EQ(Content().CreateVideoDeliverAdaptor(&made), CORVANE_OK);
    CTvnPtr<ITvnUnknown> adaptor(made);
    const auto sink = test_node::make();
    // The sink is attached before a frame enters the chain. The adaptor delivers from its own
    // thread, so a frame that passed the tee before this line would have no one to receive it.
    ASSERT_EQ(teeOutput->Connect(sink.get()), CORVANE_OK);
    ASSERT_EQ(Content().GetHelper()->ConnectVideo(adaptor.get(), tee.get()), CORVANE_OK);
    CTvnPtr<IVideoInput> input;
    ASSERT_EQ(input.Query(adaptor.get(), IID_IVideoInput), CORVANE_OK);
    ASSERT_EQ(input->Deliver(miravon::test::make_frame(9).get()), CORVANE_OK);
    // Deliver returns once the adaptor has accepted the frame, not when it has arrived, so the
    // test has to wait before it reads received().
    ASSERT_TRUE(sink->wait_for(1));
    EXPECT_EQ(sink->received()[0].id, 9u);
    GHelper* helper = Content().GetHelper();
    EXPECT_EQ(helper->DisconnectVideoAll(adaptor.get()), CORVANE_OK);
    // The sink is still attached to the tee at this point. Being free means that another input can
    // be added, which for a tee does not depend on those it has.
    EXPECT_EQ(helper->IsVideoOutputFree(tee.get()), CORVANE_OK) << "a tee is always free";
    EXPECT_EQ(helper->InsertVideoAfter(tee.get(), adaptor.get()), CORVANE_E_FAIL) << "a helper's false";
    // Locals are destroyed in reverse order, so the test's hold on the sink ends before its hold
    // on the tee. The connection is taken apart first.
    teeOutput->Disconnect(sink.get());

    const struct {
        uint32_t recyclable, alignment;
        bool pooled;
    } allocators[] = {{1, 32, true}, {0x100, 16, false}, {0, 64, false}};
    // The flag is a uint32 of which the low byte decides: 1 gives a pooled allocator, while 0x100
    // has a low byte of 0 and gives a plain one, just as 0 does.
    for (const auto& a : allocators) {
        IMemoryBufferAllocator* allocator = nullptr;
        ASSERT_EQ(Content().CreateMemoryBufferAllocator(a.recyclable, a.alignment, &allocator), CORVANE_OK);
        const CTvnPtr<IMemoryBufferAllocator> hold(allocator);
        uint32_t alignment = 0;
        allocator->GetAlignment(&alignment);
        EXPECT_EQ(alignment, a.alignment);
        // The interface does not tell the two kinds apart, so the concrete class is asked for. A
        // null result means the allocator that does not recycle.
        auto* pooled = dynamic_cast<CRecyclableMemoryBufferAllocator*>(allocator);
        EXPECT_EQ(pooled != nullptr, a.pooled) << "only the low byte of the flag counts";
        if (pooled != nullptr) {
            EXPECT_EQ(pooled->GetName(), "N/A");
        }
    }
}

TEST_F(content_nodes, the_background_nodes_are_the_framework_s_own) {
    EXPECT_EQ(Content().CreateVideoBackgroundExtractHelper(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVideoBackgroundExtractor(nullptr, nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVideoBackgroundReplacer(nullptr), CORVANE_E_INVALIDARG);

    // The extractor calls the sink it was made with on its first frame.
    struct counting_sink final : FirstFrameSink {
        int calls = 0;
        // The sink is handed over as a plain pointer and is declared before the extractor, so it
        // is still there when the extractor goes.
        void OnFirstFrame() override { ++calls; }
    } sink;
    IVideoBackgroundExtractor* extractor = nullptr;
    ASSERT_EQ(Content().CreateVideoBackgroundExtractor(&sink, &extractor), CORVANE_OK);
    const CTvnPtr<IVideoBackgroundExtractor> holdExtractor(extractor);
    // AddRef returns the new count, so 2 means that exactly one reference existed before. The
    // Release that follows takes the probe's reference back; without it the node would outlive its
    // holder. The same pair of calls is used for the other nodes below.
    EXPECT_EQ(extractor->AddRef(), 2u) << "the caller holds the only reference";
    extractor->Release();
    CTvnPtr<IVideoInput> input;
    ASSERT_EQ(input.Query(extractor, IID_IVideoInput), CORVANE_OK);
    // No output is connected, and the frame is accepted all the same: the sink is called because a
    // frame came in, not because one was passed on.
    EXPECT_EQ(input->Deliver(miravon::test::make_frame(1).get()), CORVANE_OK);
    EXPECT_EQ(sink.calls, 1);

    IVideoBackgroundReplacer* replacer = nullptr;
    ASSERT_EQ(Content().CreateVideoBackgroundReplacer(&replacer), CORVANE_OK);
    const CTvnPtr<IVideoBackgroundReplacer> holdReplacer(replacer);
    // A newly made plain replacer refuses this mode, whereas the effects module's replacer accepts
    // it in a later test.
    EXPECT_EQ(replacer->SetNoImageMode(), CORVANE_E_FAIL);

    IVideoBackgroundExtractHelper* helper = nullptr;
    ASSERT_EQ(Content().CreateVideoBackgroundExtractHelper(&helper), CORVANE_OK);
    const CTvnPtr<IVideoBackgroundExtractHelper> holdHelper(helper);
    BackdropColour colour;
    // Only the missing frame is at fault here, since the place for the colour is given.
    EXPECT_EQ(helper->LearnBackdrop(nullptr, &colour), CORVANE_E_INVALIDARG);
}

TEST_F(content_nodes, the_reshaping_and_single_algorithm_nodes_are_the_framework_s_own) {
    EXPECT_EQ(Content().CreateVideoReshaper(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVideoEffector(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVideoDirectionalCubicConverter(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVideoFaceBeautifier(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVideoTemporalDenoise(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVideoLightAdaption(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVideoFilter(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVideoFilter_EZU(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVideoFaceDetector(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateFrameFaceDetector_EZU(nullptr), CORVANE_E_INVALIDARG);

    const struct {
        const char* name;
        // The creations have different output types, so each is wrapped to take a void**, and one
        // loop can check them all. The id beside it is the interface that sets the node apart; the
        // cubic converter and the face detector are handed out as a bare ITvnUnknown, so for them
        // the query is what shows the kind.
        std::function<int32_t(void**)> create;
        const TVNGUID* iid;
    } nodes[] = {
        {"reshaper", [](void** o) { return Content().CreateVideoReshaper(reinterpret_cast<IVideoReshaper**>(o)); },
         &IID_IVideoReshaper},
        {"effector", [](void** o) { return Content().CreateVideoEffector(reinterpret_cast<IVideoEffector**>(o)); },
         &IID_IVideoEffector},
        {"cubic converter",
         [](void** o) { return Content().CreateVideoDirectionalCubicConverter(reinterpret_cast<ITvnUnknown**>(o)); },
         &IID_IVideoAccelInput},
        {"beautifier",
         [](void** o) { return Content().CreateVideoFaceBeautifier(reinterpret_cast<IVideoFaceBeautifier**>(o)); },
         &IID_IVideoFaceBeautifier},
        {"temporal denoise",
         [](void** o) { return Content().CreateVideoTemporalDenoise(reinterpret_cast<IVideoTemporalDenoise**>(o)); },
         &IID_IVideoTemporalDenoise},
        {"light adaption",
         [](void** o) { return Content().CreateVideoLightAdaption(reinterpret_cast<IVideoLightAdaption**>(o)); },
         &IID_IVideoLightAdaption},
        {"video filter", [](void** o) { return Content().CreateVideoFilter(reinterpret_cast<IVideoFilter**>(o)); },
         &IID_IVideoFilter},
        {"effects-module video filter",
         [](void** o) { return Content().CreateVideoFilter_EZU(reinterpret_cast<IVideoFilter**>(o)); },
         &IID_IVideoFilter},
        {"face detector",
         [](void** o) { return Content().CreateVideoFaceDetector(reinterpret_cast<ITvnUnknown**>(o)); },
         &IID_IVideoInputGuard},
    };
    for (const auto& n : nodes) {
        SCOPED_TRACE(n.name);
        void* out = nullptr;
        ASSERT_EQ(n.create(&out), CORVANE_OK);
        // The pointer was stored through a void**, so reading it as an ITvnUnknown relies on each
        // of these interfaces having that base at its very start. A node whose interface is laid
        // out otherwise cannot join this table.
        const CTvnPtr<ITvnUnknown> node(static_cast<ITvnUnknown*>(out));
        EXPECT_EQ(node->AddRef(), 2u) << "the caller holds the only reference";
        node->Release();
        CTvnPtr<ITvnUnknown> own;
        EXPECT_EQ(own.Query(node.get(), *n.iid), CORVANE_OK);
        // A frame goes through to the node's output.
        CTvnPtr<IVideoInput> input;
        ASSERT_EQ(input.Query(node.get(), IID_IVideoInput), CORVANE_OK);
        CTvnPtr<IVideoOutput> output;
        ASSERT_EQ(output.Query(node.get(), IID_IVideoOutput), CORVANE_OK);
        const auto sink = test_node::make();
        output->Connect(sink.get());
        EXPECT_EQ(input->Deliver(miravon::test::make_picture({.repeated = false}).get()), CORVANE_OK);
        // There is no wait here, unlike with the adaptor: these nodes hand the frame on within the
        // Deliver call, so it has arrived when that returns.
        EXPECT_EQ(sink->received().size(), 1u);
        // The sink was declared after the node and ends first, so the connection is ended by hand.
        output->Disconnect();
    }
    // The effects module's frame detector has no pins; the module opens on its first use.
    IFrameFaceDetector* detector = nullptr;
    ASSERT_EQ(Content().CreateFrameFaceDetector_EZU(&detector), CORVANE_OK);
    const CTvnPtr<IFrameFaceDetector> holdDetector(detector);
    EXPECT_EQ(detector->AddRef(), 2u);
    detector->Release();
    CTvnPtr<IVideoInput> noInput;
    // A pin query must fail and not return a part that does nothing. The detector is used by
    // direct calls and cannot be put into a chain of nodes.
    EXPECT_EQ(noInput.Query(detector, IID_IVideoInput), CORVANE_E_NOINTERFACE);
    // Their maker slots are gone: nothing can stand in for them.
    for (const uint32_t slot : {30u, 31u, 43u, 44u, 45u, 48u, 40u, 46u, 47u, 49u})
        EXPECT_FALSE(SetNodeMaker(static_cast<ContentNodeSlot>(slot), nullptr)) << slot;
}

TEST_F(content_nodes, the_eraser_agent_is_the_framework_s_own) {
    const EraserAgentConfig extraction{EraserAgent_BackgroundExtraction, 0}, unknown{2, 0};
    // A made-up non-null value, never followed, so that the null found after the failed creation
    // proves that the factory cleared the output. With null at the start the check would pass even
    // if nothing had been written.
    IVideoBackgroundEraser* agent = reinterpret_cast<IVideoBackgroundEraser*>(1);
    EXPECT_EQ(Content().CreateVideoBackgroundEraserAgent(&extraction, nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVideoBackgroundEraserAgent(nullptr, &agent), CORVANE_E_INVALIDARG)
        << "a null configuration is refused, never read";
    // Types other than the two named ones are refused with CORVANE_E_FAIL. CORVANE_E_INVALIDARG is
    // kept for null pointers, so a caller can tell a bad call from an unknown type.
    EXPECT_EQ(Content().CreateVideoBackgroundEraserAgent(&unknown, &agent), CORVANE_E_FAIL);
    EXPECT_EQ(agent, nullptr);

    // The effects module's eraser opens its object with the first frame, so it is made here
    // without the module as well.
    for (const EraserAgentConfig& config : {extraction, EraserAgentConfig{EraserAgent_EffectsModule, 2}}) {
        SCOPED_TRACE(config.type);
        ASSERT_EQ(Content().CreateVideoBackgroundEraserAgent(&config, &agent), CORVANE_OK);
        const CTvnPtr<IVideoBackgroundEraser> hold(agent);
        EXPECT_EQ(agent->AddRef(), 2u) << "the caller holds the only reference";
        agent->Release();
        CTvnPtr<IVideoInput> input;
        CTvnPtr<IVideoOutput> output;
        ASSERT_EQ(input.Query(agent, IID_IVideoInput), CORVANE_OK);
        ASSERT_EQ(output.Query(agent, IID_IVideoOutput), CORVANE_OK);
        const auto sink = test_node::make();
        ASSERT_EQ(output->Connect(sink.get()), CORVANE_OK);
        // For the second configuration no module is present, so the eraser's object cannot be
        // opened. The frame must still come out, because a chain would otherwise go dark when the
        // module is absent.
        EXPECT_EQ(input->Deliver(miravon::test::make_picture({}).get()), CORVANE_OK);
        EXPECT_EQ(sink->received().size(), 1u) << "a frame goes through the agent's eraser";
        output->Disconnect();
    }
    EXPECT_FALSE(SetNodeMaker(static_cast<ContentNodeSlot>(53), nullptr)) << "its maker slot is gone";
}

TEST_F(content_nodes, the_effects_module_replacer_needs_the_module) {
    // Non-null and never followed, so the null check below shows that a failed creation clears the
    // output.
    IVideoBackgroundReplacer* replacer = reinterpret_cast<IVideoBackgroundReplacer*>(1);
    EXPECT_EQ(Content().CreateVideoBackgroundReplacer_EZU(nullptr, 0, nullptr, 0, 15.0f), CORVANE_E_INVALIDARG);
    // This node opens the module while it is being made, so without one the creation itself fails.
    // The eraser above waits for its first frame instead and can be made anywhere; a caller must
    // be ready for the failure here.
    EXPECT_EQ(Content().CreateVideoBackgroundReplacer_EZU(&replacer, 0, nullptr, 0, 15.0f), CORVANE_E_FAIL)
        << "no module to open";
    EXPECT_EQ(replacer, nullptr);
    EXPECT_FALSE(SetNodeMaker(static_cast<ContentNodeSlot>(39), nullptr)) << "its maker slot is gone";
}

// The effects module's replacer over the test module, made through the factory.
class content_module_nodes : public miravon::test::ezu_module_rig {
protected:
    void SetUp() override {
        ezu_module_rig::SetUp();
        // A skip in the base SetUp leaves that function alone and returns here, so it has to be
        // asked for. Going on would call Init for a test that does not run.
        if (IsSkipped()) return;
        ASSERT_EQ(Content().Init(), CORVANE_OK);
    }
    void TearDown() override {
        // TearDown runs for a skipped test as well, and an Uninit without its Init must not
        // happen. The factory ends before the rig, in the reverse order of SetUp, so the module's
        // rig is still in place while the framework shuts down.
        if (!IsSkipped()) Content().Uninit();
        ezu_module_rig::TearDown();
    }
};

TEST_F(content_module_nodes, the_effects_module_replacer_comes_out_ready) {
    const uint8_t config[3] = {1, 2, 3};
    IVideoBackgroundReplacer* replacer = nullptr;
    // The arguments after the output are the mode, the configuration and its size in bytes. Mode 3
    // is out of range, and the call count of 0 on the next line shows that the range is checked
    // before the module is touched.
    EXPECT_EQ(Content().CreateVideoBackgroundReplacer_EZU(&replacer, 3, config, 3, 15.0f), CORVANE_E_FAIL);
    EXPECT_EQ(ezu_->calls, 0) << "mode 3 is refused before the module";
    ASSERT_EQ(Content().CreateVideoBackgroundReplacer_EZU(&replacer, 1, config, 3, 15.0f), CORVANE_OK);
    const CTvnPtr<IVideoBackgroundReplacer> hold(replacer);
    EXPECT_EQ(replacer->AddRef(), 2u);
    replacer->Release();
    const fake_ezu_call* set = Nth(miravon::test::kEzuSetParam, 0x10008, 0);
    // ASSERT, because the pointer is read on the next line and is null if no such call was
    // recorded.
    ASSERT_NE(set, nullptr) << "the configuration reached the module";
    EXPECT_EQ(set->size, 3u);
    EXPECT_EQ(Word(Nth(3, 0, 0), 1), 1u) << "in the mode given";
    CTvnPtr<IVideoInput> input;
    CTvnPtr<IVideoOutput> output;
    ASSERT_EQ(input.Query(replacer, IID_IVideoInput), CORVANE_OK);
    ASSERT_EQ(output.Query(replacer, IID_IVideoOutput), CORVANE_OK);
    const auto sink = test_node::make();
    // Has to be set before the frame is delivered: the format check at the end reads the frame
    // itself, not just the record that one came.
    sink->keep_frames = true;
    ASSERT_EQ(output->Connect(sink.get()), CORVANE_OK);
    // With no image given, this mode lets the replacer work on the frame without one. It is set
    // before Deliver so that it applies to the first frame.
    ASSERT_EQ(replacer->SetNoImageMode(), CORVANE_OK);
    EXPECT_EQ(input->Deliver(miravon::test::make_picture({}).get()), CORVANE_OK);
    ASSERT_EQ(sink->received().size(), 1u);
    EXPECT_EQ(GetVideoFrameFormat(sink->received()[0].frame), static_cast<uint32_t>(VideoPixelFormat_I420));
    output->Disconnect();
}

TEST_F(content_nodes, the_screen_share_background_nodes_are_the_framework_s_own) {
    EXPECT_EQ(Content().CreateVirtualASBackgroundHandler(0, 0, nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVirtualASBackgroundMixer(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateVirtualASBackgroundWinder(nullptr), CORVANE_E_INVALIDARG);
    IVirtualASBackgroundHandler* handler = nullptr;
    // The two calls each have one bad argument and one good one, so each range is checked by
    // itself. Type 0 with option 2 is accepted just below, which makes 2 a valid option though it
    // is not a valid type.
    EXPECT_EQ(Content().CreateVirtualASBackgroundHandler(2, 0, &handler), CORVANE_E_FAIL) << "type 2";
    EXPECT_EQ(Content().CreateVirtualASBackgroundHandler(0, 3, &handler), CORVANE_E_FAIL) << "option 3";
    EXPECT_EQ(handler, nullptr);
    ASSERT_EQ(Content().CreateVirtualASBackgroundHandler(0, 2, &handler), CORVANE_OK);
    const CTvnPtr<IVirtualASBackgroundHandler> holdHandler(handler);
    EXPECT_EQ(handler->AddRef(), 2u) << "the caller holds the only reference";
    handler->Release();
    TvnRect region;
    // No picture has passed yet, so there is no region to report. That is CORVANE_FALSE and not an
    // error, and a caller must compare with CORVANE_OK before it uses the rectangle.
    EXPECT_EQ(handler->GetRegion(&region), CORVANE_FALSE);

    // The mixer and the winder run on the framework clock: a picture comes out again.
    const std::function<int32_t(ITvnUnknown**)> pairers[] = {
        [](ITvnUnknown** o) { return Content().CreateVirtualASBackgroundMixer(o); },
        [](ITvnUnknown** o) { return Content().CreateVirtualASBackgroundWinder(o); },
    };
    // The mixer and the winder are both handed out as a bare ITvnUnknown, so one loop finds their
    // pins by query and treats them alike.
    for (const auto& create : pairers) {
        ITvnUnknown* made = nullptr;
        ASSERT_EQ(create(&made), CORVANE_OK);
        const CTvnPtr<ITvnUnknown> node(made);
        CTvnPtr<IASInput> input;
        CTvnPtr<IASOutput> output;
        ASSERT_EQ(input.Query(made, IID_IASInput), CORVANE_OK);
        ASSERT_EQ(output.Query(made, IID_IASOutput), CORVANE_OK);
        const auto sink = miravon::test::test_as_node::make();
        ASSERT_EQ(output->Connect(sink.get()), CORVANE_OK);
        miravon::test::as_picture p;
        p.width = 64, p.height = 48;
        // One byte for each pixel of the full plane and half as many again for the two
        // quarter-size planes: 64 * 48 * 3 / 2 = 4608 bytes. A change of the size above has to be
        // made here too.
        p.pixels.assign(64 * 48 * 3 / 2, 90);
        ASSERT_EQ(input->Deliver(miravon::test::make_as_frame(p).get()), CORVANE_OK);
        // The picture comes out on the clock's time and not within Deliver, so the test waits for
        // it before it takes the connection apart.
        EXPECT_TRUE(sink->wait_for(1));
        output->Disconnect();
    }
    // Their maker slots are gone.
    for (const uint32_t slot : {50u, 51u, 52u})
        EXPECT_FALSE(SetNodeMaker(static_cast<ContentNodeSlot>(slot), nullptr)) << slot;
}

TEST_F(content_nodes, a_receiver_video_source_comes_wired_to_its_tee_over_a_usable_plugin) {
    constexpr uint32_t kAllocatorSlot = 1, kScheduleSlot = 2;
    idle_plugin plugin;
    IMiravonVideoSource* made = nullptr;
    EXPECT_EQ(Content().CreateMiravonVideoSource(&plugin, nullptr, nullptr), CORVANE_E_INVALIDARG);
    // A null plug-in gives CORVANE_E_FAIL, the same answer as a plug-in whose check fails. Only
    // the missing output counts as an invalid argument.
    EXPECT_EQ(Content().CreateMiravonVideoSource(nullptr, nullptr, &made), CORVANE_E_FAIL);
    EXPECT_EQ(made, nullptr);
    plugin.check_result = CORVANE_E_FAIL;
    // Taken just before the refused creation, so the comparison after it covers exactly what that
    // call made and had to take down again.
    const int live = GetLiveObjectCount();
    EXPECT_EQ(Content().CreateMiravonVideoSource(&plugin, nullptr, &made), CORVANE_E_FAIL) << "the plug-in refuses";
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(GetLiveObjectCount(), live) << "no tee, adaptor or source left behind";
    EXPECT_EQ(CGlobalContext::Instance().GetSlotUsers(kAllocatorSlot), 0u) << "the allocator is given back";
    EXPECT_EQ(CGlobalContext::Instance().GetSlotUsers(kScheduleSlot), 0u) << "the time schedule is given back";

    plugin.check_result = CORVANE_OK;
    // Cleared so that the check at the end of the test counts calls for this source alone,
    // whatever the refused creation did.
    plugin.resets = 0;
    ASSERT_EQ(Content().CreateMiravonVideoSource(&plugin, nullptr, &made), CORVANE_OK);
    CTvnPtr<IMiravonVideoSource> source(made);
    EXPECT_EQ(source->AddRef(), 2u) << "the caller holds the only reference";
    source->Release();
    EXPECT_EQ(CGlobalContext::Instance().GetSlotUsers(kAllocatorSlot), 0u) << "held for the creation only";
    CTvnPtr<IVideoTeeOutput> teeOutput;
    ASSERT_EQ(teeOutput.Query(source.get(), IID_IVideoTeeOutput), CORVANE_OK);
    // Compared as void pointers, because the two interface types differ. Equal addresses mean that
    // the query returned the source itself and not a separate tee object.
    EXPECT_EQ(static_cast<void*>(teeOutput.get()), static_cast<void*>(source.get())) << "the source's own part";
    CTvnPtr<IVideoOutput> single;
    EXPECT_EQ(single.Query(source.get(), IID_IVideoOutput), CORVANE_E_NOINTERFACE) << "inputs go to its tee";

    // The pin-chain helper attaches inputs through the tee, as many as asked.
    const auto first = test_node::make(), second = test_node::make();
    // Converted once to the interface that GetConnected returns, so that the comparison below is
    // between pointers of the same type. An address taken through another base of the node could
    // differ.
    IVideoInput* const firstInput = first.get();
    IVideoInput* const secondInput = second.get();
    GHelper* helper = Content().GetHelper();
    EXPECT_EQ(helper->ConnectVideo(source.get(), firstInput), CORVANE_OK);
    EXPECT_EQ(helper->ConnectVideo(source.get(), secondInput), CORVANE_OK);
    EXPECT_EQ(helper->IsVideoConnected(source.get(), secondInput), CORVANE_OK);
    IVideoInput* input = nullptr;
    // Inputs are numbered from 0 in the order of connection, so 1 is the second. The pointer comes
    // with a reference of its own, which the caller releases.
    ASSERT_EQ(source->GetConnected(1, &input), CORVANE_OK);
    EXPECT_EQ(input, secondInput);
    input->Release();
    EXPECT_EQ(first->starts.load(), 1) << "the input's guard is started";
    // Disconnecting one input stops its guard and leaves the other connected; the second one's
    // stop is not due until the source ends.
    EXPECT_EQ(helper->DisconnectVideo(source.get(), firstInput), CORVANE_OK);
    EXPECT_EQ(first->stops.load(), 1);
    EXPECT_EQ(source->IsConnected(first.get()), CORVANE_FALSE);
    EXPECT_EQ(source->Start(), CORVANE_OK);
    // This pointer refers to the same object as `source`. It has to go first, or the Reset on the
    // next line would not drop the last reference and the connections would stay up.
    teeOutput.Reset();
    source.Reset();
    EXPECT_EQ(second->stops.load(), 1) << "the source's end ends the connections";
    // One drop_output for the whole life of this source, from its creation through Start to its
    // end.
    EXPECT_EQ(plugin.resets, 1);
}

// A node that a registered maker makes: it answers one interface id.
class made_node final : public CTvnUnknown {
public:
    explicit made_node(const TVNGUID& iid) : iid_(iid) {}
    int32_t QueryInterface(const TVNGUID& iid, void** out) override {
        // What goes out is the ITvnUnknown part, although the caller will hold it as a renderer or
        // a session. It therefore serves for AddRef, Release and QueryInterface alone; a test must
        // not call any other method of those interfaces on it.
        if (IsEqualTvnGuid(iid, iid_)) return CopyOut(static_cast<ITvnUnknown*>(this), out);
        return CTvnUnknown::QueryInterface(iid, out);
    }

private:
    TVNGUID iid_;
};

// Takes a slot's maker away at scope end.
struct maker_removal {
    ContentNodeSlot slot;
    // Registering a null maker empties the slot. Doing this in a destructor covers an ASSERT that
    // leaves the test early, which would otherwise leave a maker behind for the tests that follow.
    ~maker_removal() { SetNodeMaker(slot, nullptr); }
};

TEST_F(content_nodes, other_components_nodes_come_from_their_registered_makers) {
    struct maker_case {
        const char* name;
        ContentNodeSlot slot;
        TVNGUID iid;
        std::function<int32_t(void** out)> create;
        NodeRequest expected;  // the arguments the maker must see
    };
    // Two integers that serve for their addresses. The transport is never used as one: the test
    // only checks that the same pointer reaches the maker.
    int wall_desc = 0, transport_cell = 0;
    auto* transport = reinterpret_cast<IRtpTransport*>(&transport_cell);
    const auto request = [](ContentNodeSlot slot, std::function<void(NodeRequest&)> fill = {}) {
        NodeRequest r;
        r.slot = slot;
        // The default argument is an empty std::function, and calling that would throw, hence the
        // test. Fields that `fill` does not set keep their defaults, which is how the simple
        // renderer's row also checks the mode it passes.
        if (fill) fill(r);
        return r;
    };
    const maker_case cases[] = {
        {"renderer", ContentSlot_VideoRenderer, IID_IVideoRenderer,
         [](void** o) { return Content().CreateVideoRenderer(42, 2, nullptr, reinterpret_cast<IVideoRenderer**>(o)); },
         request(ContentSlot_VideoRenderer, [](NodeRequest& r) { r.window = 42, r.mode = 2; })},
        {"simple renderer", ContentSlot_VideoRenderer, IID_IVideoRenderer,
         [](void** o) { return Content().CreateVideoRendererSimple(7, reinterpret_cast<IVideoRenderer**>(o)); },
         request(ContentSlot_VideoRenderer, [](NodeRequest& r) { r.window = 7; })},
        {"wall renderer", ContentSlot_WallRenderer, IID_IWallRenderer,
         [&](void** o) { return Content().CreateWallRendererSimple(5, &wall_desc, reinterpret_cast<IWallRenderer**>(o)); },
         request(ContentSlot_WallRenderer, [&](NodeRequest& r) { r.window = 5, r.desc = &wall_desc; })},
        {"data-share session", ContentSlot_DSSession, IID_IDSSession,
         [&](void** o) { return Content().CreateDSSession(transport, reinterpret_cast<IDSSession**>(o)); },
         request(ContentSlot_DSSession, [&](NodeRequest& r) { r.object = transport; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = nullptr;
        // Two rows share the renderer slot. This check holds for the second of them because the
        // first row's maker was removed at the end of its iteration.
        EXPECT_EQ(c.create(&out), CORVANE_E_FAIL) << "no maker registered";
        EXPECT_EQ(out, nullptr);

        NodeRequest seen{};
        int32_t answer = CORVANE_OK;
        // The maker reaches this iteration's locals: it goes before they do, on every path.
        const maker_removal removal{c.slot};
        ASSERT_TRUE(SetNodeMaker(c.slot, [&](const NodeRequest& r, ITvnUnknown** made) {
            // The request is copied, since the reference is good for this call only, and compared
            // field by field after the creation returns.
            seen = r;
            if (answer != CORVANE_OK) return answer;
            *made = new made_node(c.iid);
            (*made)->AddRef();
            // The maker passes one reference to the factory. The factory asks the node for the
            // interface and must give up the maker's reference, so that the caller ends with a
            // count of 1 and not 2.
            return CORVANE_OK;
        }));
        ASSERT_EQ(c.create(&out), CORVANE_OK);
        ASSERT_NE(out, nullptr);
        auto* node = static_cast<ITvnUnknown*>(out);
        EXPECT_EQ(node->AddRef(), 2u) << "the caller holds the only reference";
        node->Release();
        // The first Release undid the probing AddRef; this second one gives up the reference from
        // the creation and ends the node.
        node->Release();
        EXPECT_EQ(seen.slot, c.expected.slot);
        EXPECT_EQ(seen.window, c.expected.window);
        EXPECT_EQ(seen.mode, c.expected.mode);
        EXPECT_EQ(seen.desc, c.expected.desc);
        EXPECT_EQ(seen.object, c.expected.object);

        // The maker captured this variable by reference, so it fails from now on without being
        // registered again.
        answer = CORVANE_E_OUTOFMEMORY;
        EXPECT_EQ(c.create(&out), CORVANE_E_OUTOFMEMORY) << "the maker's failure is the answer";
        // The maker would still answer CORVANE_E_OUTOFMEMORY, so this result shows that the output
        // pointer is checked before the maker is asked.
        EXPECT_EQ(c.create(nullptr), CORVANE_E_INVALIDARG);
    }
    // Slots of the framework's own nodes cannot be registered, and the false result is the only
    // sign of it. Other callers of SetNodeMaker should check the result, as the ASSERTs here do.
    EXPECT_FALSE(SetNodeMaker(static_cast<ContentNodeSlot>(17), nullptr)) << "the tee is the framework's own";
}

TEST_F(content_nodes, a_node_without_the_asked_interface_is_not_handed_out) {
    const maker_removal removal{ContentSlot_VideoRenderer};
    // The maker succeeds but its node answers to the wall renderer's id, while the renderer slot
    // needs IID_IVideoRenderer. A maker's success is thus not enough: the factory queries the
    // node, and when that fails it returns the query's error and leaves the caller's pointer null.
    ASSERT_TRUE(SetNodeMaker(ContentSlot_VideoRenderer, [](const NodeRequest&, ITvnUnknown** made) {
        *made = new made_node(IID_IWallRenderer);
        (*made)->AddRef();
        return CORVANE_OK;
    }));
    IVideoRenderer* renderer = nullptr;
    EXPECT_EQ(Content().CreateVideoRendererSimple(1, &renderer), CORVANE_E_NOINTERFACE);
    EXPECT_EQ(renderer, nullptr);
    const int live = GetLiveObjectCount();
    // The maker is still registered and would lead to CORVANE_E_NOINTERFACE, so this answer shows
    // that the mode is checked before the maker is called. Modes 3 and -1 lie just outside the
    // range on either side; mode 2 is accepted in the test before.
    EXPECT_EQ(Content().CreateVideoRenderer(1, 3, nullptr, &renderer), CORVANE_E_INVALIDARG) << "mode 3";
    EXPECT_EQ(Content().CreateVideoRenderer(1, -1, nullptr, &renderer), CORVANE_E_INVALIDARG);
    IWallRenderer* wall = nullptr;
    // No maker is registered for the wall renderer here, which by itself would give
    // CORVANE_E_FAIL. The mode is refused first, as for the plain renderer.
    EXPECT_EQ(Content().CreateWallRenderer(1, nullptr, 3, &wall), CORVANE_E_INVALIDARG);
    EXPECT_EQ(GetLiveObjectCount(), live) << "nothing made, nothing left behind";
}

}  // namespace
