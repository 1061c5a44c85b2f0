// Blobs: binary data that crosses the page channel as base64 text cut into parts of at
// most 4000 characters, one part per "blob" element, fetched one at a time.
//
// Both directions share LuclSM's blobTable, keyed by the blob id. A blob from the page is
// reassembled there until its last part arrives; a blob to the page waits there until its
// last part was requested. The id field tells them apart: only blobs to the page fill it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kBlobPartChars = 4000;
// A page blob reserves part count x 4000 characters up front: bound it (16 MB of text,
// about 12 MB of data: far above any picture the page sends).
constexpr int kBlobMaxParts = 4096;
// Page blobs in flight at once, and the characters they reserve together: a page cannot
// make the client reserve memory without bound by opening blobs it never finishes.
constexpr int kBlobPageMaxOpen = 16;
constexpr size_t kBlobPageMaxReserved = 64u * 1024 * 1024;
// Blobs to the page waiting for the page to ask for their later parts.
constexpr int kBlobToPageMaxWaiting = 16;
constexpr int kBlobIdSize = 48;      // ids of at most 47 characters
constexpr int kBlobClientIdLength = 16;
constexpr int kAvatarMaxBytes = 32000;

// One pending blob, owned by blobTable under its id.
struct msg_PictureSave_t {
  int subtype;
  int uniqId;     // the connection that receives its parts
  int remaining;  // to the page: characters not yet sent; from the page: 0
  int partCount;
  char id[kBlobIdSize];  // to the page only
  char *data;            // malloc'ed base64 text, owned by the record
};

// Payload of MSG_OXGUI_SAVEDATATOJS: a blob to the page. The data block passes to LuclSM
// with the message; the sender keeps no reference to it.
struct msg_SaveDataToJS_t {
  int kind;    // blob subtype
  int uniqId;  // connection for the later parts
  int length;  // characters of base64 text
  int unused;
  char id[kBlobIdSize];  // NUL-terminated
  char *data;
};

static_assert(sizeof(msg_PictureSave_t) == 72);
static_assert(sizeof(msg_SaveDataToJS_t) == 72);
static_assert(offsetof(msg_SaveDataToJS_t, id) == 16 && offsetof(msg_SaveDataToJS_t, data) == 64);

// Parts of a text of `length` characters; an empty text has one empty part.
constexpr int Blob_PartCount(int length) { return length <= 0 ? 1 : (length - 1) / kBlobPartChars + 1; }
