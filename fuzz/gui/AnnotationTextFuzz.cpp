// Annotation texts arrive from peers on the data channel: the decoder must take any bytes,
// and whatever it accepts must survive encoding and decoding again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gui/AnnotationText.h"

namespace {

bool SameRecord(const annotations_t &a, const annotations_t &b) {
  if (a.source != b.source || a.itemId != b.itemId || a.flags != b.flags ||
      a.stampIndex != b.stampIndex || a.x != b.x || a.y != b.y || a.boxX != b.boxX ||
      a.boxY != b.boxY || a.scale != b.scale || a.rotation != b.rotation || a.colour != b.colour)
    return false;
  if (!a.text || !b.text) return a.text == b.text;
  return std::strcmp(a.text, b.text) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');  // the engine hands texts over NUL-terminated
  annotations_t rec;
  if (annotation_decode(text.data(), &rec) != 0) return 0;

  char out[ANNOTATION_TEXT_BUFFER];
  int n = annotation_encode(&rec, out, sizeof out);
  if (n > 0) {
    if (static_cast<size_t>(n) != std::strlen(out)) __builtin_trap();
    annotations_t back;
    if (annotation_decode(out, &back) != 0) __builtin_trap();
    if (!SameRecord(rec, back)) __builtin_trap();
    annotation_free_text(&back);
  } else if (!rec.text || std::strlen(rec.text) < 1000) {
    __builtin_trap();  // every decoded record of ordinary size has a text form
  }
  annotation_free_text(&rec);
  return 0;
}
