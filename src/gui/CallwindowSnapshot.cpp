/*
 * Turns a tile's picture into a JPEG and either writes it to a numbered file or posts it as base64
 * in a message. st_save copies the picture, draws the annotations over the copy, encodes it in
 * memory and then branches on the sign of id. The encoder and the file writer both report failure
 * as an empty result, which st_save turns into false. Fatal JPEG errors leave the library by a
 * long jump, so the compression step is kept apart from the code that holds Qt objects.
 */
#include "gui/CallwindowSnapshot.h"

#include <fcntl.h>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QPainter>
#include <QStringList>
#include <algorithm>
#include <csetjmp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SafeFiles.h"
#include "app/TextHelpers.h"
#include "control/LuclBlob.h"
#include "gui/AnnotationLayer.h"
#include "gui/CallwindowVideo.h"
#include "platform/WindowHelpers.h"

namespace {

constexpr int kLuclSMId = 2;
constexpr int kSnapshotKindJpeg = 1;
// Numbered names tried before a snapshot gives up on a crowded folder.
constexpr int kSnapshotNumberingMax = 100000;

// ---- JPEG in memory

struct SnapshotJpegError {
  // Must stay the first member: my_error_exit casts the library's pointer to it back to the whole
  // struct.
  jpeg_error_mgr std;
  std::jmp_buf jump;
};

struct SnapshotDestination {
  // Must stay first too, because the destination callbacks cast cinfo->dest back to this struct.
  jpeg_destination_mgr mgr;
  JOCTET *buffer;
  size_t length;
  bool overflow;
};

void my_error_exit(j_common_ptr cinfo) {
  // The library's own exit would end the process: return to the encoder instead.
  std::longjmp(reinterpret_cast<SnapshotJpegError *>(cinfo->err)->jump, 1);
}

// Runs inside jpeg_start_compress. The buffer has one fixed size and is freed by
// Snapshot_EncodeJpeg, not by the library.
void my_init_destination(j_compress_ptr cinfo) {
  auto *dest = reinterpret_cast<SnapshotDestination *>(cinfo->dest);
  dest->buffer = static_cast<JOCTET *>(std::malloc(kSnapshotJpegBufferSize));
  if (dest->buffer == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  dest->mgr.next_output_byte = dest->buffer;
  dest->mgr.free_in_buffer = kSnapshotJpegBufferSize;
}

// The library calls this when the buffer is full. The picture is given up rather than the buffer
// grown: ERREXIT jumps back into Compress, so the return is never reached.
boolean my_empty_output_buffer(j_compress_ptr cinfo) {
  reinterpret_cast<SnapshotDestination *>(cinfo->dest)->overflow = true;
  ERREXIT(cinfo, JERR_BUFFER_SIZE);
  return FALSE;
}

void my_term_destination(j_compress_ptr cinfo) {
  auto *dest = reinterpret_cast<SnapshotDestination *>(cinfo->dest);
  // Bytes used are the capacity less what is still free: a capacity of 1000 with 300 free would
  // give 700.
  dest->length = kSnapshotJpegBufferSize - dest->mgr.free_in_buffer;
}

// Plain C steps only between setjmp and the jump: nothing here needs unwinding.
bool Compress(const uchar *bits, int width, int height, int stride, int quality, SnapshotDestination *dest) {
  jpeg_compress_struct cinfo;
  SnapshotJpegError err;
  // An error may jump out before jpeg_create_compress has set anything up; the zeroed struct lets
  // jpeg_destroy_compress find nothing to release.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.std);
  err.std.error_exit = my_error_exit;
  // setjmp gives 0 on the direct call and 1 when my_error_exit jumps back. It has to come before
  // the first library call that can fail.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest->mgr.init_destination = my_init_destination;
  dest->mgr.empty_output_buffer = my_empty_output_buffer;
  dest->mgr.term_destination = my_term_destination;
  cinfo.dest = &dest->mgr;
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  // An RGB32 pixel lies in little-endian memory as blue, green, red and a filler byte, which is
  // this layout; the filler is ignored.
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  // A negative quality keeps what jpeg_set_defaults chose.
  if (quality >= 0) jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The stride is in bytes, so at 2560 row 2 starts at byte 5120. jpeg_write_scanlines advances
    // next_scanline, which ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(bits + static_cast<size_t>(cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

QByteArray Snapshot_EncodeJpeg(const QImage &picture, int quality) {
  if (picture.isNull()) return {};
  const QImage rgb = picture.format() == QImage::Format_RGB32 ? picture : picture.convertToFormat(QImage::Format_RGB32);
  SnapshotDestination dest{};
  const bool ok = Compress(rgb.constBits(), rgb.width(), rgb.height(), rgb.bytesPerLine(), quality, &dest);
  QByteArray jpeg;
  if (ok && !dest.overflow) jpeg = QByteArray(reinterpret_cast<const char *>(dest.buffer), static_cast<int>(dest.length));
  // Also reached on failure. dest starts zeroed, so an error before the buffer was allocated frees
  // null, which does nothing.
  std::free(dest.buffer);
  return jpeg;
}

// Returns the full path of the new file, or an empty string on failure. The requested path has no
// extension: "trip/beach" splits into folder "trip" and file "beach" and ends as trip/beach.jpg. A
// path ending in a slash leaves the file name empty, which selects the default base name.
QString Snapshot_WriteFile(const QString &picturesFolder, const QString &requestedPath, const QByteArray &jpeg,
                           const SnapshotFileNames &names) {
  QString base = picturesFolder + QLatin1Char('/');
  const int slash = requestedPath.lastIndexOf(QLatin1Char('/'));
  const QString dir = slash >= 0 ? requestedPath.left(slash) : QString();
  const QString file = slash >= 0 ? requestedPath.mid(slash + 1) : requestedPath;
  LogWrite("REPORT_OXGUI : %s::st_save filedir:%s, filename:%s\n", names.owner, dir.toUtf8().constData(),
           file.toUtf8().constData());

  // The page names the path: it stays inside the Pictures folder (no absolute path, no
  // "." or ".." step, no link followed on the way).
  const QStringList folders = dir.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  bool refused = requestedPath.startsWith(QLatin1Char('/')) || file == QLatin1String(".") || file == QLatin1String("..");
  for (const QString &step : folders) refused = refused || step == QLatin1String(".") || step == QLatin1String("..");
  if (picturesFolder.isEmpty() || refused) {
    LogWrite("ERROR_OXGUI : %s::st_save : path refused : %s\n", names.owner, requestedPath.toUtf8().constData());
    return {};
  }

  std::vector<std::string> steps;
  for (const QString &step : folders) steps.push_back(QFile::encodeName(step).toStdString());
  safefiles::Fd folder;
  // The later calls take this open folder and a bare file name; base only serves the log and the
  // returned path.
  if (safefiles::OpenFolders(folder, QFile::encodeName(base).toStdString(), steps) != safefiles::FolderResult::Ok) {
    LogWrite("ERROR_OXGUI : %s::st_save : write failed : %s\n", names.owner, (base + dir).toUtf8().constData());
    return {};
  }
  if (!dir.isEmpty()) {
    base += dir + QLatin1Char('/');
    LogWrite("REPORT_OXGUI : %s::st_save creating path, fullpath = %s\n", names.owner, base.toUtf8().constData());
  }

  // The first free name; O_EXCL keeps an existing file (or one made meanwhile) untouched.
  QString chosen;
  int fd = -1;
  // If beach.jpg and beach-2.jpg exist, the third try makes beach-3.jpg. Default names carry their
  // number from 1 on.
  for (int n = 1; n <= kSnapshotNumberingMax && fd < 0; ++n) {
    if (!file.isEmpty())
      chosen = n == 1 ? file + QStringLiteral(".jpg") : file + QStringLiteral("-%1").arg(n) + QStringLiteral(".jpg");
    else
      chosen = QString::fromLatin1(names.defaultBase) + QString::number(n) + QStringLiteral(".jpg");
    fd = safefiles::CreateNew(folder.fd, QFile::encodeName(chosen).constData());
    // Only a taken name is worth another try; a different error, such as a missing permission,
    // would come back for the next number too.
    if (fd < 0 && errno != EEXIST) break;
  }
  const QByteArray full = (base + chosen).toUtf8();
  if (fd < 0) {
    LogWrite("ERROR_OXGUI : %s::st_save : write failed : %s\n", names.owner, full.constData());
    return {};
  }
  LogWrite("REPORT_OXGUI : Saving %s to %s\n", names.what, full.constData());
  // No half picture is left behind under a name the user would take for a snapshot.
  if (!safefiles::WriteAndClose(folder.fd, QFile::encodeName(chosen).constData(), fd, jpeg.constData(),
                                static_cast<size_t>(jpeg.size()))) {
    LogWrite("ERROR_OXGUI : %s::st_save : write failed : %s\n", names.owner, full.constData());
    return {};
  }
  return QString::fromUtf8(full);
}

// An id below 0 saves to a file, and exactly -1 also calls MacOpenFinder on it. From 0 up the
// picture goes into a message that carries the id, and the path has no effect on the result.
bool CallwindowVideo::st_save(CallwindowVideo *tile, int id, QString path) {
  if (tile == nullptr) {
    LogWriteText("ERROR_OXGUI : CallwindowVideo::st_save CallwindowVideo is null\n");
    return false;
  }
  QImage copy = tile->picture().convertToFormat(QImage::Format_RGB32);
  // convertToFormat can share pixels with the tile when the format already matches; the
  // annotations must be painted on separate ones.
  copy.detach();

  CallwindowSnapshotRequest request{};
  request.id = id;
  const QByteArray utf8 = path.toUtf8();
  // One byte stays free for the terminator, already zero from request{}. If a three-byte character
  // has only two bytes below the limit, the loop steps back twice to its lead byte and drops it
  // whole.
  size_t kept = std::min<size_t>(static_cast<size_t>(utf8.size()), sizeof request.path - 1);
  // A cut path ends on a whole character.
  while (kept > 0 && kept < static_cast<size_t>(utf8.size()) && (static_cast<unsigned char>(utf8.at(static_cast<int>(kept))) & 0xC0) == 0x80)
    --kept;
  std::memcpy(request.path, utf8.constData(), kept);
  GenerateRandomAlphaNumString(request.randomId, 16);

  AnnotationScene *scene = tile->annotationScene();
  AnnotationView *view = tile->annotationView();
  if (!copy.isNull() && scene != nullptr && view != nullptr && !scene->items().isEmpty()) {
    QPainter painter(&copy);
    painter.setBackgroundMode(Qt::OpaqueMode);
    // Pointers never appear in a snapshot.
    scene->HidePointers();
    view->render(&painter, QRectF(0, 0, tile->width(), tile->height()), QRect(), Qt::KeepAspectRatio);
    // Brings the pointers back on the live scene, so no return may come between hiding and this
    // call.
    scene->ShowPointers();
  }

  const QByteArray jpeg = Snapshot_EncodeJpeg(copy, id < 0 ? 85 : -1);
  // Covers a null picture and a failed encoding alike; the logged size is 0x0 only for the null
  // one.
  if (jpeg.isEmpty()) {
    LogWrite("ERROR_OXGUI : CallwindowVideo::st_save : no picture to save (%dx%d)\n", copy.width(), copy.height());
    return false;
  }

  if (id < 0) {
    CallwindowTileServices &services = CallwindowTiles_Services();
    // Without the service the folder is empty, and Snapshot_WriteFile refuses that.
    const QString pictures = services.picturesFolder ? services.picturesFolder() : QString();
    const QString written =
        Snapshot_WriteFile(pictures, QString::fromUtf8(request.path, static_cast<int>(strnlen(request.path, 255))), jpeg);
    // A failed write is not announced as a finished snapshot.
    if (written.isEmpty()) return false;
    if (id == -1) MacOpenFinder(written.toUtf8().constData());
    // The result also depends on the post: if it fails, this returns false although the file stays
    // on disk.
    return Oxbo_SendMessage(kLuclSMId, MSG_OXGUI_VIDEOSAVE_COMPLETE, nullptr, 0) == 0;
  }

  const QByteArray base64 = jpeg.toBase64();
  char *block = static_cast<char *>(std::malloc(static_cast<size_t>(base64.size()) + 16));
  if (block == nullptr) return false;
  // Copied without a terminator, so message.length gives the extent: 300 JPEG bytes become 400
  // characters.
  std::memcpy(block, base64.constData(), static_cast<size_t>(base64.size()));
  msg_SaveDataToJS_t message{};
  message.kind = kSnapshotKindJpeg;
  message.uniqId = id;
  message.length = base64.size();
  std::memcpy(message.id, request.randomId, sizeof request.randomId);
  message.data = block;
  // The message carries the pointer, not the text, so the block must outlive this call once
  // posted.
  if (Oxbo_SendMessage(kLuclSMId, MSG_OXGUI_SAVEDATATOJS, &message, sizeof message) != 0) {
    std::free(block);  // not posted: nobody else will free it
    return false;
  }
  return true;
}
