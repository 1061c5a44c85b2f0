// End to end: two programs, each in a bundle of its own and driven by its own page, both
// registered at the local service; the service commands of one reach the other's page.
// Each scenario runs in its own process and network namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "PageDriver.h"
#include "TestService.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pagedriver::PageDriver;

namespace {

constexpr auto kWait = 15s;

class ServiceFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
      GTEST_SKIP() << "needs its own network namespace (root)";
    work_ = fs::temp_directory_path() / ("plv-e2e-svc-" + std::to_string(getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", work_.c_str(), 1);
    // The synthetic microphone, speakers and camera, whatever devices this machine has.
    setenv("PLV_DEVICES", "synthetic", 1);
    std::string error;
    service_ = testservice::Start(testservice::ProgramConfig(work_ / "service", "e2e-secret"), &error);
    ASSERT_TRUE(service_) << error;
  }
  void TearDown() override {
    pagedriver::CloseAll(pages_, 2);
    if (service_) service_->Stop();
    if (!work_.empty()) fs::remove_all(work_);
  }

  // Starts program `i` (0 or 1) as user `uid` and waits until it is registered.
  void Register(int i, const std::string &uid) {
    const fs::path program = pagedriver::InstallInBundle(PLV_PROGRAM, work_ / uid / "plenvoxmac.app");
    pages_[i] = PageDriver::Spawn({program.string()}, pagedriver::Framing::FourByte);
    ASSERT_TRUE(pages_[i]);
    PageDriver &page = *pages_[i];
    ASSERT_TRUE(page.WaitForStatus(std::regex("readyforconnection"), 10s)) << page.LastError();
    ASSERT_TRUE(page.SendCommand("<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"/>"));
    ASSERT_TRUE(page.WaitForStatus(std::regex("readyforauthentication"), kWait)) << page.LastError();
    ASSERT_TRUE(page.SendCommand("<registeruserjwt jwt=\"" + testservice::PageToken("e2e-secret", uid) + "\"/>"));
    ASSERT_TRUE(page.WaitForStatus(std::regex("<verifieduser>ok</verifieduser>"), kWait)) << page.LastError();
  }
  void RegisterBoth() {
    ASSERT_NO_FATAL_FAILURE(Register(0, "ann"));
    ASSERT_NO_FATAL_FAILURE(Register(1, "bob"));
  }

  // Sends `command` from page `i`.
  void Send(int i, const std::string &command) { ASSERT_TRUE(pages_[i]->SendCommand(command)) << command; }
  // Waits for a status of page `i` matching `pattern`; returns it.
  std::string Expect(int i, const std::string &pattern) {
    auto seen = pages_[i]->WaitForStatus(std::regex(pattern), kWait);
    EXPECT_TRUE(seen) << "page " << i << " never saw " << pattern << " " << pages_[i]->LastError();
    return seen ? *seen : std::string();
  }

  fs::path work_;
  std::unique_ptr<localservice::LocalService> service_;
  std::unique_ptr<PageDriver> pages_[2];
};

TEST_F(ServiceFlows, RosterAndPresence) {
  RegisterBoth();
  Send(0, "<rosteradd><u>bob</u><u>carl</u></rosteradd>");
  Expect(0, "<rosterupdated[^>]*len='2'[^>]*updated='2'|<rosterupdated[^>]*updated='2'[^>]*len='2'");
  Send(0, "<rosterget/>");
  // Registered without a presence of its own: 1; never registered: 0.
  Expect(0, "<roster len='2'><uid presence='1'>bob</uid><uid presence='0'>carl</uid></roster>");
  Send(1, "<presenceset>3</presenceset>");
  Expect(0, "<presenceupdate><uid presence='3'>bob</uid></presenceupdate>");
  Send(0, "<presenceget><u>bob</u></presenceget>");
  Expect(0, "<presenceupdate><uid presence='3'>bob</uid></presenceupdate>");
}

TEST_F(ServiceFlows, MessageAndItsAcknowledgement) {
  RegisterBoth();
  Send(0, "<presencemessage id='7' to='bob'>hello bob</presencemessage>");
  Expect(1, "<presencemessage from='ann' id='7'>hello bob</presencemessage>");
  Send(1, "<messageack id='7' to='ann'>300</messageack>");
  // Only the low byte of the acknowledged value travels.
  Expect(0, "<messageack from='bob' id='7'>44</messageack>");
}

TEST_F(ServiceFlows, StateSetAndGet) {
  RegisterBoth();
  Send(0, "<stateset>in a meeting</stateset>");
  // Reading it back on the same connection orders the set before the other page's get.
  Send(0, "<stateget>ann</stateget>");
  Expect(0, "<stateupdate uid='ann'>in a meeting</stateupdate>");
  Send(1, "<stateget>ann</stateget>");
  Expect(1, "<stateupdate uid='ann'>in a meeting</stateupdate>");
}

TEST_F(ServiceFlows, MeetingPointHostedAndAttended) {
  RegisterBoth();
  Send(0, "<hostmeetingpoint mode='n'><meetingpointid>mp-7</meetingpointid></hostmeetingpoint>");
  Expect(0, "<meetingpointhosted status='ok' mode='n'><meetingpointid>mp-7</meetingpointid>");
  Send(1, "<getmeetingpoint><meetingpointid>mp-7</meetingpointid></getmeetingpoint>");
  Expect(1, "<meetingpointgot status='ok'><meetingpointid>mp-7</meetingpointid>");
  Send(1, "<attendmeetingpoint><meetingpointid>mp-7</meetingpointid></attendmeetingpoint>");
  Expect(1, "<meetingpointattended status='ok'><meetingpointid>mp-7</meetingpointid>.*<request>pending</request>");
  Expect(0, "<meetingpointrequested status='ok'><meetingpointid>mp-7</meetingpointid><request>requesttoattend</request>"
            "<uid>bob</uid>");
  Send(0, "<controlmeetingpoint><meetingpointid>mp-7</meetingpointid><action>accept</action><uid>bob</uid>"
          "</controlmeetingpoint>");
  Expect(1, "<meetingpointattended status='ok'><meetingpointid>mp-7</meetingpointid><uid>ann</uid>.*"
            "<request>accepted</request>");
}

TEST_F(ServiceFlows, ChatRoomMessagesAndHistory) {
  RegisterBoth();
  Send(0, "<getchatroom><mid>meet-1</mid></getchatroom>");
  const std::string details = Expect(0, "<chatroomdetails cid='[^']+' mid='meet-1'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(details, m, std::regex("cid='([^']+)'")));
  const std::string cid = m[1];
  Send(1, "<getchatroom><mid>meet-1</mid></getchatroom>");
  Expect(1, "<chatroomdetails cid='" + cid + "' mid='meet-1'.*<p>ann</p><p>bob</p>");
  Send(0, "<chatmessage cid='" + cid + "'>first line</chatmessage>");
  Expect(1, "<chatmessage cid='" + cid + "' from='0' ts='[0-9]+'>first line</chatmessage>");
  Send(1, "<chatmessage cid='" + cid + "'>second line</chatmessage>");
  Expect(0, "<chatmessage cid='" + cid + "' from='1' ts='[0-9]+'>second line</chatmessage>");
  Send(1, "<getchatroomhistory cid='" + cid + "' from='0' nmsg='0'/>");
  Expect(1, "<chathistory cid='" + cid + "' from='0' ts='[0-9]+' current='1' total='2'>first line</chathistory>");
  Expect(1, "<chathistory cid='" + cid + "' from='1' ts='[0-9]+' current='2' total='2'>second line</chathistory>");
  // New metadata reaches every member; ann has not read bob's line yet.
  Send(1, "<chatroomupdate cid='" + cid + "'><metadata>weekly</metadata></chatroomupdate>");
  Expect(0, "<chatroomdetails cid='" + cid + "' mid='meet-1'[^>]* totalmsg='2' unread='1'><metadata>weekly</metadata>");
}

// A state longer than one command slot and room metadata of 2000 bytes reach the other page
// whole (both travel to the client in records longer than a slot).
TEST_F(ServiceFlows, LongStateAndRoomMetadataArriveWhole) {
  RegisterBoth();
  std::string state, metadata;
  for (int i = 0; i < 3000; ++i) state += char('a' + i % 26);
  for (int i = 0; i < 2000; ++i) metadata += char('A' + i % 26);
  Send(0, "<stateset>" + state + "</stateset>");
  Send(0, "<stateget>ann</stateget>");
  Expect(0, "<stateupdate uid='ann'>" + state + "</stateupdate>");
  Send(1, "<stateget>ann</stateget>");
  Expect(1, "<stateupdate uid='ann'>" + state + "</stateupdate>");

  Send(0, "<getchatroom><mid>meet-2</mid></getchatroom>");
  const std::string details = Expect(0, "<chatroomdetails cid='[^']+' mid='meet-2'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(details, m, std::regex("cid='([^']+)'")));
  const std::string cid = m[1];
  Send(1, "<getchatroom><mid>meet-2</mid></getchatroom>");
  Expect(1, "<chatroomdetails cid='" + cid + "' mid='meet-2'.*<p>ann</p><p>bob</p>");
  Send(0, "<chatroomupdate cid='" + cid + "'><metadata>" + metadata + "</metadata></chatroomupdate>");
  Expect(1, "<chatroomdetails cid='" + cid + "' mid='meet-2'[^>]*><metadata>" + metadata + "</metadata>.*<p>ann</p><p>bob</p>");
  Expect(0, "<chatroomdetails cid='" + cid + "' mid='meet-2'[^>]*><metadata>" + metadata + "</metadata>");
}

TEST_F(ServiceFlows, EmergencyContact) {
  ASSERT_NO_FATAL_FAILURE(Register(0, "ann"));
  Send(0, "<emergencycontact status='1'>+15550100</emergencycontact>");
  Expect(0, "<emergencycontact status='0'>\\+15550100</emergencycontact>");
}

TEST_F(ServiceFlows, AgentQueueRequestAndWaitingList) {
  RegisterBoth();
  Send(0, "<acdpresenceset>1</acdpresenceset>");
  Send(0, "<acdgetuserlist><mask>1</mask></acdgetuserlist>");
  Expect(0, "<acduserlist len='1'><uid presence='1'>ann</uid></acduserlist>");
  Send(1, "<acdgetsingleuser><value>5</value><mask>1</mask></acdgetsingleuser>");
  // The requester learns its place in the queue, the agent of the request.
  Expect(1, "<acduserlist[^>]*><queue len='1'>1</queue>");
  Expect(0, "<acdrequested>bob</acdrequested>");
  Send(0, "<acdgetwaitinglist/>");
  Expect(0, "<acdwaitinglist len='1'><uid mask='1' value='5'>bob</uid></acdwaitinglist>");
  Send(1, "<acdcancel/>");
  Expect(0, "<acdcanceled>bob</acdcanceled>");
}

}  // namespace
