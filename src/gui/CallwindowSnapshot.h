// The snapshot writer's pieces below CallwindowVideo::st_save: the request record, the
// in-memory JPEG and where a snapshot file goes below the Pictures folder.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <cstddef>
#include <cstdint>

// The compressor's client data; the same layout as the payload of the page's save messages.
struct CallwindowSnapshotRequest {
  int32_t id;         // < 0: a file below Pictures (-1 also reveals it); >= 0: to the page
  char path[256];     // requested path, UTF-8, NUL-padded
  char randomId[20];  // 16 characters and a NUL, then zero bytes
};
static_assert(sizeof(CallwindowSnapshotRequest) == 280);
static_assert(offsetof(CallwindowSnapshotRequest, randomId) == 260);

// The one memory buffer a JPEG is built in.
constexpr size_t kSnapshotJpegBufferSize = 2097152;

// The picture (32-bit, B G R X in memory) as a JPEG of that quality (-1: the library's
// default). Empty when the picture is null or the JPEG would not fit the buffer.
QByteArray Snapshot_EncodeJpeg(const QImage &picture, int quality);

// Writes the JPEG below `picturesFolder` (no final "/") for the requested path
// "folder/name": the folder part is created, the file is name.jpg, name-2.jpg, ... or,
// without a name, Video1.jpg, Video2.jpg, ...; an existing file is never replaced.
// Returns the full path written, or an empty text when the path was refused (absolute,
// "." or ".." steps, a link on the way) or the folder or file could not be written.
// `owner` names the writer in the log lines, `defaultBase` the file without a name and `what`
// the kind of picture in the saving line.
struct SnapshotFileNames {
  const char *owner;
  const char *defaultBase;
  const char *what;
};
inline constexpr SnapshotFileNames kVideoSnapshotNames{"CallwindowVideo", "Video", "video"};
QString Snapshot_WriteFile(const QString &picturesFolder, const QString &requestedPath, const QByteArray &jpeg,
                           const SnapshotFileNames &names = kVideoSnapshotNames);
