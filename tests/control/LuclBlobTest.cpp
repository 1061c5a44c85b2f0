// Blob transfer both ways and the diagnostic commands, through the running LuclSM.
#include <sys/stat.h>
#include <zlib.h>

#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "LuclSMTestSupport.h"
#include "app/CoreDump.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "vuda/internal/medialog.h"

namespace {

using namespace lucltest;
using enginetest::HasLogLine;
namespace fs = std::filesystem;

// What the other modules were handed, recorded on the engine thread.
struct Calls {
  // Guards the fields below: the hooks write on the engine thread and the tests read on their own.
  // A test must let go of it before it sends another blob and waits for the answer, because the
  // hook would block on this mutex and the answer would not come.
  std::mutex mutex;
  std::vector<std::string> vbPictures;
  std::vector<std::string> resources;
  std::vector<std::string> finder;
  std::vector<std::pair<int, std::string>> avatars;  // index, bytes
  // Packed as 0xRRGGBB from the latest BuildAvatar call.
  uint32_t avatarColour = 0;
  // Empties the lists but leaves avatarColour, so the colour says something only once avatars
  // holds an entry of the running test.
  void Clear() {
    std::lock_guard<std::mutex> g(mutex);
    vbPictures.clear();
    resources.clear();
    finder.clear();
    avatars.clear();
  }
} g_Calls;

// Copies by length and not up to a NUL, since decoded picture bytes may contain zeros. The 0 it
// returns goes with the vbpicloaded answer that the picture tests expect.
int LoadVB(const unsigned char *b, int n) {
  std::lock_guard<std::mutex> g(g_Calls.mutex);
  g_Calls.vbPictures.emplace_back(reinterpret_cast<const char *>(b), n);
  return 0;
}
void LoadResources(const unsigned char *b, int n) {
  std::lock_guard<std::mutex> g(g_Calls.mutex);
  g_Calls.resources.emplace_back(reinterpret_cast<const char *>(b), n);
}
void OpenFinder(const char *path) {
  std::lock_guard<std::mutex> g(g_Calls.mutex);
  g_Calls.finder.emplace_back(path);
}
void BuildAvatar(int index, const unsigned char *b, int n, const char *, uint8_t r, uint8_t gr, uint8_t bl) {
  std::lock_guard<std::mutex> g(g_Calls.mutex);
  g_Calls.avatars.emplace_back(index, std::string(reinterpret_cast<const char *>(b), n));
  // With r 0x12, gr 0x34 and bl 0x56 this gives 0x123456, the value AvatarSizeLimit puts into
  // myColour and expects back here.
  g_Calls.avatarColour = (uint32_t(r) << 16) | (uint32_t(gr) << 8) | bl;
}

// Stands in for the real clipboard and keeps the texts in the order they were copied. It has its
// own mutex because the commands write from the engine thread.
class Clipboard : public DebugClipboardWriter {
 public:
  void DebugWindowCopyToClipBoard(const std::string &text) override {
    std::lock_guard<std::mutex> g(mutex);
    texts.push_back(text);
  }
  std::mutex mutex;
  std::vector<std::string> texts;
};

// Works character by character, so the ampersand of an entity it has just written is not escaped a
// second time. Quotes pass through unchanged: the result is used as element content, not inside an
// attribute.
std::string XmlEscape(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

std::string Base64(const std::string &bytes) { return QByteArray::fromStdString(bytes).toBase64().toStdString(); }
std::string Unbase64(const std::string &text) {
  return QByteArray::fromBase64(QByteArray::fromStdString(text)).toStdString();
}

// Unpacks exactly one gzip member. Cut or damaged input ends the loop with a code other than
// Z_STREAM_END, which fails the check below, and the bytes unpacked until then are still returned.
std::string Gunzip(const std::string &gz) {
  // The braces zero zalloc, zfree and opaque, which inflateInit2 reads; zero selects zlib's own
  // allocator.
  z_stream zs{};
  // 31 is 15 + 16: the largest window, and a gzip header is required. A bare zlib or raw deflate
  // stream would be refused.
  EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef *>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // The last round usually fills the buffer only in part; avail_out is what was left unused, so
    // the difference is what inflate wrote.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);  // one member, nothing after it
  inflateEnd(&zs);
  return out;
}

// Reads bytes without newline translation. A file that cannot be opened gives an empty string, so
// a comparison with non-empty content also proves that the file exists.
std::string ReadFile(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The same length and seed give the same text again, since the output of mt19937 is fixed by the
// standard. Tests therefore call it a second time for the expected value instead of keeping the
// first. The 64 characters need no XML escaping and compress badly, which the dump tests rely on.
std::string RandomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'a');
  for (auto &c : s) c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[rng() % 64];
  return s;
}

class BlobTest : public LuclSMFixture {
 protected:
  // Folders, hooks, clipboard and an empty media log are set before the base SetUp runs, and
  // TearDown goes the other way round. A new hook belongs above the base call too.
  void SetUp() override {
    // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/luclblobXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "Pictures");
    fs::create_directories(root_ / "Conf");
    services_.picturesFolder = (root_ / "Pictures").string();
    // This folder ends in a slash while picturesFolder does not; the same string also goes to
    // CoreDump_SetConfDirectory below.
    services_.confFolder = (root_ / "Conf").string() + "/";
    services_.loadVBPicture = LoadVB;
    services_.loadAnnotationResources = LoadResources;
    services_.openFinder = OpenFinder;
    services_.buildAvatar = BuildAvatar;
    // The record is global and outlives the test object, so what an earlier test left must go
    // first.
    g_Calls.Clear();
    CoreDump_SetClipboardWriter(&clipboard_);
    CoreDump_SetConfDirectory(services_.confFolder.c_str());
    MediaLog_Reset();
    LuclSMFixture::SetUp();
  }
  void TearDown() override {
    LuclSMFixture::TearDown();
    // The writer is a member of this test object. The global pointer to it has to be cleared
    // before the object dies, and after the base TearDown.
    CoreDump_SetClipboardWriter(nullptr);
    CoreDump_SetConfDirectory(nullptr);
    // remove_all deletes symbolic links themselves and does not follow them, so the links made by
    // the traversal test do no harm here.
    fs::remove_all(root_);
  }

  fs::path Pictures() const { return root_ / "Pictures"; }

  // A blob from the page, sent part by part as the client asks for them; the statuses
  // after the last part are returned.
  std::vector<std::string> SendPageBlob(const std::string &type, const std::string &id, const std::string &text) {
    // The text is cut before it is escaped, so the part size counts characters of the text itself.
    // A text of 12000 characters goes out as three parts of 4000.
    const int total = Blob_PartCount(static_cast<int>(text.size()));
    for (int part = 1; part <= total; ++part) {
      // Part numbers start at 1, so part 2 begins at offset kBlobPartChars. substr shortens the
      // last piece by itself.
      std::string chunk = text.substr(static_cast<size_t>(part - 1) * kBlobPartChars, kBlobPartChars);
      Command("<blob type='" + type + "' total='" + std::to_string(total) + "' current='" + std::to_string(part) +
              "' id='" + id + "'>" + XmlEscape(chunk) + "</blob>");
      // Every part but the last must be answered by a request for the following one. Taking that
      // request off here leaves only the final answer for DrainStatuses; an empty result means the
      // blob was taken without any answer.
      if (part < total) {
        std::string ask = Next();
        EXPECT_EQ(ask, "<getblobpart id='" + id + "' part='" + std::to_string(part + 1) + "'/>");
      }
    }
    return DrainStatuses();
  }

  // The client's blob: the first part is already in `first`; fetches the others.
  std::string FetchBlob(const std::string &first) {
    const std::string id = Attr(first, "id");
    const int total = std::stoi(Attr(first, "total"));
    std::string text = Text(first);
    // Part 1 was sent by the client unasked, so the requests begin at 2, and a blob with one part
    // needs none. Asking for the last part makes the client forget the blob.
    for (int part = 2; part <= total; ++part) {
      Command("<getblobpart id='" + id + "' part='" + std::to_string(part) + "'/>");
      std::string s = Next();
      EXPECT_EQ(Attr(s, "current"), std::to_string(part));
      EXPECT_EQ(Attr(s, "total"), std::to_string(total));
      text += Text(s);
    }
    return text;
  }

  // Builds the message another module would post. The text lies in a malloc block whose ownership
  // goes along with the message, so nothing here frees it.
  void PostSaveData(int kind, const std::string &id, const std::string &text) {
    msg_SaveDataToJS_t m{};
    m.kind = kind;
    m.uniqId = 1;
    m.length = static_cast<int>(text.size());
    // An id longer than the field is cut, and the result still ends in a NUL.
    std::snprintf(m.id, sizeof m.id, "%s", id.c_str());
    m.data = static_cast<char *>(std::malloc(text.size() + 1));
    // Copies the terminating NUL as well, though m.length does not count it.
    // UnterminatedClientTextIsReadWithinItsBlock covers a block without one.
    std::memcpy(m.data, text.c_str(), text.size() + 1);
    PostMsg(MSG_OXGUI_SAVEDATATOJS, &m, sizeof m);
  }

  fs::path root_;
  Clipboard clipboard_;
};

// ---- to the page ----

TEST_F(BlobTest, ClientBlobIsCutIntoParts) {
  struct Case {
    size_t length;
    std::vector<size_t> parts;
  };
  // Cases around the part size of 4000: an exact multiple makes no empty extra part (8000 gives
  // two), one character more opens a new part (4001 gives 4000 and 1), and an empty text still
  // travels as one empty part.
  const Case cases[] = {{0, {0}}, {1, {1}}, {4000, {4000}}, {4001, {4000, 1}}, {8000, {4000, 4000}},
                        {9000, {4000, 4000, 1000}}};
  ToActive();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text = RandomText(c.length, static_cast<unsigned>(c.length));
    PostSaveData(4, "chunk" + std::to_string(c.length), text);
    std::string first = Next();
    EXPECT_EQ(Attr(first, "type"), "mediastats");
    EXPECT_EQ(Attr(first, "id"), "chunk" + std::to_string(c.length));
    EXPECT_EQ(Attr(first, "total"), std::to_string(c.parts.size()));
    // Checks where the first cut falls; the fetch below then proves that the later parts join up
    // without gap or overlap.
    EXPECT_EQ(Text(first).size(), c.parts[0]);
    EXPECT_EQ(FetchBlob(first), text);
    // Fully fetched: the blob is gone.
    Command("<getblobpart id='chunk" + std::to_string(c.length) + "' part='1'/>");
    EXPECT_TRUE(DrainStatuses().empty());
  }
}

// Requests for part 3 of 2, part 0 and part -1 get no status and must not count as the final
// fetch. The blob goes once its real last part has been served.
TEST_F(BlobTest, PartRequestsOutOfRangeKeepTheBlob) {
  ToActive();
  PostSaveData(5, "hdr", RandomText(6000, 1));
  std::string first = Next();
  ASSERT_EQ(Attr(first, "total"), "2");
  Command("<getblobpart id='hdr' part='3'/>");
  Command("<getblobpart id='hdr' part='0'/>");
  Command("<getblobpart id='hdr' part='-1'/>");
  EXPECT_TRUE(DrainStatuses().empty());
  EXPECT_TRUE(HasLogLine("ERROR_OXSM : LuclSM : ? : lucl_GetBlobPart : part number too big 3,2"));
  Command("<getblobpart id='hdr' part='2'/>");
  // 6000 characters make parts of 4000 and 2000, so part 2 is the tail from offset 4000.
  EXPECT_EQ(Text(Next()), RandomText(6000, 1).substr(4000));
  Command("<getblobpart id='hdr' part='2'/>");
  EXPECT_TRUE(DrainStatuses().empty());
  EXPECT_TRUE(HasLogLine("ERROR_OXSM : LuclSM : ? : lucl_GetBlobPart : blob id not found hdr"));
}

// In the connected state the message is logged as undefined and the page hears nothing, although
// its text was a valid one.
TEST_F(BlobTest, SaveDataOutsideActiveIsDroppedAndItsTextFreed) {
  ToConnected();
  PostSaveData(4, "late", "QUJD");
  EXPECT_TRUE(DrainStatuses().empty());
  EXPECT_TRUE(HasLogLine("ERROR_OXSM : LuclSM : ST_LUCL_CONNECTED : Message : Undefined Message: 102"));
}

// All three blobs are posted before any is fetched, and 5000 characters need two parts, so the
// first "same" is still waiting when the second arrives. A taken or empty id is replaced by a
// generated one of 16 characters, and fetching by these ids must lead to the right text.
TEST_F(BlobTest, ClientIdsNeverCollide) {
  ToActive();
  PostSaveData(4, "same", RandomText(5000, 2));
  PostSaveData(4, "same", RandomText(5000, 3));
  PostSaveData(4, "", RandomText(5000, 4));
  auto firsts = DrainStatuses();
  ASSERT_EQ(firsts.size(), 3u);
  EXPECT_EQ(Attr(firsts[0], "id"), "same");
  EXPECT_NE(Attr(firsts[1], "id"), "same");
  EXPECT_EQ(Attr(firsts[1], "id").size(), 16u);
  EXPECT_EQ(Attr(firsts[2], "id").size(), 16u);
  EXPECT_EQ(FetchBlob(firsts[0]), RandomText(5000, 2));
  EXPECT_EQ(FetchBlob(firsts[1]), RandomText(5000, 3));
  EXPECT_EQ(FetchBlob(firsts[2]), RandomText(5000, 4));
}

// A page that never asks for the later parts must not make the client keep every picture
// and dump it was sent: past the bound the oldest blob waiting for the page goes.
TEST_F(BlobTest, BlobsWaitingForThePageAreBounded) {
  ToActive();
  // The loop runs one time more than the bound. Each text needs two parts and so stays waiting
  // after its first, which makes the last post push out wait0.
  for (int i = 0; i <= kBlobToPageMaxWaiting; ++i) {
    PostSaveData(4, "wait" + std::to_string(i), RandomText(5000, static_cast<unsigned>(i)));
    EXPECT_EQ(Attr(Next(), "id"), "wait" + std::to_string(i));
  }
  Command("<getblobpart id='wait0' part='2'/>");
  EXPECT_TRUE(DrainStatuses().empty()) << "the oldest went";
  EXPECT_TRUE(HasLogLine("ERROR_OXSM : LuclSM : blob to the page dropped, never fetched : wait0"));
  for (int i = 1; i <= kBlobToPageMaxWaiting; ++i) {
    SCOPED_TRACE(i);
    Command("<getblobpart id='wait" + std::to_string(i) + "' part='2'/>");
    EXPECT_EQ(Text(Next()), RandomText(5000, static_cast<unsigned>(i)).substr(4000));
  }
  // Fetched blobs free their places.
  for (int i = 0; i < kBlobToPageMaxWaiting; ++i) {
    PostSaveData(4, "again" + std::to_string(i), RandomText(5000, 9));
    Next();
  }
  Command("<getblobpart id='again0' part='2'/>");
  EXPECT_EQ(Text(Next()), RandomText(5000, 9).substr(4000));
}

// ---- from the page ----

TEST_F(BlobTest, ThreePartBackgroundPicture) {
  ToActive();
  const std::string picture = RandomText(9000, 5);  // 12000 base64 characters: 3 parts
  const std::string b64 = Base64(picture);
  ASSERT_EQ(Blob_PartCount(static_cast<int>(b64.size())), 3);
  EXPECT_EQ(SendPageBlob("vbpic", "bg", b64), std::vector<std::string>{"<vbpicloaded/>"});
  // The hook ran on the engine thread; its record is read under the lock even though the answer
  // has already arrived.
  std::lock_guard<std::mutex> g(g_Calls.mutex);
  ASSERT_EQ(g_Calls.vbPictures.size(), 1u);
  EXPECT_EQ(g_Calls.vbPictures[0], picture);
}

TEST_F(BlobTest, ResourcesAndAnnotationScene) {
  ToActive();
  EXPECT_TRUE(SendPageBlob("resources", "r", Base64("stamps")).empty());
  EXPECT_TRUE(SendPageBlob("annotations", "a", Base64("scene-1")).empty());
  // The same id can be used again because the first blob was finished. The second scene replaces
  // the first in GlobalParams, while resources and scenes alike go unanswered.
  EXPECT_TRUE(SendPageBlob("annotations", "a", Base64("scene-22")).empty());
  {
    std::lock_guard<std::mutex> g(g_Calls.mutex);
    EXPECT_EQ(g_Calls.resources, std::vector<std::string>{"stamps"});
  }
  ASSERT_NE(GlobalParams.annotationScene, nullptr);
  EXPECT_EQ(std::memcmp(GlobalParams.annotationScene, "scene-22", 8), 0);
  EXPECT_TRUE(HasLogLine("REPORT_OXSM : lucl_BLOB : annotations scene received : 8 bytes"));
  // The scene is a malloc block held by a global. It is freed and the pointer cleared so that
  // later tests start without one.
  std::free(GlobalParams.annotationScene);
  GlobalParams.annotationScene = nullptr;
}

// The limit is inclusive: kAvatarMaxBytes bytes are taken, one more is answered with error 5 and
// leaves the stored avatar, its length and the list of hook calls as they were.
TEST_F(BlobTest, AvatarSizeLimit) {
  ToActive();
  GlobalParams.myColour = 0x123456;
  const std::string fits(kAvatarMaxBytes, 'j');
  EXPECT_TRUE(SendPageBlob("avatar", "av1", Base64(fits)).empty());
  EXPECT_EQ(GlobalParams.ownAvatarLength, kAvatarMaxBytes);
  {
    std::lock_guard<std::mutex> g(g_Calls.mutex);
    ASSERT_EQ(g_Calls.avatars.size(), 1u);
    EXPECT_EQ(g_Calls.avatars[0].first, -1);
    EXPECT_EQ(g_Calls.avatars[0].second, fits);
    EXPECT_EQ(g_Calls.avatarColour, 0x123456u);
  }
  const std::string tooBig(kAvatarMaxBytes + 1, 'k');
  EXPECT_EQ(SendPageBlob("avatar", "av2", Base64(tooBig)), std::vector<std::string>{"<error>5</error>"});
  EXPECT_EQ(GlobalParams.ownAvatarLength, kAvatarMaxBytes);
  EXPECT_EQ(GlobalParams.ownAvatar[0], 'j');
  std::lock_guard<std::mutex> g(g_Calls.mutex);
  EXPECT_EQ(g_Calls.avatars.size(), 1u);
}

// Part numbers outside 1 to total, a negative count and a count above the limit are each answered
// with error 5. A refused part must also leave an open blob as it was, which the second half shows
// with id y.
TEST_F(BlobTest, BadPartsAreRefusedBeforeAnyCopy) {
  ToActive();
  struct Case {
    const char *name;
    const char *xml;
  };
  const Case cases[] = {
      {"part 0", "<blob type='vbpic' total='2' current='0' id='x'>AAAA</blob>"},
      {"part above count", "<blob type='vbpic' total='2' current='3' id='x'>AAAA</blob>"},
      {"negative count", "<blob type='vbpic' total='-1' current='1' id='x'>AAAA</blob>"},
      {"count too large", "<blob type='vbpic' total='5000' current='1' id='x'>AAAA</blob>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Command(c.xml);
    EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<error>5</error>"});
  }
  // A count that changes between parts.
  Command("<blob type='vbpic' total='2' current='1' id='y'>QUJD</blob>");
  EXPECT_EQ(Next(), "<getblobpart id='y' part='2'/>");
  Command("<blob type='vbpic' total='9' current='9' id='y'>QUJD</blob>");
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<error>5</error>"});
  // The blob is still whole and ends normally.
  Command("<blob type='vbpic' total='2' current='2' id='y'>REVG</blob>");
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<vbpicloaded/>"});
  std::lock_guard<std::mutex> g(g_Calls.mutex);
  // One call for the whole sequence: the refused part in the middle delivered nothing.
  ASSERT_EQ(g_Calls.vbPictures.size(), 1u);
  // The text ends at the short first part, as the page's base64 would.
  EXPECT_EQ(g_Calls.vbPictures[0], "ABC");
}

// Page blobs that are never finished hold their reserved text: the number of them and the
// characters they reserve together are bounded, and finishing one makes room again.
TEST_F(BlobTest, OpenPageBlobsAreBounded) {
  // Two separate limits are tried: how many blobs may be open, and how much text they may reserve
  // in total. The first half stops at the count, the second at the reservation, with far larger
  // blobs.
  ToActive();
  for (int i = 0; i < kBlobPageMaxOpen; ++i) {
    SCOPED_TRACE(i);
    Command("<blob type='vbpic' total='2' current='1' id='open" + std::to_string(i) + "'>QUJD</blob>");
    EXPECT_EQ(Next(), "<getblobpart id='open" + std::to_string(i) + "' part='2'/>");
  }
  Command("<blob type='vbpic' total='2' current='1' id='one-more'>QUJD</blob>");
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<error>5</error>"});
  // Completing open0 frees its place, so the id refused a moment ago is accepted on the next try.
  Command("<blob type='vbpic' total='2' current='2' id='open0'>REVG</blob>");
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<vbpicloaded/>"});
  Command("<blob type='vbpic' total='2' current='1' id='one-more'>QUJD</blob>");
  EXPECT_EQ(Next(), "<getblobpart id='one-more' part='2'/>");
  // Few blobs, but together more than the reserved total allows.
  TearDown();
  // A fresh client is needed because the blobs left open above would use up the count. The manual
  // TearDown and SetUp stay balanced, since the framework tears down once more at the end.
  SetUp();
  ToActive();
  const int big = kBlobMaxParts;  // 16 MB of text each
  // Each blob is reckoned with its full announced size plus one character, whatever the first part
  // really holds. The division rounds down, so this many fit and the next one must be refused.
  const int fitting = static_cast<int>(kBlobPageMaxReserved / (static_cast<size_t>(big) * kBlobPartChars + 1));
  for (int i = 0; i < fitting; ++i) {
    Command("<blob type='vbpic' total='" + std::to_string(big) + "' current='1' id='big" + std::to_string(i) +
            "'>QUJD</blob>");
    EXPECT_EQ(Next(), "<getblobpart id='big" + std::to_string(i) + "' part='2'/>");
  }
  Command("<blob type='vbpic' total='" + std::to_string(big) + "' current='1' id='big-more'>QUJD</blob>");
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<error>5</error>"});
}

// A client blob whose text fills its block without a terminating NUL is served from its
// own bytes only.
TEST_F(BlobTest, UnterminatedClientTextIsReadWithinItsBlock) {
  ToActive();
  const std::string text = RandomText(4500, 9);
  msg_SaveDataToJS_t m{};
  m.kind = 4;
  m.uniqId = 1;
  m.length = static_cast<int>(text.size());
  // Filled in by hand because PostSaveData would add the NUL that this test leaves out.
  std::snprintf(m.id, sizeof m.id, "%s", "nonul");
  m.data = static_cast<char *>(std::malloc(text.size()));  // no room for a NUL
  std::memcpy(m.data, text.data(), text.size());
  PostMsg(MSG_OXGUI_SAVEDATATOJS, &m, sizeof m);
  EXPECT_EQ(FetchBlob(Next()), text);
}

TEST_F(BlobTest, PageAndClientBlobsNeverShareAnId) {
  ToActive();
  const std::string text = RandomText(6000, 6);
  PostSaveData(4, "shared", text);
  std::string first = Next();
  // The page cannot write into the client's blob...
  Command("<blob type='vbpic' total='2' current='2' id='shared'>QUJD</blob>");
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<error>5</error>"});
  // The refused write changed nothing: the client's text still arrives whole under its id.
  EXPECT_EQ(FetchBlob(first), text);
  // ...nor fetch a page blob that is being put together.
  Command("<blob type='vbpic' total='2' current='1' id='pg'>QUJD</blob>");
  EXPECT_EQ(Next(), "<getblobpart id='pg' part='2'/>");
  Command("<getblobpart id='pg' part='1'/>");
  EXPECT_TRUE(DrainStatuses().empty());
  EXPECT_TRUE(HasLogLine("ERROR_OXSM : LuclSM : ? : lucl_GetBlobPart : blob id not found pg"));
}

// ---- saving files ----

TEST_F(BlobTest, SavedFilesLandBelowPictures) {
  // The rows share one folder and depend on their order: photo.jpg is followed by photo-2.jpg and
  // photo-3.jpg, the number going before the extension. Characters such as ? * < > : and the
  // double quote become underscores.
  ToActive();
  struct Case {
    const char *name;
    const char *type;
    std::string fileName;
    fs::path expected;  // relative to Pictures
  };
  const Case cases[] = {
      {"backslash folder", "savefilenoexp", "report\\2024", "report/2024"},
      {"first photo", "savefilenoexp", "photo.jpg", "photo.jpg"},
      {"second photo", "savefilenoexp", "photo.jpg", "photo-2.jpg"},
      {"third photo", "savefile", "photo.jpg", "photo-3.jpg"},
      {"no extension", "savefilenoexp", "notes", "notes"},
      {"no extension again", "savefilenoexp", "notes", "notes-2"},
      {"odd characters", "savefilenoexp", "a?b*c<d>e:f\"g.txt", "a_b_c_d_e_f_g.txt"},
      // Leading "/" are dropped, after the backslashes became "/".
      {"leading slash", "savefilenoexp", "/abs/x", "abs/x"},
      {"leading backslashes", "savefilenoexp", "\\\\abs\\y", "abs/y"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = std::string("content of ") + c.name;
    // The blob's text is the plain file name, a "|" and the content in base64. The base64 alphabet
    // has no "|", so the separator is found without doubt.
    EXPECT_TRUE(SendPageBlob(c.type, "s", c.fileName + "|" + Base64(content)).empty());
    EXPECT_EQ(ReadFile(Pictures() / c.expected), content);
  }
  // The dropped "/" is gone from the logged folder part too.
  EXPECT_TRUE(HasLogLine("REPORT_OXSM : lucl_Savefromblob filedir:abs, filename:x"));
  std::lock_guard<std::mutex> g(g_Calls.mutex);
  // One entry for all the rows: the third photo is the one sent as "savefile"; the "savefilenoexp"
  // rows must not open the file manager.
  EXPECT_EQ(g_Calls.finder, std::vector<std::string>{(Pictures() / "photo-3.jpg").string()});
}

TEST_F(BlobTest, TraversalAttemptsWriteNothing) {
  ToActive();
  // The link target lies inside root_ but outside Pictures, so the search below also covers it and
  // TearDown removes it.
  fs::create_directories(root_ / "outside");
  fs::create_symlink(root_ / "outside", Pictures() / "link");
  // A dangling link must not be followed either.
  fs::create_symlink(root_ / "outside" / "made-by-link", Pictures() / "dangling");
  // Each refused name is answered as failed.
  const char *names[] = {"a/../../x", "../x", "..",     ".",  "./x", "\\..\\x",
                         "a/./x",     "link/x", "link/sub/x.txt", "dir/", "", "/"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SendPageBlob("savefile", "t", std::string(name) + "|" + Base64("payload")),
              std::vector<std::string>{"<error>5</error>"});
  }
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  for (const auto &e : fs::recursive_directory_iterator(root_)) {
    // symlink_status looks at the entry itself, so the links planted above are not taken for
    // files. The iterator does not enter linked folders either.
    if (fs::is_regular_file(fs::symlink_status(e.path()))) ADD_FAILURE() << "written: " << e.path();
  }
  // A name taken by a dangling link gets the next free name; the link is not followed.
  EXPECT_TRUE(SendPageBlob("savefilenoexp", "t", "dangling|" + Base64("payload")).empty());
  EXPECT_EQ(ReadFile(Pictures() / "dangling-2"), "payload");
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  // A text without "|" saves nothing and is not answered.
  EXPECT_TRUE(SendPageBlob("savefile", "t", Base64("no separator")).empty());
  std::lock_guard<std::mutex> g(g_Calls.mutex);
  EXPECT_TRUE(g_Calls.finder.empty());
}

TEST_F(BlobTest, FailedWriteIsReportedAndNotShown) {
  ToActive();
  // A file where the folder should be: the file below it cannot be created.
  std::ofstream(Pictures() / "taken") << "x";
  // A write that fails after the name was accepted gives no status, unlike a refused name, which
  // is answered with error 5. The log line is the trace it leaves.
  EXPECT_TRUE(SendPageBlob("savefile", "w", "taken/f.txt|" + Base64("x")).empty());
  EXPECT_TRUE(HasLogLine("ERROR_OXSM : lucl_Savefromblob : write failed : " + (Pictures() / "taken/f.txt").string()));
  std::lock_guard<std::mutex> g(g_Calls.mutex);
  EXPECT_TRUE(g_Calls.finder.empty());
}

// ---- diagnostic commands ----

TEST_F(BlobTest, CoredumpJsPartsDecodeToTheMemoryDump) {
  unsigned int unused = 0;
  // Called early just for the address. The command below writes its dump into the same buffer,
  // which is then compared with what the page received.
  const char *dumpBuffer = MemoryCoreDump(&unused);  // the dump's static buffer
  // Enough varied lines that the blob needs several parts.
  for (int i = 0; i < 3000; ++i) LogWrite("INFO_TEST : line %d %s", i, RandomText(40, i).c_str());
  ToNotConnected();
  Command("<coredumpjs/>");
  std::string first = Next();
  EXPECT_EQ(Attr(first, "type"), "coredump");
  EXPECT_EQ(Attr(first, "id").size(), 16u);
  ASSERT_GT(std::stoi(Attr(first, "total")), 1);
  // Parts can be fetched in any state; there each request is first refused, then served.
  const std::string id = Attr(first, "id");
  const int total = std::stoi(Attr(first, "total"));
  std::string b64 = Text(first);
  for (int part = 2; part <= total; ++part) {
    // Changes the state in the middle of the transfer, which shows in the refusal code: 4 for part
    // 2, 6 from part 3 on. The blob outlives the change.
    if (part == 3) Command("<connect hap='h' jwt='a.b.c'/>");
    Command("<getblobpart id='" + id + "' part='" + std::to_string(part) + "'/>");
    EXPECT_EQ(Next(), part == 2 ? "<error>4</error>" : "<error>6</error>");
    std::string s = Next();
    EXPECT_EQ(Attr(s, "current"), std::to_string(part));
    b64 += Text(s);
  }
  const std::string dump = Gunzip(Unbase64(b64));
  Drain();
  ASSERT_FALSE(dump.empty());
  // The unpacked length bounds the comparison, so the buffer is not read as a NUL-terminated
  // string.
  EXPECT_EQ(dump, std::string(dumpBuffer, dump.size()));
  EXPECT_NE(dump.find("INFO_TEST : line 2999 "), std::string::npos);
}

TEST_F(BlobTest, CoredumpJsThatDoesNotFitSendsNothing) {
  // Random lines fill the whole store: far more than 512 KiB once compressed.
  for (int i = 0; i < kLogTabLines; ++i) LogWriteText(RandomText(380, i + 7).c_str());
  // The lines are logged first, so the store is already full when the command makes its dump.
  ToActive();
  Command("<coredumpjs/>");
  EXPECT_TRUE(DrainStatuses().empty());
  EXPECT_EQ(enginetest::CountLogLines("ERROR_OXSM : lucl_CoredumpJS : error deflate : "), 1);
  // The failed attempt must not leave a blob behind that would hold a place in the table.
  EXPECT_TRUE(lucl_->blobTable.isEmpty());
}

// Fills the whole media log with `chunks` closed chunks of extended records.
std::string FillMediaLog(int chunks) {
  // Each round writes records until MediaLog_Write answers something other than 1, then closes the
  // chunk. The result is a copy of the log as VUDA_GetMediaStats shows it, so later writes do not
  // change what a test compares with.
  for (int c = 0; c < chunks; ++c) {
    uint8_t record[256];
    record[0] = MEDIALOG_TAG_EXTENDED;
    // The length byte counts what follows the two leading bytes: 256 - 2 = 254.
    record[1] = 254;
    for (int i = 0;; ++i) {
      for (int k = 2; k < 256; ++k) record[k] = static_cast<uint8_t>(k * 7 + i + c);
      if (MediaLog_Write(record, sizeof record) != 1) break;
    }
    MediaLog_CloseChunk(1);
  }
  const uint8_t *media = nullptr;
  int n = VUDA_GetMediaStats(&media);
  return std::string(reinterpret_cast<const char *>(media), n);
}

// The file name holds twelve digits down to the minute, so two commands within one minute write
// the same file. The test expects one file with the second content, which shows that the first was
// replaced and not appended to.
TEST_F(BlobTest, CoredumpMediaWritesAGzipFileOfTheMediaLog) {
  ToActive();
  int attempts = 0;
  for (;;) {
    std::time_t before = std::time(nullptr) / 60;
    FillMediaLog(1);
    Command("<coredumpmedia/>");
    // Waits until the first file is written, because the next line changes the log it is made
    // from.
    Drain();
    const std::string second = FillMediaLog(1);
    Command("<coredumpmedia/>");
    Drain();
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(root_ / "Conf"))
      if (e.path().filename().string().rfind("MediaLog", 0) == 0) files.push_back(e.path());
    // If the minute turned, two files are correct and the round is repeated. After the third such
    // round the checks run as they stand.
    if (std::time(nullptr) / 60 != before && ++attempts < 3) {
      // The minute turned between the two commands: try again within one minute.
      for (const auto &f : files) fs::remove(f);
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("MediaLog[0-9]{12}\\.gz"))) << name;
    const std::string cmd = "gzip -t '" + files[0].string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(Gunzip(ReadFile(files[0])), second);
    break;
  }
}

TEST_F(BlobTest, ClipboardCommands) {
  ToActive();
  const std::string media = FillMediaLog(4);
  ASSERT_GT(media.size(), 200000u);
  Command("<coredumpmediatext/>");
  Command("<coredumptext/>");
  EXPECT_TRUE(DrainStatuses().empty());
  std::lock_guard<std::mutex> g(clipboard_.mutex);
  ASSERT_EQ(clipboard_.texts.size(), 2u);
  std::string hex;
  char two[3];
  // Builds the expected hex digits of the first kLuclMediaTextMax bytes. The copied text must end
  // with exactly these, after a heading that starts with "Mediadump ".
  for (int i = 0; i < kLuclMediaTextMax; ++i) {
    std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(media[i]));
    hex += two;
  }
  const std::string &mediaText = clipboard_.texts[0];
  ASSERT_GE(mediaText.size(), hex.size());
  EXPECT_EQ(mediaText.compare(mediaText.size() - hex.size(), hex.size(), hex), 0);
  EXPECT_EQ(mediaText.rfind("Mediadump ", 0), 0u);
  EXPECT_GT(clipboard_.texts[1].size(), 0u);
}

TEST_F(BlobTest, CoredumpWritesTheManualDumpFile) {
  ToConnected();
  Command("<coredump/>");
  EXPECT_TRUE(DrainStatuses().empty());
  int dumps = 0;
  // The dump goes to the folder set by CoreDump_SetConfDirectory in SetUp, and one command leaves
  // one file.
  for (const auto &e : fs::directory_iterator(root_ / "Conf"))
    if (std::regex_match(e.path().filename().string(), std::regex("CoreDump[0-9]{12}\\.log"))) ++dumps;
  EXPECT_EQ(dumps, 1);
}

TEST_F(BlobTest, LogErrorStringToTheMediaLog) {
  ToNotConnected();
  // The position before the commands; the search below then looks only at lines logged since.
  const uint64_t mark = g_LogInd.load();
  Command("<logerrorstring dest='0'>page says hello</logerrorstring>");
  Command("<logerrorstring dest='1'>not in the media log</logerrorstring>");
  EXPECT_TRUE(DrainStatuses().empty());
  // Closed before reading, as FillMediaLog does, so that the record just written is in what
  // VUDA_GetMediaStats returns.
  MediaLog_CloseChunk(1);
  const uint8_t *media = nullptr;
  const int n = VUDA_GetMediaStats(&media);
  const std::string log(reinterpret_cast<const char *>(media), n);
  EXPECT_NE(log.find("page says hello"), std::string::npos);
  EXPECT_EQ(log.find("not in the media log"), std::string::npos);
  // Any other destination is a line of the text log store.
  bool logged = false;
  char line[kLogLineSize];
  // The index keeps counting up while the store has a limited number of slots, so LogSlotOf turns
  // it into a slot.
  for (uint64_t i = mark; i < g_LogInd.load(); i++) {
    LogReadSlot(LogSlotOf(i), line);
    logged |= std::strcmp(line, "R/VUDA_VUDA : LogInCoredump:not in the media log\n") == 0;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
