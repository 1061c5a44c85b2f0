/*
 * Converts annotation records to their one-line text form and back. Encoding appends the pieces
 * through a writer that remembers its first failure, so the result is checked once at the end.
 * Decoding moves a single cursor through the text: a letter selects the field, the number readers
 * advance the cursor past the digits, and the loop ends at the terminator. The record owns its
 * text as a malloc-style copy, so each failure path after an item T releases it through
 * annotation_free_text.
 */
#include "gui/AnnotationText.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Appends to a fixed buffer; once something does not fit, the writer stays failed.
struct TextWriter {
  char *out;
  size_t size;
  size_t len;
  bool ok;

  void append(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!ok) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(out + len, size - len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it needed, without the terminator. With 4 bytes left, "abc"
    // fits, but a result of 4 already means a truncated text.
    if (n < 0 || static_cast<size_t>(n) >= size - len) {
      ok = false;
      return;
    }
    len += static_cast<size_t>(n);
  }
};

char SourceChar(uint8_t source) {
  if (source == ANNOTATION_SOURCE_OWN) return 'L';
  if (source <= 9) return static_cast<char>('0' + source);
  if (source <= 15) return static_cast<char>('A' + source - 10);
  // NUL marks a source without a text form; annotation_encode then returns 0.
  return '\0';
}

uint8_t SourceValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return ANNOTATION_SOURCE_OWN;  // "L" and anything else
}

// Numbers read as strtol/strtoul read them (blanks and a sign accepted, no digits = 0),
// cut to the field's width.
long ReadSigned(char **p) { return std::strtol(*p, p, 10); }
// With no digits the cursor stays put, so in "ND" the N reads as 0 and D is still seen as the next
// item.
unsigned long ReadUnsigned(char **p, int base = 10) { return std::strtoul(*p, p, base); }

// Skips the separator between two numbers, but never the terminator.
void SkipOne(char **p) {
  if (**p != '\0') ++*p;
}

// For "512_300" the first read stops at "_", SkipOne steps over it and the second read yields 300.
void ReadPair(char **p, int16_t *a, int16_t *b) {
  *a = static_cast<int16_t>(ReadSigned(p));
  SkipOne(p);
  *b = static_cast<int16_t>(ReadSigned(p));
}

}  // namespace

int annotation_encode(const annotations_t *rec, char *out, size_t outSize) {
  if (!rec || !out || outSize == 0) return 0;
  char source = SourceChar(rec->source);
  if (source == '\0') {
    out[0] = '\0';
    return 0;
  }
  TextWriter w{out, outSize, 0, true};
  w.append("@%c", source);
  if (rec->itemId == ANNOTATION_ITEM_ALL)
    w.append("*");
  else
    w.append("%u", static_cast<unsigned>(rec->itemId));

  const uint32_t f = rec->flags;
  if (f & ANNOTATION_NEWSTAMP) w.append("N%u", static_cast<unsigned>(rec->stampIndex));
  if (f & ANNOTATION_DELETE) w.append("D");
  if (f & ANNOTATION_POSITION) w.append("P%d_%d", rec->x, rec->y);
  if (f & ANNOTATION_LINEPOINT) w.append("L%d_%d", rec->x, rec->y);
  if (f & ANNOTATION_SCALE) w.append("S%u", static_cast<unsigned>(rec->scale));
  if (f & ANNOTATION_ROTATION) w.append("R%u", static_cast<unsigned>(rec->rotation));
  // A colour is read back in base 16, so a hex letter right behind it would be taken as a digit.
  // In this order only T can follow, and T is not a hex digit.
  if (f & ANNOTATION_COLOUR) w.append("C%06X", static_cast<unsigned>(rec->colour));
  if (f & ANNOTATION_TEXT) {
    const char *text = rec->text ? rec->text : "";
    // The precision given to %.*s ends the text before its first bar: "a|b" is written as "a|".
    int textLen = static_cast<int>(std::strcspn(text, "|"));
    w.append("T%d_%d_%.*s|", rec->boxX, rec->boxY, textLen, text);
  }
  if (!w.ok) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<int>(w.len);
}

int annotation_decode(char *text, annotations_t *rec) {
  if (!text || !rec || text[0] != '@' || text[1] == '\0') return -1;
  // Overwrites the text pointer without freeing it, so a record that still owns a text must be
  // released before it is reused.
  std::memset(rec, 0, sizeof *rec);
  rec->source = SourceValue(text[1]);
  char *p = text + 2;
  if (*p == '*') {
    rec->itemId = ANNOTATION_ITEM_ALL;
    ++p;
  } else {
    rec->itemId = static_cast<uint16_t>(ReadUnsigned(&p));
  }

  for (;;) {
    char letter = *p;
    if (letter == '\0') return 0;
    ++p;
    switch (letter) {
      case 'N':
        rec->flags |= ANNOTATION_NEWSTAMP;
        rec->stampIndex = static_cast<uint8_t>(ReadUnsigned(&p));
        break;
      case 'D':
        rec->flags |= ANNOTATION_DELETE;
        break;
      case 'P':
        rec->flags |= ANNOTATION_POSITION;
        ReadPair(&p, &rec->x, &rec->y);
        break;
      case 'L':
        rec->flags |= ANNOTATION_LINEPOINT;
        // Shares x and y with item P: when both occur, the later one in the text stays.
        ReadPair(&p, &rec->x, &rec->y);
        break;
      case 'S':
        rec->flags |= ANNOTATION_SCALE;
        rec->scale = static_cast<uint16_t>(ReadUnsigned(&p));
        break;
      case 'R':
        rec->flags |= ANNOTATION_ROTATION;
        rec->rotation = static_cast<uint16_t>(ReadUnsigned(&p));
        break;
      case 'C':
        rec->flags |= ANNOTATION_COLOUR;
        rec->colour = static_cast<uint32_t>(ReadUnsigned(&p, 16));
        break;
      case 'T': {
        ReadPair(&p, &rec->boxX, &rec->boxY);
        SkipOne(&p);
        // For "T500_250_Hi|" the cursor now stands on "H". The bar becomes the terminator for
        // strdup, and reading goes on behind it.
        char *bar = std::strchr(p, '|');
        if (!bar) {
          annotation_free_text(rec);
          return -1;
        }
        *bar = '\0';
        char *copy = strdup(p);
        if (!copy) {
          annotation_free_text(rec);
          return -1;
        }
        std::free(rec->text);  // an earlier T: the last one wins
        rec->text = copy;
        rec->flags |= ANNOTATION_TEXT;
        p = bar + 1;
        break;
      }
      default:
        // An unknown letter rejects the whole text, including the items already read.
        annotation_free_text(rec);
        return -1;
    }
  }
}

void annotation_free_text(annotations_t *rec) {
  if (!rec) return;
  std::free(rec->text);
  // Clearing the pointer makes a second call harmless, as free accepts null.
  rec->text = nullptr;
}
