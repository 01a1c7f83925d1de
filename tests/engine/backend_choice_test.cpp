/*
 * Checks how open_chosen_backend chooses among the vaapi, nvenc and software tables. Each case
 * scripts the result each table's open returns, whether the vaapi table exists, the nvidia and
 * hevc flags and a forced encoder value, then checks whose session came back, the result reported,
 * the encoder each table was asked for, the name reported and the one line written to standard
 * error. The three tables share file-level records that each case resets before it runs.
 */
#include "engine/backend_choice.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// Three scripted tables: each open answers its scripted result and
// records the encoder it was asked for.
struct Scripted {
  // Written through the result pointer; zero also makes open return a session.
  int32_t result = 0;
  int calls = 0;
  // Stays empty for a table never called, which is what the cases' "" entries match.
  std::string encoder;
  std::string device;
};
// Indexed 0 vaapi, 1 nvenc, 2 software, the order of ChoiceCase::results.
Scripted scripted[3];
// Only its address is used, as a non-null session that is never dereferenced.
int session_token;

// One instantiation per index, so each table's open writes to its own record.
template <int Index>
CaptureSession* scripted_open(const char* device, int32_t, const char* encoder, int32_t,
                              int32_t, int32_t, int32_t* result) {
  Scripted& backend = scripted[Index];
  ++backend.calls;
  backend.encoder = encoder;
  backend.device = device;
  *result = backend.result;
  return backend.result == 0 ? reinterpret_cast<CaptureSession*>(&session_token) : nullptr;
}

// Each Index yields a table at its own address, which is what opened.backend is compared with;
// only the open entry is filled.
template <int Index>
constexpr CaptureBackend scripted_table{scripted_open<Index>, nullptr, nullptr, nullptr,
                                        nullptr};

enum Which { vaapi, nvenc, software, none };

struct ChoiceCase {
  const char* name;
  bool nvidia;
  bool hevc;
  // Both nullptr and "" appear in the cases, each expecting the automatic choice.
  const char* forced;  // CORVANE_ENCODER
  int32_t results[3];  // vaapi, nvenc, software
  bool vaapi_built;
  Which opened;
  int32_t result;
  // After a hardware failure the software table is asked with the hardware encoder's name, for
  // example "h264_vaapi" in vaapi_encoder_fails; only forced_software asks it for "libx264".
  const char* encoders[3];  // asked of each; "" when not called
  const char* line;         // expected on standard error; "" for none
};

class BackendChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(BackendChoice, OpensTheRightBackend) {
  const ChoiceCase& c = GetParam();
  // Brace-initializing from the result alone clears calls, encoder and device left over from the
  // previous case.
  for (int i = 0; i < 3; ++i) scripted[i] = Scripted{c.results[i]};
  // An unbuilt vaapi backend is a null table.
  BackendTables tables{c.vaapi_built ? &scripted_table<0> : nullptr, &scripted_table<1>,
                       &scripted_table<2>};
  BackendRequest request;
  request.device = "/dev/dri/card1";
  request.nvidia = c.nvidia;
  request.hevc = c.hevc;

  testing::internal::CaptureStderr();
  OpenedBackend opened = open_chosen_backend(tables, request, c.forced);
  std::string log = testing::internal::GetCapturedStderr();

  const CaptureBackend* expected[] = {&scripted_table<0>, &scripted_table<1>,
                                      &scripted_table<2>, nullptr};
  // A session comes back exactly when a backend is expected to open.
  EXPECT_EQ(opened.session != nullptr, c.opened != none);
  if (c.opened != none) {
    EXPECT_EQ(opened.backend, expected[c.opened]);
  }
  // Where two tables fail the first failure is reported: in both_fail vaapi gives 7 and software
  // 5, and 7 is expected.
  EXPECT_EQ(opened.result, c.result);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(scripted[i].encoder, c.encoders[i]) << "backend " << i;
    if (scripted[i].calls) {
      EXPECT_EQ(scripted[i].device, "/dev/dri/card1");
    }
  }
  // Named as the log and the session layer name it: the software backend
  // by its own encoder.
  std::string last_tried;
  // The last table asked names the result, software by hevc: in vaapi_encoder_fails the encoders
  // are {"h264_vaapi", "", "h264_vaapi"}, index 2 is last and hevc is false, so "libx264"; in
  // capture_fails_no_fallback it stays "h264_vaapi".
  for (int i = 0; i < 3; ++i) {
    if (*c.encoders[i]) last_tried = i == 2 ? (c.hevc ? "libx265" : "libx264") : c.encoders[i];
  }
  EXPECT_EQ(opened.encoder, last_tried);
  if (*c.line) {
    // The line is expected whole, with its newline, and nothing else on standard error.
    EXPECT_EQ(log, std::string(c.line) + "\n");
  } else {
    EXPECT_EQ(log, "");
  }
}

// Each case is named after its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackendChoice,
    testing::Values(
        ChoiceCase{"vaapi_serves", false, false, nullptr, {0, 0, 0}, true, vaapi, 0,
                   {"h264_vaapi", "", ""}, ""},
        ChoiceCase{"nvenc_serves_nvidia", true, true, "", {0, 0, 0}, true, nvenc, 0,
                   {"", "hevc_nvenc", ""}, ""},
        ChoiceCase{"vaapi_encoder_fails", false, false, nullptr, {6, 0, 0}, true, software, 0,
                   {"h264_vaapi", "", "h264_vaapi"},
                   "[KMS] /dev/dri/card1: vaapi open failed with result 6 (hardware encoder "
                   "would not open); encoding with libx264 instead"},
        ChoiceCase{"nvenc_format_fails", true, true, nullptr, {0, 5, 0}, true, software, 0,
                   {"", "hevc_nvenc", "hevc_nvenc"},
                   "[KMS] /dev/dri/card1: nvenc open failed with result 5 (scan-out format not "
                   "importable); encoding with libx265 instead"},
        ChoiceCase{"both_fail", false, false, nullptr, {7, 0, 5}, true, none, 7,
                   {"h264_vaapi", "", "h264_vaapi"},
                   "[KMS] /dev/dri/card1: vaapi open failed with result 7 (pipeline failed to "
                   "build); encoding with libx264 instead"},
        ChoiceCase{"capture_fails_no_fallback", false, false, nullptr, {3, 0, 0}, true, none, 3,
                   {"h264_vaapi", "", ""}, ""},
        ChoiceCase{"forced_software", true, false, "software", {0, 0, 0}, true, software, 0,
                   {"", "", "libx264"}, ""},
        ChoiceCase{"forced_nvenc_no_fallback", false, false, "nvenc", {0, 6, 0}, true, none, 6,
                   {"", "h264_nvenc", ""}, ""},
        ChoiceCase{"forced_vaapi_on_nvidia", true, true, "vaapi", {0, 0, 0}, true, vaapi, 0,
                   {"hevc_vaapi", "", ""}, ""},
        ChoiceCase{"bad_value_is_automatic", false, false, "x264", {0, 0, 0}, true, vaapi, 0,
                   {"h264_vaapi", "", ""},
                   "[KMS] CORVANE_ENCODER=x264 is not software, vaapi or nvenc; choosing the "
                   "encoder automatically"},
        ChoiceCase{"vaapi_not_built", false, false, nullptr, {0, 0, 0}, false, software, 0,
                   {"", "", "h264_vaapi"},
                   "[KMS] /dev/dri/card1: vaapi backend is not built; encoding with libx264 "
                   "instead"},
        // Only the software backend reached the capture library, so its
        // failure is the one reported, not the missing table's stand-in 6.
        ChoiceCase{"vaapi_not_built_library_missing", false, false, nullptr, {0, 0, 1}, false,
                   none, 1, {"", "", "h264_vaapi"},
                   "[KMS] /dev/dri/card1: vaapi backend is not built; encoding with libx264 "
                   "instead"},
        ChoiceCase{"vaapi_not_built_nothing_scanned_out", false, false, nullptr, {0, 0, 4},
                   false, none, 4, {"", "", "h264_vaapi"},
                   "[KMS] /dev/dri/card1: vaapi backend is not built; encoding with libx264 "
                   "instead"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace corvane
