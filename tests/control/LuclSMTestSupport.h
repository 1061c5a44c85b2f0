// LuclSM under test: the message engine running, LuclSM created by a recording gSM on the
// engine thread (as at start-up), recording machines as callSM (1) and ConnectSM (3), the
// control channel over pipes and the page driver reading the statuses.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../app/EngineTestSupport.h"
#include "PageDriver.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "control/LuclChannel.h"
#include "control/LuclCodec.h"
#include "control/LuclSM.h"
#include "control/LuclVocabulary.h"

namespace lucltest {

using namespace std::chrono_literals;

struct Posted {
  int id;
  int msg;
  std::vector<unsigned char> payload;
};

// Marker message for Drain(): no machine gives it a meaning.
constexpr int kDrainMarker = MSG_UNUSED_3;
// Marker that holds the engine thread until the test releases it, so that several
// commands wait together and the ring of what they post shows in the order of handling.
constexpr int kBlockMarker = MSG_UNUSED_6;

class Recorder {
 public:
  void Add(int id, int msg, const void *payload, size_t length) {
    Posted p{id, msg, {}};
    if (payload != nullptr && length > 0)
      p.payload.assign(static_cast<const unsigned char *>(payload), static_cast<const unsigned char *>(payload) + length);
    std::lock_guard<std::mutex> g(mutex_);
    posts_.push_back(std::move(p));
  }
  void Marker() {
    std::lock_guard<std::mutex> g(mutex_);
    ++markers_;
  }
  int Markers() {
    std::lock_guard<std::mutex> g(mutex_);
    return markers_;
  }
  std::vector<Posted> Take() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<Posted> out;
    out.swap(posts_);
    return out;
  }
  void Hold() {
    std::unique_lock<std::mutex> g(mutex_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(g, [this] { return !holding_; });
    held_ = false;
  }
  void StartHolding() {
    std::lock_guard<std::mutex> g(mutex_);
    holding_ = true;
  }
  void WaitHeld() {
    std::unique_lock<std::mutex> g(mutex_);
    cv_.wait(g, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(mutex_);
    holding_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Posted> posts_;
  int markers_ = 0;
  bool holding_ = false;
  bool held_ = false;
};

// Payload lengths of the messages LuclSM posts to the recording machines.
inline size_t PayloadLength(int msg) {
  switch (msg) {
    case MSG_SM_KILLSM: return 1;
    case MSG_GSM_CALL_IN: return 520;
    case MSG_AUTO_UPDATE_START: return 256;
    case MSG_OXGUI_CALL_START: return 144;
    case MSG_OXGUI_PIPONOFF:
    case MSG_OXGUI_VIDEO_PAUSERESUME:
    case MSG_OXGUI_VIDEO_CONTROLFLASH:
    case MSG_OXGUI_SET_LOCAL_VIDEO_PROFILE:
    case MSG_OXGUI_SHOWHIDECALLWINDOW:
    case MSG_OXGUI_CALL_HANG_UP:  // with the reported call's id when the machine has none
    case MSG_MUCLCALL_STATUS:     // the end of a call the service refused
      return 4;
    case MSG_OXGUI_START_OXSHARE:
    case MSG_OXGUI_CONFMUTE:
    case MSG_OXGUI_CONFMUTEALL:
    case MSG_OXGUI_CONFKICK:
    case MSG_OXGUI_CONFLOCKAS:
    case MSG_OXGUI_CONFASONOFF:
    case MSG_OXGUI_CONFSWITCHHOST:
      return 8;
    case MSG_OXGUI_SET_CALLPOINTER_MODE:
    case MSG_OXGUI_SET_SHAREPOINTER_MODE:
    case MSG_OXGUI_START_OXSHARE_FROMURL:
      return 16;
    case MSG_CONTROL_RAC: return 129;
    case MSG_OXGUI_RECORD_BOOKMARK: return 256;
    case MSG_OXGUI_SAVE_OXSHARE:
    case MSG_OXGUI_SAVE_VIDEO:
      return 280;
    case MSG_OXGUI_RECORD_START: return 2052;
    // Texts of up to 2048 bytes with their NUL: the slot holds at least that much.
    case MSG_OXGUI_SELECT_START_OXSHARE:
    case MSG_OXGUI_SET_ANNOTATION_TEXT:
      return 2048;
    case MSG_OXGUI_LOCALRECORD_START: return 3072;
    default: return 0;
  }
}

class RecordingSM : public SM {
 public:
  RecordingSM(int id, Recorder *recorder) : SM(0), id_(id), recorder_(recorder) {}
  int message(int msg, void *payload) override {
    if (msg == MSG_ENGINE_WATCHDOG) {
      OxboEngineWatchDogReset();
      return 0;
    }
    if (msg == kDrainMarker) {
      recorder_->Marker();
      return 0;
    }
    if (msg == kBlockMarker) {
      recorder_->Hold();
      return 0;
    }
    if (id_ == SM_ID_GSM && msg == MSG_SM_INIT) {
      // As gSM does on its first message: LuclSM first, then the other machines.
      lucl_ = new LuclSM(0);
      OxboEngine_RegisterSM(SM_ID_CALLSM, callSM_);
      OxboEngine_RegisterSM(SM_ID_CONNECTSM, connectSM_);
      recorder_->Marker();
      return 0;
    }
    recorder_->Add(id_, msg, payload, payload != nullptr ? PayloadLength(msg) : 0);
    return 0;
  }
  LuclSM *lucl_ = nullptr;
  SM *callSM_ = nullptr;
  SM *connectSM_ = nullptr;

 private:
  int id_;
  Recorder *recorder_;
};

// Finds attribute `name` in one rendered element (either quote style).
inline std::string Attr(const std::string &xml, const std::string &name) {
  std::smatch m;
  std::regex re(" " + name + "=['\"]([^'\"]*)['\"]");
  return std::regex_search(xml, m, re) ? m[1].str() : std::string();
}
// Text of the root element.
inline std::string Text(const std::string &xml) {
  size_t open = xml.find('>');
  size_t close = xml.rfind("</");
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return xml.substr(open + 1, close - open - 1);
}

class LuclSMFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    LogStoreResetForTest();
    ASSERT_EQ(pipe(in_), 0);
    ASSERT_EQ(pipe(out_), 0);
    setextensionprotocol(kLuclFourByteFraming);
    websocketSetChannelFds(in_[0], out_[1]);
    websocketSetPoster(nullptr);
    page_ = pagedriver::PageDriver::Attach(in_[1], out_[0], pagedriver::Framing::FourByte);
    LuclSM_SetServices(services_);
    gsm_.callSM_ = &callSM_;
    gsm_.connectSM_ = &connectSM_;
    recorder_.Take();
    const int before = recorder_.Markers();
    ASSERT_EQ(OxboEngineInit(&gsm_), 0);
    OxboEngineWatchDogDisable();
    ASSERT_TRUE(enginetest::WaitFor([&] { return recorder_.Markers() > before; }));
    lucl_ = gsm_.lucl_;
    ASSERT_NE(lucl_, nullptr);
  }

  void TearDown() override {
    OxboEngineClose();
    delete lucl_;  // stops the channel's reader
    lucl_ = nullptr;
    gsm_.lucl_ = nullptr;
    page_.reset();
    close(in_[0]);
    close(out_[1]);
    LuclSM_SetServices(LuclSM_Services{});
  }

  // Called in SetUp of derived fixtures before the engine starts, to install services.
  LuclSM_Services services_;

  // Every message posted so far has been handled once this returns.
  void Drain() {
    const int before = recorder_.Markers();
    ASSERT_EQ(Oxbo_SendMessage(SM_ID_GSM, kDrainMarker, nullptr, 0), 0);
    ASSERT_TRUE(enginetest::WaitFor([&] { return recorder_.Markers() > before; }));
  }

  void PostMsg(int msg, const void *payload = nullptr, int length = 0) {
    ASSERT_EQ(Oxbo_SendMessage(SM_ID_LUCLSM, msg, payload, length), 0);
  }

  static msg_Lucl_t Parse(const std::string &xml, int uniqId = 1) {
    msg_Lucl_t rec;
    std::memset(&rec, 0, sizeof rec);
    EXPECT_EQ(char2xml(&rec, xml.c_str()), 0) << xml;
    rec.uniqId = uniqId;
    return rec;
  }
  void Command(const std::string &xml, int uniqId = 1) {
    msg_Lucl_t rec = Parse(xml, uniqId);
    PostMsg(MSG_LUCL_GETCMD, &rec, sizeof rec);
  }
  void PostStatus(const msg_Lucl_t &rec) { PostMsg(MSG_LUCL_SENDSTATUS, &rec, sizeof rec); }

  std::string Next(std::chrono::milliseconds timeout = 10s) {
    auto s = page_->ReadStatus(timeout);
    return s ? *s : std::string("<none>");
  }
  // Statuses queued so far. The channel's writer thread may not have written them yet, so a
  // mark is queued behind them and everything up to it is read: the writer keeps the order.
  std::vector<std::string> Pending() {
    static const std::string kMark = "<testqueuemark/>";
    sendanswer(kMark.c_str());
    std::vector<std::string> out;
    for (;;) {
      auto s = page_->ReadStatus(10s);
      if (!s) {
        ADD_FAILURE() << "the queue mark never came: " << page_->LastError();
        break;
      }
      if (*s == kMark) break;
      out.push_back(*s);
    }
    return out;
  }
  std::vector<std::string> DrainStatuses() {
    Drain();
    return Pending();
  }

  // Machine states reached with the real messages.
  void ToNotConnected() {
    PostMsg(MSG_LUCL_START);
    ASSERT_EQ(Next(), "<readyforconnection/>");
  }
  void ToConnected() {
    ToNotConnected();
    Command("<connect hap='k1' port='8443' ssl='1' core='7' jwt='a.b.c'/>");
    Drain();
    recorder_.Take();
  }
  void ToActive() {
    ToConnected();
    PostMsg(MSG_MONITOR_CONNECTED);
    ASSERT_EQ(Next(), "<readyforauthentication/>");
  }
  int State() {
    Drain();
    return lucl_->state;
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::unique_ptr<pagedriver::PageDriver> page_;
  Recorder recorder_;
  RecordingSM gsm_{SM_ID_GSM, &recorder_};
  RecordingSM callSM_{SM_ID_CALLSM, &recorder_};
  RecordingSM connectSM_{SM_ID_CONNECTSM, &recorder_};
  LuclSM *lucl_ = nullptr;
};

}  // namespace lucltest
