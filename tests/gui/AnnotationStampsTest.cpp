/*
 * Builds stamp resource blobs byte by byte, loads them with Annotation_LoadResources and checks
 * the table that Annotation_Stamps hands out; one test covers the contrast and colouring helpers
 * applied to a stamp's SVG text. The table is shared by the whole process, so the fixture resets
 * it before and after every test. Width is the main marker in these tests: it tells which blob an
 * entry came from. The last test loads on a second thread while the main one reads.
 */
#include "gui/AnnotationStamps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// One stamp resource record.
Bytes Record(int frames, int ax, int ay, int w, int h, int step, const std::vector<std::string> &bodies) {
  // The header is eight bytes, with width and height as 16-bit values, low byte first: a width of
  // 300 (0x012C) is written as 0x2C, 0x01. The frame count is taken as given and not compared with
  // bodies.size(), so the caller keeps the two in step.
  Bytes b = {static_cast<unsigned char>(frames), static_cast<unsigned char>(ax), static_cast<unsigned char>(ay),
             static_cast<unsigned char>(w & 0xFF), static_cast<unsigned char>(w >> 8),
             static_cast<unsigned char>(h & 0xFF), static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(step)};
  for (const std::string &body : bodies) {
    b.insert(b.end(), body.begin(), body.end());
    b.push_back(0);
  }
  return b;
}

Bytes Join(const std::vector<Bytes> &parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string Wrapped(int w, int h, const std::string &body) {
  // The comparison is exact, so the quotes, the encoding name and the order of width and height
  // must match what the loader puts around a body.
  return "<?xml version='1.0' encoding='iso-8859-1'?><svg width='" + std::to_string(w) + "' height='" +
         std::to_string(h) + "'>" + body + "</svg>";
}

class StampTable : public ::testing::Test {
 protected:
  void SetUp() override { Annotation_InitSrc(); }
  void TearDown() override { Annotation_InitSrc(); }
};

TEST_F(StampTable, BuiltInEntries) {
  const auto t = Annotation_Stamps();
  EXPECT_EQ((*t)[0].frames, 1);
  EXPECT_EQ((*t)[0].width, 30);
  EXPECT_TRUE((*t)[0].text[0].empty());  // the pointer draws its own shape
  EXPECT_EQ((*t)[1].frames, 1);
  EXPECT_EQ((*t)[1].width, 200);
  EXPECT_EQ((*t)[1].height, 100);
  EXPECT_NE((*t)[1].text[0].find("stroke:#COLOR"), std::string::npos);
  EXPECT_EQ((*t)[2].frames, 0);
  EXPECT_EQ((*t)[63].frames, 0);
}

TEST_F(StampTable, AnimatedRecordFillsEntryOne) {
  const Bytes blob = Record(2, 10, 90, 300, 40, 5, {"<circle r='1'/>", "<circle r='2'/>"});
  // The first record lands in entry 1, because entry 0 keeps the built-in pointer; the answer is
  // the index of the last entry filled.
  EXPECT_EQ(Annotation_LoadResources(blob.data(), int(blob.size())), 1);
  const StampEntry &e = (*Annotation_Stamps())[1];
  EXPECT_EQ(e.frames, 2);
  // The step byte counts tenths of a second: 5 becomes 500 ms.
  EXPECT_EQ(e.stepMs, 500);
  EXPECT_EQ(e.anchorX, 10);
  EXPECT_EQ(e.anchorY, 90);
  EXPECT_EQ(e.width, 300);
  EXPECT_EQ(e.height, 40);
  EXPECT_EQ(e.text[0], Wrapped(300, 40, "<circle r='1'/>"));
  EXPECT_EQ(e.text[1], Wrapped(300, 40, "<circle r='2'/>"));
}

// Which entries a blob fills and where the loader stops.
TEST_F(StampTable, LoadStopsAtTheBlobsEndAtEntry63AndAtBadRecords) {
  const Bytes good = Record(1, 50, 50, 20, 20, 0, {"<rect/>"});
  Bytes seventy;
  for (int i = 0; i < 70; ++i) seventy = Join({seventy, good});
  const Bytes manyFrames = Record(17, 50, 50, 20, 20, 0, std::vector<std::string>(17, "<g/>"));
  const Bytes sixteen = Record(16, 50, 50, 20, 20, 0, std::vector<std::string>(16, "<g/>"));
  Bytes noNul = Record(1, 50, 50, 20, 20, 0, {"<rect/>"});
  // Without its last zero byte the body runs up to the end of the blob.
  noNul.pop_back();
  struct Case {
    const char *name;
    Bytes blob;
    int loaded;       // the loader's answer: last entry filled
    int firstUntouched;  // first entry that keeps its earlier content
  };
  // The table has room for 63 loaded entries and a record for at most 16 frames. A refused record
  // ends the load, so the good record after the seventeen-frame one is not reached and the answer
  // stays 1. A record with no frames still uses up an entry: the good one behind it goes to entry
  // 2.
  const Case cases[] = {
      {"empty", {}, 0, 1},
      {"three records", Join({good, good, good}), 3, 4},
      {"seventy records", seventy, 63, 64},
      {"sixteen frames", sixteen, 1, 2},
      {"seventeen frames refused", Join({good, manyFrames, good}), 1, 2},
      {"header cut short", Join({good, Bytes{1, 50, 50, 20, 0, 20, 0}}), 1, 2},
      {"body without its end", Join({good, noNul}), 1, 2},
      {"frameless record", Join({Record(0, 1, 2, 3, 4, 0, {}), good}), 2, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Annotation_InitSrc();
    // An earlier blob's entries stay where the new one does not reach.
    const Bytes earlier = [&] {
      // Width 7 occurs in none of the case blobs, so below it marks an entry the second load left
      // alone.
      Bytes all;
      for (int i = 0; i < 63; ++i) all = Join({all, Record(1, 0, 0, 7, 7, 0, {"<old/>"})});
      return all;
    }();
    ASSERT_EQ(Annotation_LoadResources(earlier.data(), int(earlier.size())), 63);
    const auto before = Annotation_Stamps();
    EXPECT_EQ(Annotation_LoadResources(c.blob.empty() ? nullptr : c.blob.data(), int(c.blob.size())), c.loaded);
    const auto after = Annotation_Stamps();
    for (int i = 1; i < c.firstUntouched; ++i) EXPECT_NE((*after)[i].width, 7) << "entry " << i;
    for (int i = c.firstUntouched; i < kStampCount; ++i) EXPECT_EQ((*after)[i].width, 7) << "entry " << i;
    EXPECT_EQ((*after)[0].width, 30);  // entry 0 is never loaded
    // A table taken before the load is not changed under its reader.
    for (int i = 1; i < kStampCount; ++i) EXPECT_EQ((*before)[i].text[0], Wrapped(7, 7, "<old/>"));
  }
}

TEST_F(StampTable, ContrastAndColouring) {
  struct Case {
    uint32_t colour;
    uint32_t contrast;
  };
  // Grey flips between 0x7F and 0x80. Pure green counts as light but pure red and pure blue as
  // dark, so a plain average of the channels, 85 for all three, would not pass.
  const Case cases[] = {{0x000000, 0xF0F0F0}, {0xFFFFFF, 0x101010}, {0x808080, 0x101010}, {0x7F7F7F, 0xF0F0F0},
                        {0x0000FF, 0xF0F0F0}, {0x00FF00, 0x101010}, {0xFF0000, 0xF0F0F0}};
  for (const Case &c : cases) EXPECT_EQ(Annotation_Contrast(c.colour), c.contrast) << std::hex << c.colour;

  EXPECT_EQ(Annotation_Colourise("<circle fill='#COLOR' stroke='#STROKE'/>", 0x0000FF),
            "<circle fill='#0000ff' stroke='#F0F0F0'/>");
  const std::string ellipse = Annotation_Colourise((*Annotation_Stamps())[1].text[0], 0xFFFF00);
  EXPECT_NE(ellipse.find("stroke:#ffff00"), std::string::npos);
  EXPECT_EQ(ellipse.find("COLOR"), std::string::npos);
}

// Loads on one thread (the engine's) while another (the GUI's) reads: a reader sees one
// whole table or the other, never a mix.
TEST_F(StampTable, ReadersSeeWholeTablesWhileLoadsRun) {
  const Bytes a = Join({Record(1, 1, 1, 11, 11, 0, {"<a/>"}), Record(1, 1, 1, 11, 11, 0, {"<a/>"})});
  const Bytes b = Join({Record(1, 2, 2, 22, 22, 0, {"<b/>"}), Record(1, 2, 2, 22, 22, 0, {"<b/>"})});
  // Loaded before the thread starts, so the reader does not meet the built-in table, whose entries
  // 1 and 2 differ and would count as mixed.
  Annotation_LoadResources(a.data(), int(a.size()));
  std::atomic<bool> stop{false};
  std::thread loader([&] {
    for (int i = 0; i < 2000; ++i) {
      const Bytes &blob = i % 2 ? a : b;
      Annotation_LoadResources(blob.data(), int(blob.size()));
    }
    stop = true;
  });
  int mixed = 0;
  while (!stop) {
    // Both entries are read from one table taken once per round; two calls could rightly return
    // two different tables.
    const auto t = Annotation_Stamps();
    mixed += (*t)[1].width != (*t)[2].width || (*t)[1].text[0].size() != (*t)[2].text[0].size();
  }
  loader.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
