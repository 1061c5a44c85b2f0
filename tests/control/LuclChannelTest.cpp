// The control channel over pipes, with a recording stand-in for the message engine.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/LuclChannel.h"
#include "control/LuclCodec.h"
#include "control/LuclVocabulary.h"

namespace {

using namespace std::chrono_literals;

// Runs the control channel against two pipes: a test plays the page, writing framed commands into
// one and reading framed JSON answers from the other. RecordPost takes the engine's place and
// appends each message to g_Posts under g_Mutex, and tests read the list under the same lock. A
// command arrives as destination 2, message 100 with a msg_Lucl_t; the end of a session arrives as
// destination 0, message 69 with no payload. The fixture sets framing, descriptors and poster
// before it starts the channel, and stops the channel before closing its ends of the pipes.
struct Posted {
  int dest;
  int message;
  std::vector<char> payload;
  // Only a post of message 100 may be viewed this way; the closing post has an empty payload. The
  // reference points into payload, and a header pointer inside the record has already been
  // released by RecordPost.
  const msg_Lucl_t &rec() const { return *reinterpret_cast<const msg_Lucl_t *>(payload.data()); }
};

std::mutex g_Mutex;
std::condition_variable g_Cv;
std::vector<Posted> g_Posts;

// The bytes are copied because tests look at the record after this call has returned. A null
// payload leaves the vector empty whatever length says.
int RecordPost(int dest, int message, const void *payload, int length) {
  Posted p{dest, message, {}};
  if (payload != nullptr) p.payload.assign(static_cast<const char *>(payload), static_cast<const char *>(payload) + length);
  // The receiver owns a header copy; this stand-in has no receiver.
  if (message == 100) {
    auto *rec = static_cast<const msg_Lucl_t *>(payload);
    // Load and save by URL are the two commands whose record carries an allocated header. Without
    // a header the pointer is null, which free accepts.
    if (rec->type == lucl_ControlCall && rec->body.controlcall.node == lucl_ShareRemote &&
        (rec->body.controlcall.value == lucl_LoadURL || rec->body.controlcall.value == lucl_SaveURL))
      free(rec->body.controlcall.ptr.header);
  }
  std::lock_guard<std::mutex> lock(g_Mutex);
  g_Posts.push_back(std::move(p));
  g_Cv.notify_all();
  return 0;
}

// The length goes out in the machine's own byte order: "<poll/>" is 7 bytes, so a little-endian
// machine sends 07 00 00 00 and then the text.
std::string FourByteFrame(const std::string &body) {
  int32_t len = static_cast<int32_t>(body.size());
  return std::string(reinterpret_cast<const char *>(&len), 4) + body;
}
// The length is padded with zeros to five digits, so "<poll/>" becomes "00007<poll/>". The
// terminator that snprintf adds is left out of the frame.
std::string DecimalFrame(const std::string &body) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%05zu", body.size());
  return std::string(digits, 5) + body;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(kLuclFourByteFraming); }
  // Runs after tests that have already called Stop themselves, so Stop has to bear being called
  // twice.
  void TearDown() override { Stop(); }

  void Start(int protocol) {
    ASSERT_EQ(pipe(in_), 0);
    ASSERT_EQ(pipe(out_), 0);
    {
      // The list is global, so it is emptied here to let each session count its posts from zero.
      std::lock_guard<std::mutex> lock(g_Mutex);
      g_Posts.clear();
    }
    setextensionprotocol(protocol);
    websocketSetChannelFds(in_[0], out_[1]);
    websocketSetPoster(RecordPost);
    ASSERT_EQ(websocketServerStartThread(), 0);
  }

  // Can be repeated: closed descriptors are marked -1 and skipped, and stopping a channel that is
  // not running returns 0.
  void Stop() {
    // Closing the write end first gives the channel's reader an end of input. The other ends are
    // closed only after the stop, since the channel still uses two of them until then.
    if (in_[1] >= 0) close(in_[1]);
    in_[1] = -1;
    websocketServerStopThread();
    for (int fd : {in_[0], out_[0], out_[1]}) {
      if (fd >= 0) close(fd);
    }
    in_[0] = out_[0] = out_[1] = -1;
    // The framing is a setting of the whole process, so it is put back for the next test.
    setextensionprotocol(kLuclFourByteFraming);
  }

  void Send(const std::string &bytes) { ASSERT_EQ(write(in_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void SendCommand(const std::string &body) { Send(FourByteFrame(body)); }
  void CloseInput() {
    close(in_[1]);
    in_[1] = -1;
  }

  // Reads exactly n bytes of the answer stream, or fails at the deadline.
  std::string ReadOut(size_t n) {
    std::string s;
    // One deadline covers the whole read; each pass of the loop gets only the time that is left,
    // so many small pieces cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (s.size() < n) {
      pollfd p{out_[0], POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      char buf[4096];
      // Asking for no more than is still missing leaves the bytes of the next answer in the pipe
      // for the next call.
      ssize_t k = read(out_[0], buf, std::min(sizeof buf, n - s.size()));
      if (k <= 0) break;
      s.append(buf, static_cast<size_t>(k));
    }
    // On a time-out, an error or the end of the stream this is shorter than n, so callers compare
    // the size or the text.
    return s;
  }
  // One four-byte-framed answer's JSON body.
  std::string ReadAnswer() {
    std::string head = ReadOut(4);
    // This text equals no real answer, so a missing answer shows up plainly in the failed
    // comparison.
    if (head.size() != 4) return "<no answer>";
    int32_t len;
    std::memcpy(&len, head.data(), 4);
    return ReadOut(static_cast<size_t>(len));
  }
  bool NoAnswerPending() {
    pollfd p{out_[0], POLLIN, 0};
    // A zero time-out looks only at what is in the pipe now. The result means something only once
    // the channel is known to have dealt with the commands sent before.
    return poll(&p, 1, 0) == 0;
  }

  // Waits until n posts were recorded; returns a copy of them.
  std::vector<Posted> WaitPosts(size_t n) {
    std::unique_lock<std::mutex> lock(g_Mutex);
    // After five seconds the wait ends anyway, and the copy may hold fewer than n posts or more,
    // so callers check its size.
    g_Cv.wait_for(lock, 5s, [&] { return g_Posts.size() >= n; });
    return g_Posts;
  }
  size_t ClosePosts() {
    std::lock_guard<std::mutex> lock(g_Mutex);
    size_t n = 0;
    for (const auto &p : g_Posts) n += (p.dest == 0 && p.message == 69) ? 1 : 0;
    return n;
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
};

// The wrapper {"text":""} is 11 characters and the error element 16, which gives the 27 bytes that
// the tests below expect.
const char kError5[] = "{\"text\":\"<error>5</error>\"}";
const char kError6[] = "{\"text\":\"<error>6</error>\"}";

TEST_F(ChannelTest, BareAndJsonStringCommandsBothReachLuclSM) {
  SendCommand("<poll/>");
  SendCommand("\"<poll/>\"");
  SendCommand("<closedriver/>");
  // Three commands give four posts, because closedriver is passed on as a command and then also
  // ends the session.
  auto posts = WaitPosts(4);
  ASSERT_EQ(posts.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(posts[i].dest, 2);
    EXPECT_EQ(posts[i].message, 100);
    ASSERT_EQ(posts[i].payload.size(), sizeof(msg_Lucl_t));
    EXPECT_EQ(posts[i].rec().uniqId, 1);
  }
  EXPECT_EQ(posts[0].rec().type, lucl_Poll);
  EXPECT_EQ(posts[1].rec().type, lucl_Poll);
  EXPECT_EQ(posts[2].rec().type, lucl_CloseDriver);
  EXPECT_EQ(posts[3].dest, 0);
  EXPECT_EQ(posts[3].message, 69);
  EXPECT_TRUE(posts[3].payload.empty());
  Stop();
  // Closing the input after closedriver must not post a second close.
  EXPECT_EQ(ClosePosts(), 1u);
}

TEST_F(ChannelTest, DecimalFramingBothWays) {
  // SetUp has already started a channel with four-byte framing, so it is stopped and a new one is
  // started with the other framing.
  Stop();
  Start(0);
  Send(DecimalFrame("<poll/>"));
  Send(DecimalFrame("not xml"));
  ASSERT_EQ(ReadOut(5 + 27), std::string("00027") + kError5);
  auto posts = WaitPosts(1);
  ASSERT_GE(posts.size(), 1u);
  EXPECT_EQ(posts[0].rec().type, lucl_Poll);
  Send(DecimalFrame("\"<closedriver/>\""));
  // The three posts are poll, closedriver and the close; "not xml" was answered with an error and
  // posted nothing.
  posts = WaitPosts(3);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2].message, 69);
}

TEST_F(ChannelTest, JsonUnwrapUndoesOnlyQuoteAndBackslash) {
  SendCommand(R"("<logerrorstring>a\"b\\c\nd</logerrorstring>")");
  auto posts = WaitPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  // The escaped quote and the doubled backslash are undone, while \n stays as two characters, a
  // backslash and an n.
  EXPECT_STREQ(posts[0].rec().body.logerrorstring.message, "a\"b\\c\\nd");
}

TEST_F(ChannelTest, BadCommandsAreAnsweredWithErrorFiveAndTheChannelGoesOn) {
  struct Case {
    const char *name;
    std::string frame;
  } cases[] = {
      {"opening quote only", FourByteFrame("\"<poll/>")},
      {"status element", FourByteFrame("<verifieduser>ok</verifieduser>")},
      {"length over the body limit", FourByteFrame(std::string(20000, 'x'))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Send(c.frame);
    std::string head = ReadOut(4);
    ASSERT_EQ(head.size(), 4u);
    int32_t len;
    std::memcpy(&len, head.data(), 4);
    EXPECT_EQ(len, 27);
    EXPECT_EQ(ReadOut(27), kError5);
  }
  // This poll gets through only if the 20000 bytes of the oversized body were read past, so that
  // the next length is found where it starts.
  SendCommand("<poll/>");
  auto posts = WaitPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].rec().type, lucl_Poll);
}

TEST_F(ChannelTest, GateBeforeAndAfterVerifiedUserOk) {
  // The second entry carries ua, which is allowed early on its own, but displayname takes
  // precedence and makes the command a gated one.
  const std::string gated[] = {
      "<set displayname='Al'/>",
      "<set ua='x' displayname='Al'/>",
      "<createcall uid='bob' type='host'/>",
      "<controlcall><share_remote>loadurl<url>u</url><header>Cookie: c</header></share_remote></controlcall>",
  };
  SendCommand("<set pluginmode='1'/>");
  SendCommand("<set ua='agent'/>");
  for (const auto &cmd : gated) {
    SCOPED_TRACE(cmd);
    SendCommand(cmd);
    EXPECT_EQ(ReadAnswer(), kError6);
  }
  auto posts = WaitPosts(2);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].rec().body.set.attribute, lucl_Attribute_PluginMode);
  EXPECT_EQ(posts[1].rec().body.set.attribute, lucl_Attribute_UA);

  msg_Lucl_t ko{};
  ko.type = lucl_VerifiedUser;
  ko.body.verifieduser.value = lucl_KO;
  websocketSendStatus(&ko);
  // The code of 0 comes from the zeroed record; a ko leaves the gate shut, as the next command
  // shows.
  EXPECT_EQ(ReadAnswer(), "{\"text\":\"<verifieduser>ko<error code='0'/></verifieduser>\"}");
  SendCommand(gated[0]);
  EXPECT_EQ(ReadAnswer(), kError6);

  msg_Lucl_t ok{};
  ok.type = lucl_VerifiedUser;
  ok.body.verifieduser.value = lucl_OK;
  websocketSendStatus(&ok);
  EXPECT_EQ(ReadAnswer(), "{\"text\":\"<verifieduser>ok</verifieduser>\"}");
  for (const auto &cmd : gated) SendCommand(cmd);
  // The two early posts plus the four gated commands make six, so indexes 2 to 5 follow the order
  // of the gated array.
  posts = WaitPosts(2 + std::size(gated));
  ASSERT_EQ(posts.size(), 2 + std::size(gated));
  EXPECT_EQ(posts[2].rec().type, lucl_Set);
  EXPECT_EQ(posts[4].rec().type, lucl_CreateCall);
  EXPECT_EQ(posts[5].rec().type, lucl_ControlCall);
  // All four commands have been posted by now, so a refusal would already have left its answer in
  // the pipe.
  EXPECT_TRUE(NoAnswerPending());
}

TEST_F(ChannelTest, EveryEndOfInputPostsOneClose) {
  // Strings with zero bytes are built with an explicit length, as a plain literal would end at the
  // first zero. "Inside a body" keeps 8 of 11 bytes: the length and four of the seven body bytes.
  struct Case {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"between frames", FourByteFrame("<poll/>")},
      {"inside the length field", std::string("\x07\x00", 2)},
      {"inside a body", FourByteFrame("<poll/>").substr(0, 8)},
      {"zero-length frame", std::string("\0\0\0\0", 4) + FourByteFrame("<poll/>")},
      // Nothing says where the next frame would start: the rest is never read as frames.
      {"negative length", std::string("\xff\xff\xff\xff", 4) + FourByteFrame("<poll/>")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    Start(kLuclFourByteFraming);
    Send(c.bytes);
    CloseInput();
    // The zero-length frame ends the channel before the poll behind it.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ClosePosts() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    Stop();
    // Counted again after the stop, which must not add a close of its own. It comes before the
    // lock below because ClosePosts takes the same mutex, which is not recursive.
    EXPECT_EQ(ClosePosts(), 1u);
    std::lock_guard<std::mutex> lock(g_Mutex);
    size_t commands = 0;
    for (const auto &p : g_Posts) commands += p.message == 100 ? 1 : 0;
    EXPECT_EQ(commands, std::string(c.name) == "between frames" ? 1u : 0u);
  }
}

TEST_F(ChannelTest, StopEndsAReaderThatWaitsForInput) {
  SendCommand("<poll/>");
  ASSERT_EQ(WaitPosts(1).size(), 1u);
  Stop();  // the page neither writes nor closes
  EXPECT_EQ(ClosePosts(), 1u);
  EXPECT_EQ(ServerContext.load(), nullptr);
}

TEST_F(ChannelTest, BodiesWrittenInPiecesArriveWhole) {
  msg_Lucl_t ok{};
  ok.type = lucl_VerifiedUser;
  ok.body.verifieduser.value = lucl_OK;
  websocketSendStatus(&ok);
  // The answer to the ok is read away here, so that the check at the end sees only answers to the
  // long command.
  ReadAnswer();
  const std::string message(8000, 'm');
  const std::string frame = FourByteFrame("<mpimessage to='x'>" + message + "</mpimessage>");
  std::thread writer([&] {
    // The frame is 8036 bytes, so a piece is 2678 and the loop writes four times, the last time
    // just 2 bytes. The pauses let the reader meet an unfinished body.
    size_t piece = frame.size() / 3;
    for (size_t off = 0; off < frame.size(); off += piece) {
      size_t n = std::min(piece, frame.size() - off);
      ASSERT_EQ(write(in_[1], frame.data() + off, n), static_cast<ssize_t>(n));
      std::this_thread::sleep_for(20ms);
    }
  });
  writer.join();
  auto posts = WaitPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].rec().type, lucl_MPIMessage);
  EXPECT_EQ(std::string(posts[0].rec().body.presencemessage.message), message);
  EXPECT_TRUE(NoAnswerPending());
}

TEST_F(ChannelTest, AnswersEscapeEveryControlCharacterAndAreUtf8) {
  // The malformed rows cover a lead byte without its follower, stray bytes, an overlong form, a
  // surrogate, a value above U+10FFFF and a sequence cut by the end of the text.
  struct Case {
    const char *xml;
    const char *json;
  } cases[] = {
      {"<a>\"q\"</a>", R"({"text":"<a>\"q\"</a>"})"},
      {"<a>\\</a>", R"({"text":"<a>\\</a>"})"},
      {"<a>\t\n\r</a>", R"({"text":"<a>\t\n\r</a>"})"},
      {"<a>\x01\x1f</a>", R"({"text":"<a>\u0001\u001f</a>"})"},
      // Texts from peers and the service may hold bytes that are not UTF-8: a browser's JSON
      // reader would refuse the answer and close the port. Each such byte becomes U+FFFD.
      {"<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>", "{\"text\":\"<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>\"}"},
      {"<a>\xC3\x28</a>", "{\"text\":\"<a>\xEF\xBF\xBD(</a>\"}"},
      {"<a>\x80\xFF</a>", "{\"text\":\"<a>\xEF\xBF\xBD\xEF\xBF\xBD</a>\"}"},
      {"<a>\xC0\xAF</a>", "{\"text\":\"<a>\xEF\xBF\xBD\xEF\xBF\xBD</a>\"}"},
      {"<a>\xED\xA0\x80</a>", "{\"text\":\"<a>\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</a>\"}"},
      {"<a>\xF4\x90\x80\x80</a>",
       "{\"text\":\"<a>\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</a>\"}"},
      {"<a>\xE2\x82", "{\"text\":\"<a>\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    sendanswer(c.xml);
    std::string head = ReadOut(4);
    ASSERT_EQ(head.size(), 4u);
    int32_t len;
    std::memcpy(&len, head.data(), 4);
    EXPECT_EQ(static_cast<size_t>(len), std::strlen(c.json));
    // Ties lucl_JsonEscapedLength to what is really sent: the escaped text plus the 11 characters
    // of the wrapper.
    EXPECT_EQ(static_cast<size_t>(len), lucl_JsonEscapedLength(c.xml) + 11);
    EXPECT_EQ(ReadOut(static_cast<size_t>(len)), c.json);
  }
}

TEST_F(ChannelTest, StatusesLargerThanTheOldBufferAreSentWhole) {
  msg_Lucl_t rec{};
  rec.type = lucl_InbandReceived;
  std::memset(rec.body.inbandreceived.message, '<', 8000);
  websocketSendStatus(&rec);
  std::string json = ReadAnswer();
  // Each '<' is sent as a four-character entity, so the answer is 11 + 33 + 32000 = 32044
  // characters.
  EXPECT_EQ(json.size(), 11 + std::strlen("<inbandreceived></inbandreceived>") + 8000 * 4);
  websocketSendStatus(nullptr);
  EXPECT_TRUE(NoAnswerPending());
}

// A page that stops reading never blocks the sender (the engine thread): once the answers
// waiting for it pass the queue's bound, its session ends as at the end of its input.
TEST_F(ChannelTest, PageThatStopsReadingEndsItsSession) {
  msg_Lucl_t rec{};
  rec.type = lucl_InbandReceived;
  std::memset(rec.body.inbandreceived.message, 'x', 8000);
  const size_t frameBytes = 4 + 11 + std::strlen("<inbandreceived></inbandreceived>") + 8000;
  // A frame is 8048 bytes; 64 frames beyond the queue's bound add about half a megabyte to cover
  // what the pipe itself takes.
  const size_t enough = kLuclAnswerQueueBytes / frameBytes + 64;  // the pipe holds some too
  const auto t0 = std::chrono::steady_clock::now();
  // Nobody reads out_[0] here, so the answers pile up until the channel posts its close or the
  // loop runs out.
  for (size_t i = 0; i < enough && ClosePosts() == 0; ++i) websocketSendStatus(&rec);
  // A sender that waited for the page would wait here until the test's time-out; queueing
  // and escaping the answers takes a few seconds at most on a loaded sanitizer build.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ClosePosts() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ClosePosts(), 1u);
  const auto t1 = std::chrono::steady_clock::now();
  Stop();  // the writer gives up on a page that takes nothing
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
}

// Stopping the channel on one thread while another sends statuses (the verified flag
// included) neither writes into the freed channel nor answers after the stop.
TEST_F(ChannelTest, StopWhileAnotherThreadSends) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> done{false};
    std::thread sender([&] {
      msg_Lucl_t ok{};
      ok.type = lucl_VerifiedUser;
      ok.body.verifieduser.value = lucl_OK;
      while (!done.load()) {
        msg_Lucl_t copy = ok;
        websocketSendStatus(&copy);
      }
    });
    // Keeps the pipe from filling while the sender runs. It ends when read returns 0, which takes
    // the closing of out_[1] below.
    std::thread drain([&] {
      char buf[4096];
      while (read(out_[0], buf, sizeof buf) > 0) {
      }
    });
    std::this_thread::sleep_for(1ms);
    // The channel is stopped directly while the sender is still calling in; done is set only
    // afterwards, so some sends can fall during and after the stop.
    websocketServerStopThread();
    done.store(true);
    sender.join();
    // Closed only after the sender has been joined, and marked -1 so that Stop does not close it
    // again.
    close(out_[1]);
    out_[1] = -1;
    drain.join();
    Stop();
    // The next round, and TearDown after the last one, expect a started channel.
    Start(kLuclFourByteFraming);
  }
}

// Uses no fixture, so no channel is started: both kinds of answer must vanish without a byte in
// the pipe, and a stop must still return 0.
TEST(ChannelNotRunning, AnswersAreDropped) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  websocketSetChannelFds(-1, out[1]);
  sendanswer("<poll/>");
  msg_Lucl_t rec{};
  rec.type = lucl_Poll;
  websocketSendStatus(&rec);
  pollfd p{out[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_EQ(websocketServerStopThread(), 0);
  close(out[0]);
  close(out[1]);
}

}  // namespace
