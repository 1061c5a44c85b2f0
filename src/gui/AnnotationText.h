// Annotations and pointer events, and their text form on the call's data channel.
//
// AnnotationText, one record per text, sent without the terminating NUL:
//
//   "@" <source> <itemId> <items...>
//     source   one character: "0"-"9", "A"-"F" for 0-15 (a peer's participant index),
//              "L" for 255 (the local user)
//     itemId   decimal, or "*" for 0xFFFF (all items)
//     items    one per set flag, written in this order (read in any order):
//              N<stampIndex>  D  P<x>_<y>  L<x>_<y>  S<scale>  R<rotation>
//              C<colour, %06X>  T<boxX>_<boxY>_<text>|
//
//   e.g. "@30N0P512_300C72FF00"  pointer of participant 3 shown at (512, 300)
//        "@L*D"                  the local user cleared everything
//
// Both functions are stateless and run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Flag bits of annotations_t::flags and the item letter of each.
constexpr uint32_t ANNOTATION_NEWSTAMP = 0x01;  // N: stampIndex
constexpr uint32_t ANNOTATION_DELETE = 0x02;    // D
constexpr uint32_t ANNOTATION_TEXT = 0x04;      // T: boxX, boxY, text
constexpr uint32_t ANNOTATION_POSITION = 0x08;  // P: x, y
constexpr uint32_t ANNOTATION_SCALE = 0x10;     // S: scale
constexpr uint32_t ANNOTATION_ROTATION = 0x20;  // R: rotation
constexpr uint32_t ANNOTATION_COLOUR = 0x40;    // C: colour
constexpr uint32_t ANNOTATION_LINEPOINT = 0x80; // L: x, y

constexpr uint8_t ANNOTATION_SOURCE_OWN = 255;
constexpr uint16_t ANNOTATION_ITEM_POINTER = 0;
constexpr uint16_t ANNOTATION_ITEM_ALL = 0xFFFF;

// The senders' buffer: a whole text form, terminator included, fits in it.
constexpr size_t ANNOTATION_TEXT_BUFFER = 2056;

// One annotation or pointer event. Fields whose flag is clear are 0.
struct annotations_t {
  uint8_t source;      // 0-15 a peer's participant index, 255 the local user
  uint16_t itemId;     // 0 the source's pointer, 1-511 items, 0xFFFF all items
  uint32_t flags;      // ANNOTATION_* bits
  uint8_t stampIndex;  // stamp table index; for a pointer 0 = built-in shape
  int16_t x;           // thousandths of the picture width (P and L share x, y)
  int16_t y;           // thousandths of the picture height
  int16_t boxX;        // centre of a text item's box, thousandths
  int16_t boxY;
  char *text;          // UTF-8, heap copy owned by the record (free()), or null
  uint16_t scale;      // percent; text size for a text item
  uint16_t rotation;   // degrees, clockwise
  uint32_t colour;     // 0xRRGGBB
};

// Writes the text form of `rec` into `out` (NUL-terminated) and returns its length without
// the terminator. Returns 0 and writes nothing usable when the record has no text form
// (source other than 0-15 or 255) or when the whole text does not fit in `outSize` bytes;
// callers do not send a 0-length result. A "|" ends the text of item T on the wire, so the
// text is written only up to its first "|".
int annotation_encode(const annotations_t *rec, char *out, size_t outSize);

// Reads an annotation text. 0: the whole text was read and `rec` holds it (its `text`, when
// item T was present, is a new heap copy the caller frees). -1: not an annotation text;
// `rec` holds nothing to free. `text` must be NUL-terminated and writable: the text of item
// T is ended in place.
int annotation_decode(char *text, annotations_t *rec);

// Frees the record's text and clears the pointer.
void annotation_free_text(annotations_t *rec);
