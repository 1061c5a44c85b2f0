// Blob transfer between the page and the client, both directions, and the saving of files
// that the page hands over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/SafeFiles.h"
#include "app/TextHelpers.h"
#include "control/LuclChannel.h"
#include "control/LuclSM.h"
#include "control/LuclVocabulary.h"

namespace {

// The name numbering gives up here rather than search forever.
constexpr int kSaveNumberingMax = 100000;

// A name taken in the folder, by anything at all: a dangling link counts as taken, so no
// write ever follows a link.
bool NameTaken(int dirFd, const QString &name) {
  struct stat st;
  // Success means that something holds the name. Any failure of the call reads as a free name, so
  // the later CreateNew decides whether the file can really be made.
  return ::fstatat(dirFd, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// Takes "name|base64 text", split at the first bar, and returns the full UTF-8 path of the saved
// file. An empty result has two meanings: with *refused true the name itself was not acceptable,
// with *refused false the bar was missing, no free name was found or the folder or write failed.
std::string LuclSM_SaveFromBlob(const char *text, const std::string &picturesFolder, bool *refused) {
  if (refused != nullptr) *refused = false;
  const char *bar = std::strchr(text, '|');
  if (bar == nullptr) return {};
  QString name = QString::fromUtf8(text, static_cast<int>(bar - text));
  for (QChar c : {QChar('"'), QChar('*'), QChar(':'), QChar('<'), QChar('>'), QChar('?'), QChar('|')})
    name.replace(c, QChar('_'));
  // Must come before the split into steps, so that "a\..\b.jpg" shows its ".." step to the check
  // below instead of passing as one long name.
  name.replace(QChar('\\'), QChar('/'));
  // A leading "/" (or backslash) is no root here: "/photo.jpg" is saved as Pictures/photo.jpg.
  while (name.startsWith('/')) name.remove(0, 1);
  auto refuse = [&]() {
    LogWrite("ERROR_OXSM : lucl_Savefromblob : path refused : %s", name.toUtf8().constData());
    if (refused != nullptr) *refused = true;
    return std::string();
  };
  // The file must stay inside the Pictures folder: no "." or ".." step.
  for (const QString &segment : name.split('/')) {
    if (segment == "." || segment == "..") return refuse();
  }

  QString base = QString::fromStdString(picturesFolder) + "/";
  const int slash = name.lastIndexOf('/');
  const QString dir = slash >= 0 ? name.left(slash) : QString();
  const QString file = slash >= 0 ? name.mid(slash + 1) : name;
  LogWrite("REPORT_OXSM : lucl_Savefromblob filedir:%s, filename:%s", dir.toUtf8().constData(),
           file.toUtf8().constData());
  // A name that is empty or ends in a slash, such as "album/", leaves no file to create and counts
  // as refused.
  if (file.isEmpty()) return refuse();
  std::vector<std::string> steps;
  // Empty steps vanish here: "a//b/photo.jpg" opens a, then b, just as "a/b/photo.jpg" does.
  for (const QString &segment : dir.split('/', Qt::SkipEmptyParts))
    steps.push_back(QFile::encodeName(segment).toStdString());
  safefiles::Fd folder;
  const safefiles::FolderResult opened = safefiles::OpenFolders(folder, QFile::encodeName(base).toStdString(), steps);
  if (opened == safefiles::FolderResult::Refused) return refuse();
  // Unlike a refusal, a folder that cannot be opened leaves *refused false, so the caller gets
  // only the empty path.
  if (opened == safefiles::FolderResult::Failed) {
    LogWrite("ERROR_OXSM : lucl_Savefromblob : write failed : %s", (base + name).toUtf8().constData());
    return {};
  }
  // From here base serves only the log lines and the returned path. The name tests and the write
  // go through folder.fd, so they act on the folder that was opened, whatever its path leads to
  // later.
  if (!dir.isEmpty()) {
    base += dir + "/";
    LogWrite("REPORT_OXSM : lucl_Savefromblob creating path, fullpath = %s", base.toUtf8().constData());
  }

  QString chosen = file;
  if (NameTaken(folder.fd, chosen)) {
    chosen.clear();
    const bool hasDot = file.contains('.');
    // The first copy gets number 2, because the plain name counts as the first. The last number
    // tried is 99999; if that is taken too, chosen stays empty and nothing is saved.
    for (int n = 2; n < kSaveNumberingMax; ++n) {
      // photo.jpg -> photo-2.jpg; a name without a dot gets the number at its end.
      QString candidate = file;
      if (hasDot)
        candidate.replace(".", QString("-%1.").arg(n));
      else
        candidate += QString("-%1").arg(n);
      if (!NameTaken(folder.fd, candidate)) {
        chosen = candidate;
        break;
      }
    }
    if (chosen.isEmpty()) {
      LogWrite("ERROR_OXSM : lucl_Savefromblob : no free name for %s", file.toUtf8().constData());
      return {};
    }
  }
  const QString full = base + chosen;
  const QByteArray fullUtf8 = full.toUtf8();
  LogWrite("REPORT_OXSM : lucl_Savefromblob to %s", fullUtf8.constData());
  // The data starts right after the bar. Qt's decoder skips characters that are not base64 instead
  // of failing, so damaged text still yields a file, with whatever bytes could be decoded.
  const QByteArray bytes = QByteArray::fromBase64(QByteArray(bar + 1));
  const QByteArray nativeName = QFile::encodeName(chosen);
  const int fd = safefiles::CreateNew(folder.fd, nativeName.constData());
  // The order of the two tests matters: WriteAndClose runs only with a valid descriptor. Either
  // failure ends in the same log line and an empty path.
  if (fd < 0 || !safefiles::WriteAndClose(folder.fd, nativeName.constData(), fd, bytes.constData(),
                                          static_cast<size_t>(bytes.size()))) {
    LogWrite("ERROR_OXSM : lucl_Savefromblob : write failed : %s", fullUtf8.constData());
    return {};
  }
  return fullUtf8.toStdString();
}

// Handles one part per command. The first part seen for an id creates the record, each part is
// copied to its own slot, and the client then asks for the following number. The part numbered
// partCount completes the blob: it leaves the table, is acted on and is freed.
void LuclSM::BlobFromPage(msg_Lucl_t *cmd) {
  LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Blob");
  lucl_Blob_t &b = cmd->body.blob;
  b.id[sizeof b.id - 1] = '\0';
  const QString id = QString::fromUtf8(b.id);
  msg_PictureSave_t *blob = blobTable.value(id, nullptr);
  // Every part is checked against the blob before anything is copied.
  const bool countOk = b.total >= 1 && b.total <= kBlobMaxParts && (blob == nullptr || blob->partCount == b.total);
  // Part numbers start at 1. Together with countOk this keeps the copy offset, (current - 1) x
  // 4000, inside the block that was reserved for total parts.
  const bool partOk = b.current >= 1 && b.current <= b.total;
  // A page blob never lands in one of our own blobs to the page.
  const bool idOk = blob == nullptr || blob->id[0] == '\0';
  if (!countOk || !partOk || !idOk) {
    LogWrite("ERROR_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Blob : part refused %d/%d", b.current,
             b.total);
    LuclSM_SendError(kLuclErrorRefused, cmd->uniqId);
    return;
  }
  if (blob == nullptr) {
    int open = 0;
    size_t reserved = 0;
    for (const msg_PictureSave_t *other : blobTable) {
      if (other->id[0] != '\0') continue;  // blobs to the page do not count
      ++open;
      reserved += static_cast<size_t>(other->partCount) * kBlobPartChars + 1;
    }
    // The new blob is counted before it is allocated. One of 4096 parts reserves 16,384,001 bytes,
    // so four of them (65,536,004) fit under the limit of 67,108,864 and a fifth is refused.
    if (open >= kBlobPageMaxOpen || reserved + static_cast<size_t>(b.total) * kBlobPartChars + 1 > kBlobPageMaxReserved) {
      LogWrite("ERROR_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Blob : too many blobs %d, %d bytes", open,
               static_cast<int>(reserved));
      LuclSM_SendError(kLuclErrorRefused, cmd->uniqId);
      return;
    }
    // The empty braces zero the record. Its id stays empty on purpose, since that marks a blob
    // from the page; the real id lives only in the table key.
    blob = new (std::nothrow) msg_PictureSave_t{};
    // The zero fill and the one extra byte keep the text NUL-terminated even when every part is
    // full, which the later decoding relies on.
    char *data = static_cast<char *>(std::calloc(static_cast<size_t>(b.total) * kBlobPartChars + 1, 1));
    if (blob == nullptr || data == nullptr) {
      delete blob;
      std::free(data);
      LogWriteText("ERROR_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Blob : error malloc");
      return;
    }
    blob->subtype = b.subtype;
    blob->uniqId = cmd->uniqId;
    blob->partCount = b.total;
    blob->data = data;
    blobTable.insert(id, blob);
  }
  // The slot depends only on the part number: part 3 goes to offset 8000, and a repeated part
  // overwrites its own slot. strnlen stops at 4000 if the part carries no terminator.
  std::memcpy(blob->data + static_cast<size_t>(b.current - 1) * kBlobPartChars, b.data,
              strnlen(b.data, kBlobPartChars));
  if (b.current != blob->partCount) {
    msg_Lucl_t ask;
    std::memset(&ask, 0, sizeof ask);
    ask.type = lucl_GetBlobPart;
    ask.uniqId = blob->uniqId;
    std::memcpy(ask.body.blob.id, b.id, sizeof ask.body.blob.id);
    ask.body.blob.current = b.current + 1;
    websocketSendStatus(&ask);
    return;
  }
  // Taken out of the table before it is acted on, so the id is free again and no lookup can find a
  // record about to be freed.
  blobTable.remove(id);
  BlobComplete(blob, cmd->uniqId);
  std::free(blob->data);
  delete blob;
}

// Acts on a finished page blob by its subtype; an unknown subtype is dropped without an answer.
// The caller keeps ownership of the record. Decoded bytes live only until the case returns, so a
// service has to copy what it wants to keep. Refusals go to commandUniqId, the sender of the last
// part, while blob->uniqId is the connection that sent the first.
void LuclSM::BlobComplete(msg_PictureSave_t *blob, int commandUniqId) {
  const LuclSM_Services &services = LuclSM_GetServices();
  switch (blob->subtype) {
    case 1: {
      const QByteArray bytes = QByteArray::fromBase64(QByteArray(blob->data));
      if (services.loadAnnotationResources != nullptr)
        services.loadAnnotationResources(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
      return;
    }
    case 2:
    case 3: {
      bool refused = false;
      // These two subtypes carry "name|base64", so the text is passed on undecoded. Subtype 3
      // differs only in calling openFinder after a successful save.
      const std::string path = LuclSM_SaveFromBlob(blob->data, services.picturesFolder, &refused);
      // A name that would lead out of the Pictures folder is answered as failed.
      if (refused) LuclSM_SendError(kLuclErrorRefused, commandUniqId);
      if (blob->subtype == 3 && !path.empty() && services.openFinder != nullptr) services.openFinder(path.c_str());
      return;
    }
    case 4: {
      const QByteArray bytes = QByteArray::fromBase64(QByteArray(blob->data));
      LogWrite("REPORT_OXSM : lucl_BLOB : annotations scene received : %d bytes", static_cast<int>(bytes.size()));
      // At least one byte is requested because malloc(0) may return null, which would make an
      // empty scene look like a failed allocation.
      void *copy = std::malloc(bytes.size() > 0 ? static_cast<size_t>(bytes.size()) : 1);
      if (copy != nullptr) std::memcpy(copy, bytes.constData(), static_cast<size_t>(bytes.size()));
      // Nothing reads the earlier scene: keep one copy only.
      std::free(GlobalParams.annotationScene);
      GlobalParams.annotationScene = copy;
      if (services.storeAnnotationScene != nullptr)
        services.storeAnnotationScene(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
      return;
    }
    case 5: {
      const QByteArray bytes = QByteArray::fromBase64(QByteArray(blob->data));
      LogWrite("REPORT_OXSM : lucl_BLOB : virtual background picture received : %d bytes",
               static_cast<int>(bytes.size()));
      if (services.loadVBPicture != nullptr)
        services.loadVBPicture(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
      msg_Lucl_t loaded;
      std::memset(&loaded, 0, sizeof loaded);
      loaded.type = lucl_VBPicLoaded;
      loaded.uniqId = blob->uniqId;
      websocketSendStatus(&loaded);
      return;
    }
    case 6: {
      const QByteArray bytes = QByteArray::fromBase64(QByteArray(blob->data));
      LogWrite("REPORT_OXSM : lucl_BLOB : avatar picture received : %d bytes", static_cast<int>(bytes.size()));
      // Checked before the copy, so an oversized picture leaves the current avatar and its length
      // untouched.
      if (bytes.size() > kAvatarMaxBytes) {
        LuclSM_SendError(kLuclErrorRefused, commandUniqId);
        return;
      }
      std::memcpy(GlobalParams.ownAvatar, bytes.constData(), static_cast<size_t>(bytes.size()));
      GlobalParams.ownAvatarLength = bytes.size();
      // The colour is split into bytes from the top down: 0x336699 is passed as 0x33, 0x66, 0x99.
      const uint32_t colour = GlobalParams.myColour;
      if (services.buildAvatar != nullptr)
        services.buildAvatar(-1, GlobalParams.ownAvatar, bytes.size(), nullptr, static_cast<uint8_t>(colour >> 16),
                             static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour));
      return;
    }
    default:
      return;
  }
}

// Once data is known to be non-null, this method owns it: each later path frees it or hands it on
// with the record.
void LuclSM::SaveDataToJS(void *payload) {
  LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_OXGUI_SAVEDATATOJS");
  const auto *in = static_cast<const msg_SaveDataToJS_t *>(payload);
  if (in->data == nullptr) return;
  auto *blob = new (std::nothrow) msg_PictureSave_t{};
  if (blob == nullptr) {
    std::free(in->data);
    return;
  }
  // Works because both structs share one layout, 72 bytes with id at 16 and data at 64. kind lands
  // in subtype and length in remaining; unused lands in partCount, which StartBlobToPage
  // overwrites. Changing one struct means changing the other.
  std::memcpy(blob, in, sizeof *blob);
  blob->id[sizeof blob->id - 1] = '\0';
  // Never read past the text, whatever length the sender gave; a text that fills its block
  // without a terminating NUL gets one.
  blob->remaining = in->length > 0 ? static_cast<int>(strnlen(in->data, static_cast<size_t>(in->length))) : 0;
  // Equality means no NUL was found within the given length. "abcde" with length 5 grows to 6
  // bytes; the same text with its NUL and length 10 gives remaining 5 and keeps its block.
  if (in->length <= 0 || blob->remaining == in->length) {
    char *terminated = static_cast<char *>(std::realloc(in->data, static_cast<size_t>(blob->remaining) + 1));
    if (terminated == nullptr) {
      // A failed realloc leaves the old block allocated, so it still has to be freed here.
      std::free(in->data);
      delete blob;
      return;
    }
    terminated[blob->remaining] = '\0';
    blob->data = terminated;
  }
  // An id that is missing or taken gets a fresh one: the page learns it with the first part.
  if (blob->id[0] == '\0' || blobTable.contains(QString::fromUtf8(blob->id))) {
    do {
      GenerateRandomAlphaNumString(blob->id, kBlobClientIdLength);
    } while (blobTable.contains(QString::fromUtf8(blob->id)));
  }
  // Only the first part goes to _ConnectedUniqId; later parts go to the uniqId stored in the
  // record.
  StartBlobToPage(blob, _ConnectedUniqId);
}

// Takes ownership of the record, which must arrive with a terminated text, its length in remaining
// and an id not yet in the table.
void LuclSM::StartBlobToPage(msg_PictureSave_t *blob, int firstPartUniqId) {
  // Computed before the first send, because SendBlobPart lowers remaining. 4000 characters make
  // one part, 8001 make three.
  blob->partCount = Blob_PartCount(blob->remaining);
  blobTable.insert(QString::fromUtf8(blob->id), blob);
  SendBlobPart(blob, 1, firstPartUniqId);
  if (blob->partCount == 1) {
    // Nothing is left to ask for.
    blobTable.remove(QString::fromUtf8(blob->id));
    std::free(blob->data);
    delete blob;
    return;
  }
  // A page that never asks for the rest must not make us keep every blob: the oldest goes.
  blobsToPage.push_back(QString::fromUtf8(blob->id));
  // With the limit of 16, the 17th waiting blob pushes out the first. The new one sits at the
  // back, so it is not the one dropped.
  while (blobsToPage.size() > static_cast<size_t>(kBlobToPageMaxWaiting)) {
    const QString oldest = blobsToPage.front();
    blobsToPage.pop_front();
    msg_PictureSave_t *dropped = blobTable.value(oldest, nullptr);
    if (dropped == nullptr || dropped->id[0] == '\0') continue;  // page blobs are bounded on their own
    blobTable.remove(oldest);
    LogWrite("ERROR_OXSM : LuclSM : blob to the page dropped, never fetched : %s", oldest.toUtf8().constData());
    std::free(dropped->data);
    delete dropped;
  }
}

// Expects part between 1 and partCount; GetBlobPart checks this for numbers from the page. For a
// text of 9000 characters, part 3 starts at 8000 and carries the last 1000.
void LuclSM::SendBlobPart(msg_PictureSave_t *blob, int part, int uniqId) {
  msg_Lucl_t s;
  std::memset(&s, 0, sizeof s);
  s.type = lucl_Blob;
  s.uniqId = uniqId;
  s.body.blob.subtype = blob->subtype;
  s.body.blob.total = blob->partCount;
  s.body.blob.current = part;
  std::memcpy(s.body.blob.id, blob->id, sizeof s.body.blob.id);
  // The text never runs past its parts: it is terminated when it enters the table.
  const size_t length = strnlen(blob->data, static_cast<size_t>(blob->partCount) * kBlobPartChars);
  const size_t from = static_cast<size_t>(part - 1) * kBlobPartChars;
  size_t n = from < length ? length - from : 0;
  if (n > static_cast<size_t>(kBlobPartChars)) n = kBlobPartChars;
  std::memcpy(s.body.blob.data, blob->data + from, n);
  // A full part puts this NUL at index 4000, so the data field needs room for 4001 characters.
  s.body.blob.data[n] = '\0';
  websocketSendStatus(&s);
  // Only a running count: the position comes from the part number, so a part that is asked for
  // twice is sent correctly again.
  blob->remaining -= static_cast<int>(n);
}

// Serves the later parts of a blob that StartBlobToPage left waiting. Parts may be asked for in
// any order or repeatedly, but a request for the last one ends the blob. Bad requests are only
// logged.
void LuclSM::GetBlobPart(msg_Lucl_t *cmd) {
  LogWriteText("----------STATE: : LuclSM : ? : MSG_LUCL_GETCMD : lucl_GetBlobPart");
  lucl_Blob_t &b = cmd->body.blob;
  b.id[sizeof b.id - 1] = '\0';
  const QString id = QString::fromUtf8(b.id);
  msg_PictureSave_t *blob = blobTable.value(id, nullptr);
  // Page blobs being reassembled are not ours to hand out.
  if (blob == nullptr || blob->id[0] == '\0') {
    LogWrite("ERROR_OXSM : LuclSM : ? : lucl_GetBlobPart : blob id not found %s", b.id);
    return;
  }
  if (b.current > blob->partCount) {
    LogWrite("ERROR_OXSM : LuclSM : ? : lucl_GetBlobPart : part number too big %d,%d", b.current, blob->partCount);
    return;
  }
  if (b.current < 1) {
    LogWrite("ERROR_OXSM : LuclSM : ? : lucl_GetBlobPart : part number too small %d,%d", b.current, blob->partCount);
    return;
  }
  // The part goes to the connection recorded with the blob, not to the one that sent this request.
  SendBlobPart(blob, b.current, blob->uniqId);
  if (b.current == blob->partCount) {
    blobTable.remove(id);
    // The waiting list must lose the id together with the table; a stale entry would use up one of
    // the 16 places and could later match a new blob with the same id.
    blobsToPage.erase(std::remove(blobsToPage.begin(), blobsToPage.end(), id), blobsToPage.end());
    std::free(blob->data);
    delete blob;
  }
}
