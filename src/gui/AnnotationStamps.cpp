/*
 * Keeps two shared objects, the stamp table and the stored scene, and hands them out as shared
 * pointers under one mutex. A load copies the table in force, parses the blob into that copy
 * without holding the lock, and publishes it only if at least one record was whole. Each frame
 * text becomes a complete SVG document at load time but keeps its COLOR and STROKE words, which
 * Annotation_Colourise replaces at drawing time.
 */
#include "gui/AnnotationStamps.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/LogStore.h"

namespace {

constexpr const char *kEllipse =
    "<?xml version='1.0' encoding='iso-8859-1'?><svg><ellipse style='fill:transparent;stroke:#COLOR;stroke-width:8' "
    "cx='100' cy='50' rx='90' ry='45' width='200' height='100'/></svg>";

std::mutex g_lock;  // guards the pointer only; tables are never changed once handed over
std::shared_ptr<const StampTable> g_table;

std::shared_ptr<StampTable> BuiltIn() {
  auto table = std::make_shared<StampTable>();
  // Entry 0 counts as one frame although its text stays empty, so a reader must not take a nonzero
  // frame count as proof of SVG text.
  StampEntry &pointer = (*table)[0];
  pointer.frames = 1;
  pointer.anchorX = pointer.anchorY = 50;
  pointer.width = pointer.height = 30;
  StampEntry &ellipse = (*table)[1];
  ellipse.frames = 1;
  ellipse.anchorX = ellipse.anchorY = 50;
  ellipse.width = 200;
  ellipse.height = 100;
  ellipse.text[0] = kEllipse;
  return table;
}

// Guarded by g_lock like g_table and replaced whole. Null until the first Annotation_StoreScene.
std::shared_ptr<const std::vector<unsigned char>> g_scene;

void Publish(std::shared_ptr<const StampTable> table) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_table = std::move(table);
}

// The search resumes behind the inserted text, so a replacement that contained the searched word
// could not loop forever.
void ReplaceAll(std::string &text, const char *what, const std::string &with) {
  const size_t n = std::strlen(what);
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, n, with);
}

}  // namespace

void Annotation_InitSrc() { Publish(BuiltIn()); }

std::shared_ptr<const StampTable> Annotation_Stamps() {
  std::lock_guard<std::mutex> lock(g_lock);
  // Covers a reader that comes before Annotation_InitSrc: the built-in table is made on first use,
  // so the result is never null.
  if (g_table == nullptr) g_table = BuiltIn();
  return g_table;
}

int Annotation_LoadResources(const unsigned char *bytes, int length) {
  LogWrite("REPORT_OXGUI : Annotation_LoadResources : %d bytes\n", length);
  if (bytes == nullptr || length < 0) length = 0;
  // Entries past the blob's last record keep what they held.
  auto table = std::make_shared<StampTable>(*Annotation_Stamps());
  const size_t total = static_cast<size_t>(length);
  size_t at = 0;
  int last = 0;
  // Starting at 1 keeps the built-in pointer in entry 0 out of reach of a blob. Records beyond
  // entry 63 are ignored.
  for (int i = 1; i < kStampCount && at < total; ++i) {
    if (total - at < 8) {
      LogWrite("ERROR_OXGUI : Annotation_LoadResources : record %d cut short\n", i);
      break;
    }
    const unsigned char *h = bytes + at;
    const int frames = h[0];
    if (frames > kStampMaxFrames) {
      LogWrite("ERROR_OXGUI : Annotation_LoadResources : record %d has %d frames\n", i, frames);
      break;
    }
    StampEntry entry;
    entry.frames = frames;
    entry.anchorX = h[1];
    entry.anchorY = h[2];
    // Put together bytewise, so neither alignment nor the host's byte order matters: 0x2C 0x01
    // gives 44 + 256 = 300.
    entry.width = h[3] | (h[4] << 8);
    entry.height = h[5] | (h[6] << 8);
    entry.stepMs = h[7] * 100;
    size_t next = at + 8;
    bool whole = true;
    for (int k = 0; k < frames; ++k) {
      // The search is bounded by the blob's end. With no bytes left or no NUL found it yields
      // null, and the entry is dropped before it reaches the table.
      const void *end = std::memchr(bytes + next, '\0', total - next);
      if (end == nullptr) {
        whole = false;
        break;
      }
      const size_t n = static_cast<const unsigned char *>(end) - (bytes + next);
      char head[128];
      std::snprintf(head, sizeof head, "<?xml version='1.0' encoding='iso-8859-1'?><svg width='%d' height='%d'>",
                    entry.width, entry.height);
      entry.text[k] = head;
      entry.text[k].append(reinterpret_cast<const char *>(bytes + next), n);
      entry.text[k] += "</svg>";
      next += n + 1;
    }
    if (!whole) {
      LogWrite("ERROR_OXGUI : Annotation_LoadResources : record %d cut short\n", i);
      break;
    }
    (*table)[i] = std::move(entry);
    last = i;
    at = next;
  }
  if (last > 0) Publish(std::move(table));
  LogWrite("REPORT_OXGUI : Annotation_LoadResources : %d svg loaded\n", last);
  return last;
}

uint32_t Annotation_Contrast(uint32_t colour) {
  const uint32_t r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
  // The weights add up to 10000, so the limit is 128 * 10000. Pure red gives 2126 * 255 = 542130
  // and gets light text, pure green gives 1823760 and gets dark.
  return 2126 * r + 7152 * g + 722 * b < 1280000 ? 0xF0F0F0u : 0x101010u;
}

std::string Annotation_Colourise(const std::string &text, uint32_t colour) {
  std::string out = text;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%06x", colour & 0xFFFFFFu);
  ReplaceAll(out, "COLOR", hex);
  std::snprintf(hex, sizeof hex, "%06X", Annotation_Contrast(colour));
  ReplaceAll(out, "STROKE", hex);
  return out;
}

void Annotation_StoreScene(const unsigned char *bytes, int length) {
  auto copy = std::make_shared<std::vector<unsigned char>>();
  // Null or empty input stores an empty vector, which replaces the earlier scene.
  if (bytes != nullptr && length > 0) copy->assign(bytes, bytes + length);
  std::lock_guard<std::mutex> lock(g_lock);
  g_scene = std::move(copy);
}

std::shared_ptr<const std::vector<unsigned char>> Annotation_StoredScene() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_scene;
}
