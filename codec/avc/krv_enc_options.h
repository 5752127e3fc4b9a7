// The ids of the encoder's SetOption and SetParam calls, shared by the encoder's interface and
// its debugging log, which names the option records it writes.
#pragma once

namespace ns_avc {

// The options of SetOption.
namespace krv_enc_option {
inline constexpr int kParams = 1;            // krvEncodeParam
inline constexpr int kLossReport = 2;        // krvEncLossReport
inline constexpr int kAcknowledgement = 3;   // krvEncAckReport
inline constexpr int kKeyFrame = 4;          // krvEncKeyFrameRequest
inline constexpr int kRefresh = 5;           // krvEncLayerRequest
inline constexpr int kFrameRateRange = 6;    // krvEncFrameRateRange
inline constexpr int kSingleLayer = 11;      // krvEncSingleLayerParam
inline constexpr int kRecoveryRequest = 20;  // krvEncLayerRequest
inline constexpr int kHardwareState = 22;    // GetOption
}  // namespace krv_enc_option

// The parameters of SetParam.
namespace krv_enc_param {
inline constexpr int kTranscodeInput = 0x70000002;
inline constexpr int kTranscodeAux = 0x70000003;
inline constexpr int kTestMode = 0x70000004;
inline constexpr int kParseConfig = 0x70000005;
inline constexpr int kHwEncoderInfo = 0x70000006;
inline constexpr int kWaitHwProbe = 0x70000007;
inline constexpr int kPreprocOverride = 0x70000008;
inline constexpr int kAnalyseOverride = 0x70000009;
inline constexpr int kEncodeOverride = 0x7000000a;
inline constexpr int kReconOutputs = 0x7000000d;
inline constexpr int kLayerValue = 0x7000000e;
inline constexpr int kExternalBitstream = 0x70000010;
inline constexpr int kRegionRecord = 0x70000013;
inline constexpr int kInstanceSwitch = 0x70000015;
inline constexpr int kQpRanges = 0x70000016;
}  // namespace krv_enc_param

}  // namespace ns_avc
