// Every interface id and frame key is the published value, byte for byte: the texts below
// are written as the ids appear in the framework's tables, and each is parsed here on its own
// and compared with the constant's 16 bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "source/frame_keys.h"
#include "source/interface_ids.h"

namespace identifiers_test {

using Corvane::TVNGUID;

// One row of a table. The name only labels failures, the reference leads to the constant under
// test, and the text is the value it must have. Rows live in arrays local to a test, which outlast
// the call to expect_ids that reads them.
struct id_case {
    const char* name;
    // A reference, so the comparison reads the constant's own bytes and not a copy made when the
    // row was built.
    const TVNGUID& value;
    const char* text;
};

// The constant is written once and used twice, as a string through # and as an object through
// Corvane::, so a row's label cannot drift from the constant it checks. ID(IID_IClock, "{E3...}")
// becomes { "IID_IClock", Corvane::IID_IClock, "{E3...}" }.
#define ID(constant, text) \
    { #constant, Corvane::constant, text }

// The GUID text form {8-4-4-4-12 hex digits} read into the GUID layout: three native
// integers, then eight bytes in the order written.
bool parse_guid(const std::string& text, TVNGUID* out) {
    // The %x conversions store through pointers to unsigned int, so every group is first read into
    // a full unsigned, even one of two digits. Scanning straight into the 16-bit and 8-bit fields
    // would write past them. The narrowing is done below, once the whole text has matched.
    unsigned d1, d2, d3, b[8];
    // %n stores how many characters were consumed, but only if the scan gets that far. Starting
    // from 0 means that a missing closing brace, which does not change the count sscanf returns,
    // still fails the comparison with 38.
    int used = 0;
    // A well-formed text has 32 digits, 4 hyphens and 2 braces, 38 characters in all. The size
    // test rejects trailing characters after the brace, which the scan itself would not notice.
    // Widths such as %8x are maxima, so a short group can match; the length then comes out below
    // 38. The expected result is 11 because 3 integers and 8 bytes are converted and %n is not
    // counted. On failure *out is left as it was.
    if (text.size() != 38 ||
        std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d1, &d2, &d3, &b[0], &b[1],
                    &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
        used != 38)
        return false;
    // The first three groups are assigned as numbers, so their bytes in memory follow the
    // machine's order: on a little-endian processor E3050348 is stored as 48 03 05 E3. Copying the
    // digits pair by pair into memory would give a different 16 bytes and make the comparison with
    // the constant fail.
    out->d1 = d1;
    // At most four hex digits were read, so the value is no more than 0xFFFF and the cast loses
    // nothing; the same goes for d3.
    out->d2 = static_cast<uint16_t>(d2);
    out->d3 = static_cast<uint16_t>(d3);
    // The fourth group gives the first two bytes and the last group the other six, without any
    // swapping. The text ending in BD7A-3A0F6CC689F3 fills d4 with BD 7A 3A 0F 6C C6 89 F3. Two
    // digits per item keep each value within a byte.
    for (int i = 0; i < 8; ++i)
        out->d4[i] = static_cast<uint8_t>(b[i]);
    return true;
}

// Makes two independent checks on each row: the constant equals its parsed text, and the text has
// not occurred earlier in the same table. A wrong constant is reported and the loop goes on, so
// one run lists all the mismatches, while a text that cannot be parsed ends the table. The fatal
// assertion needs a function returning void.
void expect_ids(const id_case* cases, size_t count) {
    // Local to the call, so duplicates are looked for within one table and not between two calls.
    // The texts are compared as strings, which means the rows must keep to one letter case for a
    // repeated value to be recognised.
    std::set<std::string> seen;
    for (size_t i = 0; i < count; ++i) {
        const id_case& c = cases[i];
        // The trace lasts for one turn of the loop and puts the constant's name on the failures
        // below, whose own messages show only the text.
        SCOPED_TRACE(c.name);
        // A fresh, zeroed value for each row, so nothing parsed for the previous constant can
        // carry over into this comparison.
        TVNGUID parsed{};
        // Fatal, because with nothing parsed the memcmp below would only compare the constant with
        // zeros and report a misleading difference.
        ASSERT_TRUE(parse_guid(c.text, &parsed)) << c.text;
        // The comparison is made on raw memory and not with IsEqualTvnGuid, so these tests do not
        // depend on the function that compare_as_four_words examines. It covers the whole object,
        // integers and byte array alike.
        EXPECT_EQ(std::memcmp(&parsed, &c.value, sizeof parsed), 0) << "the constant differs from " << c.text;
        // insert reports false in second when the text is already in the set. This catches a row
        // copied with its value left unchanged, a slip that would also be caught by the memcmp
        // only if the two constants really differ.
        EXPECT_TRUE(seen.insert(c.text).second) << "two names share " << c.text;
    }
}

// Ids identify interfaces across separately built modules, so a changed digit breaks lookups
// without any compile error; this table pins the digits. A constant is checked only if it has a
// row here, so a new interface id needs a new row.
TEST(identifiers, interface_ids_are_the_published_values) {
    const id_case cases[] = {
        ID(IID_IASAnnoter, "{D0ED1738-1A3B-4A00-B948-CEC1A185FDCA}"),
        ID(IID_IASControl, "{7829122D-2897-4CB8-AD7F-615FB63FEEA5}"),
        ID(IID_IASInput, "{631DDB2A-B176-4832-9D03-A3E3631A9FDC}"),
        ID(IID_IASInputGuard, "{60CF722A-0AC9-4317-8483-17B28CEBD830}"),
        ID(IID_IASInputQuery, "{8932ED59-AC2D-4E16-9686-75D6B6AE29BF}"),
        ID(IID_IASOutput, "{A41BF2F6-A15C-422F-A6AB-138134687F39}"),
        ID(IID_IASRepeater, "{DA2F15FB-6240-46BC-85CA-435E6AE98CFB}"),
        ID(IID_IASSnapshot, "{1A911F12-1609-4C38-8093-22E368B5B18F}"),
        ID(IID_IASTeeOutput, "{BC756975-CBA5-42DA-8FA1-5ACFBE21FC69}"),
        ID(IID_IASView, "{54D8D5C5-4BDC-4CE5-8A5F-1738ACD9E7A6}"),
        ID(IID_IASViewExtension, "{97167946-0784-4761-A1C0-9BDFD489F5F1}"),
        ID(IID_IASViewWin, "{671A4A4A-890A-4B29-ABE6-805DEF492BEF}"),
        ID(IID_IASWallSubRenderer, "{03C8ED8C-DF48-4B22-9B8D-B08E8BC35AB6}"),
        ID(IID_IAccelFrameInternal, "{1D137045-E7CA-40FD-989B-A47348D94434}"),
        ID(IID_IAudioInput, "{8CFAD200-4095-4148-8BEB-DA57672BCC7B}"),
        ID(IID_IAudioInputGuard, "{46606E67-0D87-4C24-9FA8-E76324B34ABE}"),
        ID(IID_IAudioOutput, "{B824E249-683B-4F1B-A8B0-34BCF80B2864}"),
        ID(IID_IAudioTeeOutput, "{101D118D-2838-4948-93D8-AA3A8F70A6B0}"),
        ID(IID_IClock, "{E3050348-69DC-44A2-BD7A-3A0F6CC689F3}"),
        ID(IID_IContainer, "{EC4CCD7B-F1B5-41FA-B446-562215165A3F}"),
        ID(IID_ID3d11SharedHandleHelper, "{567440C4-3AE2-48D4-A913-975043FAAF97}"),
        ID(IID_IDSRecvChannel, "{6EE39DF3-A692-4AAA-BB65-88787A533D1E}"),
        ID(IID_IDSSession, "{27F6ACA6-2124-4ACE-8067-3F56895F803D}"),
        ID(IID_IDrawContext, "{C6272AA2-A36B-469D-BC10-5FB7CD0F1210}"),
        ID(IID_IDrawContextAccel, "{F21AEF4C-06BE-46CB-9EAC-8609C623ACFE}"),
        ID(IID_IDrawContextD3d11, "{BB923CE3-6178-43AB-824B-BE21C43B9EA7}"),
        ID(IID_IDrawContextD3d9, "{440F6364-A353-4792-99B2-B5660273D946}"),
        ID(IID_IDrawContextGDI, "{13445C70-C889-4846-8115-250873CAE0B0}"),
        ID(IID_IDrawContext_AlphaMaskSupport, "{03FBE7B6-2B62-481F-AEE1-4B70B7260E16}"),
        ID(IID_IDrawPicture, "{1175CA22-850C-4246-9F97-C18968D0D650}"),
        ID(IID_IDrawPicture_AlphaMask, "{100CBB35-9BE2-4DA5-8FE2-55C5E644B3D7}"),
        ID(IID_IDumpInfo, "{A8F56F5B-2895-45C4-8313-0D40EC1FE7F8}"),
        ID(IID_IFrameFaceDetector, "{15D27367-3111-4073-A1DB-0B1A5032E0A4}"),
        ID(IID_IMainthreadNotification, "{36C13917-5847-42DB-A499-166D67535E9D}"),
        ID(IID_IMediaPlayer, "{913E9018-3320-4010-9AFB-6BCBA7DD8D9D}"),
        ID(IID_IMemoryBuffer, "{114D347C-E890-418D-81C8-284141BE2E97}"),
        ID(IID_IMemoryBufferAllocator, "{68569183-2996-48DB-84D8-E13E75908375}"),
        ID(IID_IMiravonVideoSource, "{1B0938AB-8683-4423-9EE4-F99ABF368865}"),
        ID(IID_IRenderAsFrame, "{FCCFB6BB-5ECE-429D-8AE5-AB532FB41ECE}"),
        ID(IID_IRenderColor, "{745C3688-7496-48E7-A6C4-2B1B7D33598E}"),
        ID(IID_IRenderContext, "{5BEF6F61-F21E-479C-B648-AE22C8C40E6E}"),
        ID(IID_IRenderContextAccel, "{2700E47E-F03D-4F3C-A0B3-774E6CDE1D27}"),
        ID(IID_IRenderContextMemory, "{CC0D70CA-FCF7-4B88-A88E-B16CBD9459D0}"),
        ID(IID_IRenderContextWin, "{63998204-42ED-47FB-ABDC-24A063BC0B08}"),
        ID(IID_IRenderFrame, "{75C3DA2F-6D51-4977-B0C3-3EC3AB0B01B0}"),
        ID(IID_IRenderFrame2, "{E6D41493-A3C6-4BA2-A83E-BDEF76E18BEE}"),
        ID(IID_IRenderObj, "{E0D0574D-7F38-4305-918A-ED81152F01DB}"),
        ID(IID_IRenderPicture, "{E78D9588-68AF-47FF-9E3E-ED9CBDD810F0}"),
        ID(IID_ISimpleDispatch, "{4FD7CC70-1B01-4A24-AE3B-0962B1B98A4A}"),
        ID(IID_IStillImageSource, "{07E9DAF0-B1E5-46F0-8619-661E53072D7A}"),
        ID(IID_ITaskWorker, "{76D4A0D9-248E-4A70-BA2B-A24CC77B5713}"),
        ID(IID_ITimeSchedule, "{8F403E7E-08F6-4B3F-ADA3-E4EEE9C095E6}"),
        ID(IID_ITvnUnknown, "{00000000-2510-7819-0123-456789ABCDEF}"),
        ID(IID_IUITimer, "{FF6863E6-8C78-4F3E-AD62-5C929F649D6A}"),
        ID(IID_IVideoAccelFrame, "{2547991C-D4AF-4D00-B297-585F6E1BA730}"),
        ID(IID_IVideoAccelFrameAllocator, "{1BB66429-9556-476A-8E6D-E0CE819FED30}"),
        ID(IID_IVideoAccelInput, "{7340EC9B-FAF2-4567-A351-E271D2A8F445}"),
        ID(IID_IVideoBackgroundEraser, "{99B9277D-96B9-4B1A-A47E-E98790E3C09D}"),
        ID(IID_IVideoBackgroundExtractHelper, "{37DA5C75-5DF1-481C-9887-314969861919}"),
        ID(IID_IVideoBackgroundExtractor, "{521C50CE-AF44-4792-A957-91E44AD4B2C0}"),
        ID(IID_IVideoBackgroundReplacer, "{D4401D09-9763-45D2-8E2A-A3CC432B7375}"),
        ID(IID_IVideoCapCropping, "{6099C778-4C59-4BA9-9C37-2F1160C0A540}"),
        ID(IID_IVideoCapRotation, "{C9CA015E-CCD5-425E-A39A-CAB8610ED85F}"),
        ID(IID_IVideoCapturer, "{C9EA3628-458A-4180-A3F1-4FA05769B0D9}"),
        ID(IID_IVideoCapturer_ExternalSource, "{B97DECF4-7292-461E-9061-4404D32DBC48}"),
        ID(IID_IVideoEffector, "{35E3BAF9-E7E4-4CB0-ACF0-B519F026D664}"),
        ID(IID_IVideoFaceBeautifier, "{4D8571E9-C556-40C8-9113-6A2A977B6C1B}"),
        ID(IID_IVideoFilter, "{0FB944A0-DA56-45F8-8AC4-D9737C02527E}"),
        ID(IID_IVideoInput, "{54292D69-97E6-4AC5-BF91-B162FB4C9E97}"),
        ID(IID_IVideoInputGuard, "{BD6AE2D3-74E1-4D90-B086-2ED505CC0291}"),
        ID(IID_IVideoInputQuery, "{FB66D7F8-32CA-4160-BB2C-08B97C333E10}"),
        ID(IID_IVideoLightAdaption, "{BFB2BEAA-94F9-4317-83CC-BAC476D47AF3}"),
        ID(IID_IVideoMixer, "{130F0D57-A98C-49C1-B0AB-618E7EEB65FD}"),
        ID(IID_IVideoMixerInputPort, "{B2995FDE-E6EA-4B36-8AE3-897015366D7F}"),
        ID(IID_IVideoOnVideoMixer, "{855B03EA-7E26-4643-9038-F1E4E94E120A}"),
        ID(IID_IVideoOnVideoMixerInputPort, "{DB2DB411-C9D1-45B0-9BBD-45E04DA2DA5A}"),
        ID(IID_IVideoOutput, "{B207B970-C89F-4C0B-8DE8-CACB8E945DC1}"),
        ID(IID_IVideoRenderer, "{8EA12AAC-ACD6-4792-8FEA-E04693E663FC}"),
        ID(IID_IVideoRendererWin, "{6BDA86C0-AB9C-48CB-84A7-E18A406CB442}"),
        ID(IID_IVideoRendererWin_FlipMode, "{CE336FC8-4471-44E9-BD2E-9C945540FCD8}"),
        ID(IID_IVideoRepeater, "{FA0A43CC-35A0-4E6D-872B-8B4AD3099E06}"),
        ID(IID_IVideoReshaper, "{4B7CECF5-D483-4F07-B07C-9B41ECABC9FE}"),
        ID(IID_IVideoSnapshot, "{D6297AA8-162C-4283-8DE3-C9935257CCBC}"),
        ID(IID_IVideoStatistics, "{4E659519-8F87-4198-9F3E-DFB5C106A68D}"),
        ID(IID_IVideoTeeOutput, "{D7F60433-02E8-4D5A-903C-088ECBDBB5CB}"),
        ID(IID_IVideoTemporalDenoise, "{980BAC68-2B8D-4498-BAAE-E63BE17C13F8}"),
        ID(IID_IVideoWallSubRenderer, "{EF2F6952-1D1F-4CD9-BD26-A43228D6F2B8}"),
        ID(IID_IVirtualASBackgroundHandler, "{ADE5C8F0-C45C-42D6-9AD1-056304A58FC5}"),
        ID(IID_IWallRenderer, "{EE316608-5A95-44B8-9625-AE8A9AEDE3B6}"),
        ID(IID_IWallRendererWin, "{8A6C719B-1488-4EC0-8D70-8002A1860910}"),
        ID(IID_IWallRendererWin_FlipMode, "{609EBF07-BB95-4BA9-9FE6-DBA973CDF85C}"),
        ID(IID_IWallSnapshot, "{30400774-3974-4009-A1C1-E1BB27204841}"),
        ID(IID_IWallSubRenderer, "{CA0BC4A4-19F8-44AE-B82B-0F992E775A4E}"),
        ID(IID_IYrtLoginSource, "{16F70C88-33D8-41F0-9AE8-211C0D899575}"),
    };
    // std::size takes the count from the array type, so adding a row needs no other change.
    expect_ids(cases, std::size(cases));
}

// The VFKEY, ASKEY, CURKEY and AFKEY families share one table on purpose of the duplicate check:
// VFKEY_TIMESTAMP, ASKEY_TIMESTAMP, CURKEY_TIMESTAMP and AFKEY_TIMESTAMP have similar names but
// must be four different values.
TEST(identifiers, frame_keys_are_the_published_values) {
    const id_case cases[] = {
        ID(VFKEY_TIMESTAMP, "{69DF7BB1-6EBF-400C-9A40-D2AAB78693DE}"),
        ID(VFKEY_FORMAT, "{2CB90F9A-6DCB-4213-8CD1-2290C5FA119C}"),
        ID(VFKEY_SIZE, "{0B969D46-BE6A-4F94-92A4-23C8F5494CCB}"),
        ID(VFKEY_FORMAT_FLAG, "{27A82BF8-27BF-43B6-95D0-EF8BF40C86DE}"),
        ID(VFKEY_VALID_RECT, "{688C1827-8345-40F7-9A5C-C33CC438B840}"),
        ID(VFKEY_ROTATION, "{1A591F00-B9B8-444A-AFE2-6D1E791AEECD}"),
        ID(VFKEY_BUFFER, "{BD799430-FE7B-40E2-B9E5-7239DC186021}"),
        ID(VFKEY_ACCEL_FRAME, "{740C8874-B336-4780-872A-F2DF9EB8127E}"),
        ID(ASKEY_FRAME_ID, "{EFBF65FB-5963-480F-BCB8-312247BB9519}"),
        ID(ASKEY_TIMESTAMP, "{9C24D870-F760-482B-AD7C-435A64B00927}"),
        ID(ASKEY_FORMAT, "{C70395AF-78D5-4E66-BF96-D8678377A261}"),
        ID(ASKEY_SIZE, "{C7D2CB8D-4494-4F27-B6AD-CC25B6DB38E6}"),
        ID(ASKEY_PICTURE_SIZE, "{A7D81FA9-0E7B-4ADA-87A5-4DB60260060B}"),
        ID(ASKEY_SOURCE_SIZE, "{B75045DC-C079-4BAB-B836-59E17FD9EC28}"),
        ID(ASKEY_FORMAT_FLAG, "{35CB1BE2-9CDE-42BB-A3F5-A9073A25CF1A}"),
        ID(ASKEY_VALID_RECT, "{BD68A85B-586E-409A-B1E0-714748B00E3C}"),
        ID(ASKEY_DIRTY_COUNT, "{5C008654-7FB2-45B5-BCDD-7F5F7B9553DF}"),
        ID(ASKEY_DIRTY_RECTS, "{7379B3CA-933D-4E75-87B3-CF3B8763A7A0}"),
        ID(ASKEY_BUFFER, "{3B32DEC9-788C-4D0E-B2A9-331789157DC1}"),
        ID(ASKEY_RAW_DATA, "{DB905B1F-9E2F-4D44-86CB-7321A7BED57B}"),
        ID(ASKEY_RAW_SIZE, "{892002A0-1AD7-47E7-92D1-3D105CFAE514}"),
        ID(CURKEY_ID, "{62D4F9C0-7E69-42AD-9F65-E4B237C81847}"),
        ID(CURKEY_TIMESTAMP, "{62BCF985-896D-4A2E-8311-0E159CCD9C2A}"),
        ID(CURKEY_HOTSPOT, "{064DFF84-D054-47FB-B79E-908501FD8869}"),
        ID(CURKEY_SIZE, "{C5550B6D-2014-433B-AA12-36C425DB9CF1}"),
        ID(CURKEY_STRIDE, "{B2F3410C-95B3-4586-9BD1-9397B6E62D29}"),
        ID(CURKEY_VISIBLE, "{33A172FE-03B7-4A8B-BFA7-599F8FFE170C}"),
        ID(CURKEY_BPP, "{0AE2E556-0538-40C6-8239-A465C8DE1860}"),
        ID(CURKEY_MASK, "{D4B67E0D-B5A2-45FC-AC1C-AF593C9D693A}"),
        ID(CURKEY_COLOR, "{A88B0B42-3356-44E6-B810-BFFFD930D73A}"),
        ID(CURKEY_DISPLAY_SIZE, "{6983DA5F-68FE-46C1-ACE1-B16B69D72F77}"),
        ID(CURKEY_POSITION, "{872A3203-9364-48A3-B5BD-30640A627B1C}"),
        ID(AFKEY_BUFFER, "{561D9C5A-3859-4B95-9AB3-3B0B36840C72}"),
        ID(AFKEY_TIMESTAMP, "{02BE271A-4FF4-4DB5-951B-80832D386893}"),
        ID(AFKEY_PARAM1, "{02EC4DF7-2D8C-4637-BB4F-EFBFB820C93A}"),
        ID(AFKEY_PARAM2, "{1E0718BB-6EB1-4E6B-8B34-4D36EB75BD2A}"),
        ID(AFKEY_BITS_PER_SAMPLE, "{D6D467D5-EE84-4077-B3FD-D6700AE3A708}"),
        ID(AFKEY_PARAM3, "{B7DACB8C-BECE-41B9-9819-FF6FC1655EAC}"),
        ID(AFKEY_EXTRA_PAIR, "{EADCE7F4-0052-426C-8F2C-EFEB1B816A1F}"),
        ID(VFKEY_REPEATED, "{1D8E5D11-7B18-44FB-8145-504BE7EB6E1C}"),
        ID(VFKEY_CONTENT_FLAG, "{98497260-E9A0-4DAF-A5B5-C59378A967CF}"),
        ID(VFKEY_REGION_JUMP, "{9932DE14-7B41-48DC-9754-3CF24E06A88C}"),
        ID(VFKEY_FRAME_RATE, "{0BD84E68-2F69-4ADF-B8E6-8D1E5683A124}"),
        ID(VFKEY_FACE_RECORD, "{15371320-2748-4449-B159-7F21F90EC0A8}"),
        ID(VFKEY_DOUBLING_REQUEST, "{01111D15-C98D-4937-AF3B-DE81EE8C40AA}"),
        ID(VFKEY_BEAUTIFIED, "{CC29CCE1-03EE-48CD-9879-FED3DAA3E2D7}"),
        ID(VFKEY_DENOISED, "{8C413EEF-410A-4322-9ACA-5011C3F7882B}"),
        ID(VFKEY_LIGHT_ADAPTED, "{61A5FAF4-1EDA-4A1C-95B1-F35097CE071E}"),
        ID(VFKEY_BACKGROUND_MASK, "{E57C43B9-14C5-4D34-92AC-AF906CEABAF8}"),
        ID(VFKEY_BACKGROUND_MASK_SHORT, "{8F289B03-C58F-465E-8816-347883A2BDD8}"),
        ID(ASKEY_BACKGROUND_FRAME_ID, "{8A088A81-2282-4207-8F16-B82A8D8CFA8F}"),
        ID(ASKEY_PERSON_FRAME, "{7994F4DE-BE29-4B06-A3A4-0CE830F7C239}"),
    };
    // This call starts with an empty set, so a key is compared with the other keys and not with
    // the interface ids.
    expect_ids(cases, std::size(cases));
}

// Equality must depend on all 16 bytes. Testing only equal values and wholly different ones would
// let through a comparison that skips a word, so each byte is changed on its own.
TEST(identifiers, compare_as_four_words) {
    const TVNGUID a = Corvane::IID_IContainer;
    // The copy has another address than the constant, so this holds only if the values are
    // compared and not the pointers.
    EXPECT_TRUE(Corvane::IsEqualTvnGuid(a, Corvane::IID_IContainer));
    // Sixteen rounds. Seen as four 32-bit words, each word is altered in four of them, once in
    // every byte position.
    for (size_t byte = 0; byte < sizeof a; ++byte) {
        SCOPED_TRACE(byte);
        // Copied anew in each round, so that exactly one byte differs; otherwise the changes would
        // pile up and a skipped byte could hide behind an earlier one.
        TVNGUID b = a;
        // Exclusive or with 1 flips the lowest bit, so the byte is sure to change whatever its
        // value was, and by the smallest possible amount.
        reinterpret_cast<uint8_t*>(&b)[byte] ^= 0x01;
        EXPECT_FALSE(Corvane::IsEqualTvnGuid(a, b));
    }
}

}  // namespace
