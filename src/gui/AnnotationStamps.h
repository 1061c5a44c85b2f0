// The stamp table: small SVG drawings, addressed by index, that annotation stamps and peers'
// pointers are drawn from. Two entries are built in; the page refills entries 1 onward with
// a stamp resource blob.
//
// Stamp resource blob, records one after the other filling entries 1, 2, 3 ...:
//   0  u8     frame count f (1-16; 0 leaves the entry empty)
//   1  u8     anchor x, percent of the drawing's width
//   2  u8     anchor y, percent of its height
//   3  u16le  width, 5 u16le height (drawing units: the stamp's natural size)
//   7  u8     step, units of 100 ms (time each frame of an animated stamp stays)
//   8  f NUL-terminated SVG bodies (what goes inside the <svg> element)
//
// The loader runs on the engine thread, the items read the table on the GUI thread: a load
// builds a new table and hands it over whole, so a reader keeps the table it took for as
// long as it holds it and never sees one half written.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr int kStampCount = 64;
constexpr int kStampMaxFrames = 16;

struct StampEntry {
  int frames = 0;  // 0: empty entry
  int anchorX = 0, anchorY = 0;  // percent
  int width = 0, height = 0;
  int stepMs = 0;
  std::array<std::string, kStampMaxFrames> text;  // whole SVG documents; may hold COLOR, STROKE
};
using StampTable = std::array<StampEntry, kStampCount>;

// Resets the table to the built-in entries (0: the pointer's own shape, 1: an ellipse).
void Annotation_InitSrc();
// Fills entries 1 onward from a stamp resource blob (engine thread). A record of more than
// 16 frames or one cut short ends the load: the records before it are kept, nothing of it
// or after it is read. Returns the index of the last entry filled (0: none).
int Annotation_LoadResources(const unsigned char *bytes, int length);
// The table in force; stays valid while held, whatever loads happen meanwhile.
std::shared_ptr<const StampTable> Annotation_Stamps();

// The text colour used on a colour: light on dark (0xF0F0F0 below a luma of 128), else dark.
uint32_t Annotation_Contrast(uint32_t colour);
// A frame text coloured for drawing: COLOR -> the colour as six lower-case hex digits, then
// STROKE -> its contrast.
std::string Annotation_Colourise(const std::string &text, uint32_t colour);

// The page's stored annotation scene (a scene snapshot, see AnnotationLayer.h): kept here
// from the engine thread, read by the call window's main picture when it is made.
void Annotation_StoreScene(const unsigned char *bytes, int length);
std::shared_ptr<const std::vector<unsigned char>> Annotation_StoredScene();
