// Diagnostic commands: dump files, dumps and media statistics on the clipboard, the memory
// dump to the page as a compressed blob, the media log as a compressed file, page texts
// into the logs.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "app/CoreDump.h"
#include "app/LogStore.h"
#include "app/TextHelpers.h"
#include "control/LuclSM.h"
#include "control/LuclVocabulary.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_base64.h"

namespace {

// The whole output of one compression; what does not fit is not used at all.
constexpr size_t kGzipOutputMax = 524288;

// Ties deflateEnd to the scope, so the early returns of the gzip routine need no cleanup of their
// own. `live` is set once deflateInit2 has succeeded; before that there is no stream state to end.
struct ZStream {
  z_stream zs{};
  bool live = false;
  ~ZStream() {
    if (live) deflateEnd(&zs);
  }
};

const char *StateName(int state) {
  switch (state) {
    case ST_LUCL_NOTCONNECTED: return "ST_LUCL_NOTCONNECTED";
    case ST_LUCL_CONNECTED: return "ST_LUCL_CONNECTED";
    case ST_LUCL_ACTIVE: return "ST_LUCL_ACTIVE";
    default: return "?";
  }
}

// Loops because write may take fewer bytes than it was given: if a first call takes 600 of 1000,
// the next round offers the other 400. An interrupted call is repeated; another error, or a result
// of 0, gives false, possibly with part of the data written.
bool WriteAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

// Compresses in one deflate call into a fixed buffer and then copies the result. `out` is assigned
// only on success, so a caller gets a complete gzip member or finds its string unchanged. An empty
// input is valid and gives a member without content.
bool LuclSM_Gzip(const char *what, const unsigned char *in, size_t length, std::string &out) {
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kGzipOutputMax]);
  if (!buffer) {
    LogWrite("ERROR_OXSM : %s : error malloc", what);
    return false;
  }
  ZStream z;
  // Window bits 15 + 16: a gzip member with the library's default header.
  if (deflateInit2(&z.zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    LogWrite("ERROR_OXSM : %s : error deflateinit2", what);
    return false;
  }
  z.live = true;
  z.zs.next_in = const_cast<unsigned char *>(in);
  z.zs.avail_in = static_cast<uInt>(length);
  z.zs.next_out = buffer.get();
  z.zs.avail_out = static_cast<uInt>(kGzipOutputMax);
  // With Z_FINISH, Z_STREAM_END means that the whole input was taken and the trailer fitted the
  // buffer. Too little room ends in another code and counts as a failure.
  const int rc = deflate(&z.zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    LogWrite("ERROR_OXSM : %s : error deflate : %d [%s]", what, rc, z.zs.msg != nullptr ? z.zs.msg : "");
    return false;
  }
  // avail_out is the room left over: with 524000 of 524288 bytes left, the member is 288 bytes
  // long.
  out.assign(reinterpret_cast<const char *>(buffer.get()), kGzipOutputMax - z.zs.avail_out);
  return true;
}

void LuclSM::Diagnostic(msg_Lucl_t *cmd) {
  const char *name = StateName(state);
  switch (cmd->type) {
    case lucl_CoreDump:
      LogWrite("----------STATE: : LuclSM : %s : MSG_LUCL_GETCMD : lucl_Coredump", name);
      CoreDumpHandler(0, nullptr, nullptr);
      return;
    case lucl_CoreDumpJS:
      startcoredumpjs(cmd->uniqId);
      return;
    case lucl_CoreDumpText:
      LogWrite("----------STATE: : LuclSM : %s : MSG_LUCL_GETCMD : lucl_CoredumpText", name);
      WindowCoreDumpHandler(nullptr, 0);
      return;
    case lucl_CoreDumpMedia:
      LogWrite("----------STATE: : LuclSM : %s : MSG_LUCL_GETCMD : lucl_CoredumpMedia", name);
      CoredumpMedia();
      return;
    case lucl_CoreDumpMediaText: {
      LogWrite("----------STATE: : LuclSM : %s : MSG_LUCL_GETCMD : lucl_CoredumpMediaText", name);
      const uint8_t *media = nullptr;
      int length = VUDA_GetMediaStats(&media);
      if (length > kLuclMediaTextMax) length = kLuclMediaTextMax;
      // A null pointer or a length of 0 or less is passed on as length 0.
      WindowCoreDumpHandler(media, media != nullptr && length > 0 ? length : 0);
      return;
    }
    case lucl_LogErrorString: {
      lucl_LogErrorString_t &l = cmd->body.logerrorstring;
      l.message[sizeof l.message - 1] = '\0';
      // Destination 0: a text record of the binary media log; any other: a line of the
      // text log store.
      if (l.dest == 0)
        VUDA_LogErrorString(l.message);
      else
        VUDA_LogInCoredump(l.message);
      return;
    }
    default:
      return;
  }
}

// Takes the memory dump through gzip and base64, so that it travels as plain text, and hands it
// over as a blob. A missing dump or a failed compression ends the command before a blob exists.
void LuclSM::startcoredumpjs(int uniqId) {
  LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_CoredumpJS");
  unsigned int length = 0;
  const char *dump = MemoryCoreDump(&length);
  std::string gz;
  if (dump == nullptr ||
      !LuclSM_Gzip("lucl_CoredumpJS", reinterpret_cast<const unsigned char *>(dump), length, gz))
    return;
  char *text = VUDA_base64_encode(reinterpret_cast<const unsigned char *>(gz.data()), gz.size(), nullptr);
  auto *blob = new (std::nothrow) msg_PictureSave_t{};
  // The two allocations are tested together, so one of them may have succeeded; free and delete
  // accept null, which lets this branch release whichever exists.
  if (text == nullptr || blob == nullptr) {
    LogWriteText("ERROR_OXSM : lucl_CoredumpJS : error malloc");
    std::free(text);
    delete blob;
    return;
  }
  blob->subtype = 3;
  blob->uniqId = uniqId;
  blob->remaining = static_cast<int>(std::strlen(text));
  blob->data = text;
  // Draws again while the id is already in blobTable, so the new blob does not share an id with an
  // entry there.
  do {
    GenerateRandomAlphaNumString(blob->id, kBlobClientIdLength);
  } while (blobTable.contains(QString::fromUtf8(blob->id)));
  StartBlobToPage(blob, uniqId);
}

void LuclSM::CoredumpMedia() {
  const uint8_t *media = nullptr;
  const int length = VUDA_GetMediaStats(&media);
  std::string gz;
  if (!LuclSM_Gzip("lucl_CoredumpMedia", media, media != nullptr && length > 0 ? static_cast<size_t>(length) : 0, gz))
    return;
  const std::string &conf = LuclSM_GetServices().confFolder;
  if (conf.empty()) return;
  std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char name[64];
  // tm_mon counts from 0, so a value of 2 prints as 03. The name stops at the minute: a second
  // dump within the same minute opens the same path, and O_TRUNC replaces the first.
  std::snprintf(name, sizeof name, "MediaLog%04d%02d%02d%02d%02d.gz", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min);
  const std::string path = conf + (conf.back() == '/' ? "" : "/") + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = WriteAll(fd, gz.data(), gz.size());
  // close can report a write error that write did not, so its result counts as well.
  if (::close(fd) != 0) ok = false;
  // A cut file would not pass for a gzip member.
  if (!ok) ::unlink(path.c_str());
}
