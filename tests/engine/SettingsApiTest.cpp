// The engine's settings API: what each setter keeps, the limits of its texts, and the
// media-log header records the texts end up in (with the selected server's beside them).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vuda/internal/medialog.h"
#include "vuda/internal/network.h"
#include "vuda/internal/sm_medialog.h"
#include "vuda/internal/sm_session.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_params.h"
#include "vuda/internal/vuda_records.h"

namespace {

// Text and event records (raw bytes) of the header chunk by tag; short records (0xAA, 2, sub-tag, value) by
// sub-tag | 0x100.
std::map<int, std::string> HeaderRecords(int full) {
  // The flag picks both the header that is written and the way it is read back. The full header
  // comes from VUDA_GetMediaStatsChunk, while the call header is read from the chunk that
  // MediaLog_CloseChunk closes.
  SM_PopulateMediaStatsHeader(full);
  const uint8_t *p = nullptr;
  int n = 0;
  if (full) {
    n = VUDA_GetMediaStatsChunk(&p);
  } else {
    const MediaLog_Closed_t c = MediaLog_CloseChunk(0);
    p = c.chunk;
    n = static_cast<int>(c.len);
  }
  std::map<int, std::string> out;
  MediaLog_Walk(
      p, static_cast<uint32_t>(n),
      [](const MediaLog_Record_t *r, void *arg) {
        // The callback captures nothing and gets the map through the untyped argument, so this
        // cast must match the type of the object passed as &out below.
        auto &m = *static_cast<std::map<int, std::string> *>(arg);
        // The added 0x100 keeps sub-tags apart from plain tags: sub-tag 0x10 is stored under
        // 0x110, while the capture device text stays under 0x10.
        if (r->tag == 0xAA && r->payloadLen == 2) {
          m[0x100 | r->payload[0]] = std::string(1, static_cast<char>(r->payload[1]));
        } else if (MediaLog_TagForm(r->tag) == MEDIALOG_FORM_TEXT || MediaLog_TagForm(r->tag) >= 0) {
          // The length comes from the record and not from a terminator, so values with zero bytes
          // inside survive. A second record with the same tag would replace the first.
          m[r->tag] = std::string(reinterpret_cast<const char *>(r->payload), r->payloadLen);
        }
        return 0;
      },
      &out);
  return out;
}

// The parameters and the media log are shared by the whole process, so they are reset around each
// test. The hooks are cleared on the way in only: those installed by one test stay until the next
// test of this fixture starts.
class SettingsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    VUDA_ParamsResetForTest();
    SM_SetMediaLogHooks(nullptr);
    MediaLog_Reset();
  }
  void TearDown() override { VUDA_ParamsResetForTest(); }
};

TEST_F(SettingsApi, DetailTextsReachTheirHeaderRecords) {
  // The two length cases capture this string by reference and run later in the loop, so it has to
  // outlive the table.
  const std::string t128(128, 'x');
  struct Case {
    const char *name;
    std::function<void()> set;
    int tag;
    std::string text;
  };
  const Case cases[] = {
      {"operating system", [] { VUDA_setStartupDetails("Linux 6.1", "model", "9.6.4436"); }, 0x06, "Linux 6.1"},
      {"model", [] { VUDA_setStartupDetails("os", "Box", "v"); }, 0x16, "Box"},
      {"client version", [] { VUDA_setStartupDetails("os", "m", "9.6.4436"); }, 0x02, "9.6.4436"},
      {"page detail 1", [] { VUDA_setJSDetails("agent", "ref"); }, 0x07, "agent"},
      {"page detail 2", [] { VUDA_setJSDetails("agent", "ref"); }, 0x08, "ref"},
      {"bundle id", [] { VUDA_SetBundleID("com.example.client"); }, 0x09, "com.example.client"},
      {"network detail 1", [] { VUDA_setNetworkDetails("wifi", "nat"); }, 0x15, "wifi"},
      {"network detail 2", [] { VUDA_setNetworkDetails("wifi", "nat"); }, 0x17, "nat"},
      {"capture device", [] { VUDA_setPeripheralDetails("Mic", "Speaker", "Cam"); }, 0x10, "Mic"},
      {"playback device", [] { VUDA_setPeripheralDetails("Mic", "Speaker", "Cam"); }, 0x11, "Speaker"},
      {"camera", [] { VUDA_setPeripheralDetails("Mic", "Speaker", "Cam"); }, 0x12, "Cam"},
      {"128 characters kept whole", [&] { VUDA_setJSDetails(t128.c_str(), ""); }, 0x07, t128},
      {"129 characters keep 128", [&] { VUDA_setJSDetails((t128 + "y").c_str(), ""); }, 0x07, t128},
      // An empty text writes no record.
      {"NULL is empty", [] { VUDA_setPeripheralDetails(nullptr, nullptr, nullptr); }, 0x10, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets once per test, not per case. Without this, texts set by an earlier case
    // would still be in the header of the next one.
    VUDA_ParamsResetForTest();
    c.set();
    auto records = HeaderRecords(1);
    if (c.text.empty()) {
      // Presence is checked with count, because operator[] would insert an empty string and make a
      // missing record look like an empty one.
      EXPECT_EQ(records.count(c.tag), 0u);
    } else {
      EXPECT_EQ(records[c.tag], c.text);
    }
  }
}

TEST_F(SettingsApi, NumbersAndSwitchesReachTheHeader) {
  VUDA_setCorePlatform(12);
  // The platform number is one byte of the full header, short record 0x11: 12 is 0x0C.
  EXPECT_EQ(HeaderRecords(1)[0x111], std::string(1, '\x0C'));
  struct Case {
    int localIce, ownRelay;
    char bits;  // call header short 0x10
  };
  // Both switches are stored inverted. Bit 0 is set when local ICE is off and bit 1 when the own
  // relay is off, so 0 and 1 give 1, 1 and 0 give 2, and both off give 3.
  for (const Case &c : {Case{1, 1, 0}, Case{0, 1, 1}, Case{1, 0, 2}, Case{0, 0, 3}}) {
    SCOPED_TRACE(c.bits);
    VUDA_EnableLocalICE(c.localIce);
    VUDA_EnableROREZAVU(c.ownRelay);
    EXPECT_EQ(HeaderRecords(0)[0x110], std::string(1, c.bits));
  }
}

TEST_F(SettingsApi, LongTextsKeepTheirLimits) {
  const std::string t400(400, 'o');
  VUDA_SetHAPOverride(t400.c_str());
  VUDA_SetBundleID(t400.c_str());
  VUDA_setMyLanguage("fr-FR-with-a-long-tag");
  // Building a string from the field reads up to its terminator, so this checks the cut at 384 of
  // the 400 characters and the zero after them together.
  EXPECT_EQ(std::string(VudaParams.hapOverride), t400.substr(0, 384));
  EXPECT_EQ(std::string(VudaParams.bundleId), t400.substr(0, 384));
  EXPECT_EQ(std::string(VudaParams.language), "fr-FR-with-a-lo");  // 15 characters
  // NULL clears a text that was set before; it does not leave the old one in place.
  VUDA_SetHAPOverride(nullptr);
  EXPECT_STREQ(VudaParams.hapOverride, "");
}

int FakeJpeg(const uint8_t *, int width, int height, int, uint8_t *out) {
  out[0] = 0xFF;
  return width * height;
}

TEST_F(SettingsApi, ValuesKeptForTheirUsers) {
  VUDA_setVersionOverride(9, 6, 4436);
  // Major goes to the top byte, minor to the next and the build to the low 16 bits: 9, 6 and 4436
  // give 0x09061154.
  EXPECT_EQ(versionOverride, (9u << 24) | (6u << 16) | 4436u);
  VUDA_SetLogLevel(3);
  EXPECT_EQ(VUDA_GetLogLevel(), 3);
  VUDA_SetDeadPartyTimeout(30);
  EXPECT_EQ(SM_DeadPartyTimeoutSeconds(), 30);
  EXPECT_EQ(VUDA_SetGetLocalIPCB(nullptr), 0);

  uint8_t out[4] = {};
  VUDA_SetJPEGEncodeCB(nullptr);
  EXPECT_EQ(SM_JPEGEncode(nullptr, 2, 3, 2, out), -1) << "no hook: no JPEG";
  VUDA_SetJPEGEncodeCB(FakeJpeg);
  EXPECT_EQ(SM_JPEGEncode(nullptr, 2, 3, 2, out), 6);
  EXPECT_EQ(out[0], 0xFF);
  // These values are set back by hand so that later tests in the process do not inherit the hook,
  // the version, the log level or the timeout.
  VUDA_SetJPEGEncodeCB(nullptr);
  versionOverride = 0;
  VUDA_SetLogLevel(0);
  VUDA_SetDeadPartyTimeout(0);
}

// Without a running engine fast mode is applied at once (the state machine applies it
// between its handlers when it runs).
TEST_F(SettingsApi, FastModeOnOffAndReset) {
  VUDA_setFastMode(1);
  EXPECT_EQ(VudaParams.fastMode, 1);
  VUDA_setFastMode(0);
  EXPECT_EQ(VudaParams.fastMode, 0);
  // Switched on again first, so that the reset has something to clear.
  VUDA_setFastMode(1);
  VUDA_resetFastMode();
  EXPECT_EQ(VudaParams.fastMode, 0);
}

// The engine's own header context: the round trip measured when the server was selected.
TEST_F(SettingsApi, SelectedServersRoundTripIsInTheHeader) {
  // SetUp removed the hooks, so they must be installed before the header is written for the round
  // trip to appear in it.
  SM_InstallMediaLogHooks();
  NET_GetStatsPtr()->rtt = 37;
  // The record is copied out before the shared statistics go back to 0.
  const std::string rtt = HeaderRecords(0)[0x0E];
  NET_GetStatsPtr()->rtt = 0;
  // The value is four bytes, lowest first: 37 is 0x25. The explicit length is needed because the
  // literal would otherwise end at its first zero byte.
  EXPECT_EQ(rtt, std::string("\x25\0\0\0", 4));
}

}  // namespace
