/*
 * Checks the text form of annotation records in both directions, through annotation_encode and
 * annotation_decode. Cases are written as Fields, ToRecord turns them into the C struct, Encode
 * and Decode supply suitable buffers, and ExpectRecord compares the outcome. The golden table runs
 * both ways, the decode table holds peers' texts including malformed ones, and the remaining tests
 * cover refusals, buffer limits and who owns the text. A successful decode may leave an allocated
 * text in the record, so the tests release it with annotation_free_text.
 */
#include "gui/AnnotationText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Record fields as the tests spell them; text as a std::string ("" with a null pointer).
struct Fields {
  uint8_t source = 0;
  uint16_t itemId = 0;
  // Each of the low eight bits stands for one item letter in the text: 0x01 N, 0x02 D, 0x04 T,
  // 0x08 P, 0x10 S, 0x20 R, 0x40 C, 0x80 L. For example 0x49 is N, P and C, as in
  // "@30N0P512_300C72FF00".
  uint32_t flags = 0;
  uint8_t stampIndex = 0;
  int16_t x = 0, y = 0, boxX = 0, boxY = 0;
  const char *text = nullptr;
  uint16_t scale = 0, rotation = 0;
  uint32_t colour = 0;
};

annotations_t ToRecord(const Fields &f) {
  annotations_t r{};
  r.source = f.source;
  r.itemId = f.itemId;
  r.flags = f.flags;
  r.stampIndex = f.stampIndex;
  r.x = f.x;
  r.y = f.y;
  r.boxX = f.boxX;
  r.boxY = f.boxY;
  // The record only borrows the case's string, and the cast is there because the struct's field is
  // not const. Such a record must not go to annotation_free_text.
  r.text = const_cast<char *>(f.text);
  r.scale = f.scale;
  r.rotation = f.rotation;
  r.colour = f.colour;
  return r;
}

void ExpectRecord(const annotations_t &got, const Fields &want) {
  EXPECT_EQ(got.source, want.source);
  EXPECT_EQ(got.itemId, want.itemId);
  EXPECT_EQ(got.flags, want.flags);
  EXPECT_EQ(got.stampIndex, want.stampIndex);
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.y, want.y);
  EXPECT_EQ(got.boxX, want.boxX);
  EXPECT_EQ(got.boxY, want.boxY);
  // Null and empty are different results: null means the text had no T item, "" that it had one
  // with nothing in it.
  if (want.text) {
    ASSERT_NE(got.text, nullptr);
    EXPECT_STREQ(got.text, want.text);
  } else {
    EXPECT_EQ(got.text, nullptr);
  }
  EXPECT_EQ(got.scale, want.scale);
  EXPECT_EQ(got.rotation, want.rotation);
  EXPECT_EQ(got.colour, want.colour);
}

std::string Encode(const annotations_t &rec, size_t size = ANNOTATION_TEXT_BUFFER) {
  // Filled with 'x' so that the terminator strlen finds was written by the encoder and is not a
  // zero the vector came with.
  std::vector<char> out(size, 'x');
  int n = annotation_encode(&rec, out.data(), out.size());
  if (n == 0) return {};
  EXPECT_EQ(std::strlen(out.data()), static_cast<size_t>(n));
  return std::string(out.data(), static_cast<size_t>(n));
}

int Decode(const std::string &text, annotations_t *rec) {
  // The decoder writes into its input, so it gets a private, writable copy with a terminator.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  return annotation_decode(buf.data(), rec);
}

// Golden texts that the client sends; each decodes back to the same record.
struct GoldenCase {
  const char *name;
  Fields fields;
  const char *text;
};

// After the "@" comes one character for the source, a hex digit or L for 255, then the item number
// in decimal or * for 0xFFFF. So "@F511N63S250R359" is source 15, item 511, and
// "@35L100_200C72FF00" is source 3, item 5, where L is now the line point because it stands after
// the number.
const GoldenCase kGolden[] = {
    {"pointer moved", {.source = 3, .flags = 0x08, .x = 512, .y = 300}, "@30P512_300"},
    {"pointer shown",
     {.source = 3, .flags = 0x49, .stampIndex = 0, .x = 512, .y = 300, .colour = 0x72FF00},
     "@30N0P512_300C72FF00"},
    {"pointer hidden", {.source = 3, .flags = 0x02}, "@30D"},
    {"everything cleared", {.source = 3, .itemId = 0xFFFF, .flags = 0x02}, "@3*D"},
    {"first line point",
     {.source = 3, .itemId = 5, .flags = 0xC0, .x = 100, .y = 200, .colour = 0x72FF00},
     "@35L100_200C72FF00"},
    {"item deleted", {.source = 3, .itemId = 5, .flags = 0x02}, "@35D"},
    {"text changed",
     {.source = 3, .itemId = 7, .flags = 0x5C, .x = 100, .y = 100, .boxX = 300, .boxY = 120,
      .text = "Hello", .scale = 2, .colour = 0x72FF00},
     "@37P100_100S2C72FF00T300_120_Hello|"},
    {"own, all items deleted", {.source = 255, .itemId = 0xFFFF, .flags = 0x02}, "@L*D"},
    {"peer 15, stamp rotated and scaled",
     {.source = 15, .itemId = 511, .flags = 0x31, .stampIndex = 63, .scale = 250, .rotation = 359},
     "@F511N63S250R359"},
    {"negative coordinates",
     {.source = 10, .itemId = 2, .flags = 0x0C, .x = -5, .y = -32768, .boxX = -1, .boxY = 32767,
      .text = ""},
     "@A2P-5_-32768T-1_32767_|"},
    {"position and line point share x and y",
     {.source = 1, .itemId = 9, .flags = 0x88, .x = 7, .y = 8}, "@19P7_8L7_8"},
    {"colour above 24 bits keeps every digit",
     {.source = 0, .itemId = 1, .flags = 0x40, .colour = 0x1ABCDEF0}, "@01C1ABCDEF0"},
    {"UTF-8 text", {.source = 2, .itemId = 3, .flags = 0x04, .text = "Gr\xC3\xBC\xC3\x9F" "e"},
     "@23T0_0_Gr\xC3\xBC\xC3\x9F" "e|"},
};

TEST(AnnotationText, GoldenTextsEncodeAndDecode) {
  for (const GoldenCase &c : kGolden) {
    SCOPED_TRACE(c.name);
    annotations_t rec = ToRecord(c.fields);
    EXPECT_EQ(Encode(rec), c.text);

    // Left uninitialised on purpose: the decoder has to set the fields whose items are absent from
    // the text as well.
    annotations_t back;
    ASSERT_EQ(Decode(c.text, &back), 0);
    ExpectRecord(back, c.fields);
    annotation_free_text(&back);
  }
}

// Texts from peers: any item order, the reader's leniencies, and what must be refused.
struct DecodeCase {
  const char *name;
  const char *text;
  int result;
  Fields fields;  // checked only when result is 0
};

// Oversized numbers keep their low bits: item 70000 becomes 4464, stamp 300 becomes 44, x 40000
// becomes -25536 and y -40000 becomes 25536. D takes no number, so in "@3D5" the 5 stands where an
// item letter is due and the text is refused. Lower case is accepted for the source but not for
// item letters.
const DecodeCase kDecode[] = {
    {"items in any order", "@2C00FF00P-5_1005", 0,
     {.source = 2, .flags = 0x48, .x = -5, .y = 1005, .colour = 0x00FF00}},
    {"lower-case source, text with a blank", "@a12T200_100_two words|", 0,
     {.source = 10, .itemId = 12, .flags = 0x04, .boxX = 200, .boxY = 100, .text = "two words"}},
    {"unknown source character reads as own", "@G5N2", 0,
     {.source = 255, .itemId = 5, .flags = 0x01, .stampIndex = 2}},
    {"only source and item", "@7", 0, {.source = 7}},
    {"last occurrence wins, P and L share x and y", "@11P1_2L3_4S5S6", 0,
     {.source = 1, .itemId = 1, .flags = 0x98, .x = 3, .y = 4, .scale = 6}},
    {"later text replaces the earlier one", "@11T1_1_a|T2_2_b|", 0,
     {.source = 1, .itemId = 1, .flags = 0x04, .boxX = 2, .boxY = 2, .text = "b"}},
    {"numbers cut to their fields", "@1070000N300P40000_-40000", 0,
     {.source = 1, .itemId = static_cast<uint16_t>(70000), .flags = 0x09,
      .stampIndex = static_cast<uint8_t>(300), .x = static_cast<int16_t>(40000),
      .y = static_cast<int16_t>(-40000)}},
    {"numbers without digits are 0", "@1NDP_S", 0, {.source = 1, .flags = 0x1B}},
    {"blanks and signs before numbers", "@1 4P +3_ -2", 0,
     {.source = 1, .itemId = 4, .flags = 0x08, .x = 3, .y = -2}},
    {"position cut short after x", "@1P5", 0, {.source = 1, .flags = 0x08, .x = 5}},
    {"position cut short after the separator", "@1P5_", 0, {.source = 1, .flags = 0x08, .x = 5}},

    {"unknown item letter", "@312X", -1, {}},
    {"text without its closing bar", "@312T10_10_abc", -1, {}},
    {"text cut short before its box", "@312T", -1, {}},
    {"good text item, then a bad letter", "@31T1_1_abc|Z", -1, {}},
    {"no @", "312N1", -1, {}},
    {"@ alone", "@", -1, {}},
    {"empty text", "", -1, {}},
    {"blank in an item's place", "@3 D", -1, {}},
    {"lower-case item letter", "@3p1_1", -1, {}},
    {"digit in an item's place", "@3D5", -1, {}},
};

TEST(AnnotationText, DecodeTable) {
  for (const DecodeCase &c : kDecode) {
    SCOPED_TRACE(c.name);
    annotations_t rec;
    // With garbage in the record beforehand, a field the decoder forgot to clear shows up as 0xA5
    // bytes in the comparison.
    std::memset(&rec, 0xA5, sizeof rec);
    ASSERT_EQ(Decode(c.text, &rec), c.result);
    // On -1 nothing is left for the caller to free: the ASan run reports a leaked copy.
    if (c.result == 0) {
      ExpectRecord(rec, c.fields);
      annotation_free_text(&rec);
    }
  }
}

TEST(AnnotationText, DecodeEndsTheTextItemInPlace) {
  char text[] = "@11T1_2_abc|D";
  annotations_t rec;
  ASSERT_EQ(annotation_decode(text, &rec), 0);
  // Index 8 is the "a" and index 11 the closing bar, which becomes the terminator. Decoding still
  // goes on behind it: the D at index 12 is read, which gives flags 0x04 + 0x02 = 0x06.
  EXPECT_EQ(text[11], '\0');
  EXPECT_NE(rec.text, text + 8);  // a copy, not a pointer into the input
  EXPECT_STREQ(rec.text, "abc");
  EXPECT_EQ(rec.flags, 0x06u);
  annotation_free_text(&rec);
  EXPECT_EQ(rec.text, nullptr);
}

TEST(AnnotationText, EncodeRefusals) {
  struct Case {
    const char *name;
    Fields fields;
    size_t size;
  };
  static const std::string kLong(3000, 'w');
  // A source has to fit one character, so values from 16 to 254 have no text form. The cases hold
  // bare pointers into kLong, which therefore must outlive the loop.
  const Case cases[] = {
      {"source without a text form", {.source = 16, .flags = 0x02}, ANNOTATION_TEXT_BUFFER},
      {"source 254", {.source = 254, .flags = 0x02}, ANNOTATION_TEXT_BUFFER},
      {"text too long for the senders' buffer",
       {.source = 1, .itemId = 1, .flags = 0x04, .text = kLong.c_str()}, ANNOTATION_TEXT_BUFFER},
      {"buffer one byte short", {.source = 3, .flags = 0x02}, 4},  // "@30D" needs 5
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    annotations_t rec = ToRecord(c.fields);
    std::vector<char> out(c.size, 'x');
    EXPECT_EQ(annotation_encode(&rec, out.data(), out.size()), 0);
    // A refusal also empties the buffer, so no half-written text is left in it.
    EXPECT_EQ(out[0], '\0');
  }
}

TEST(AnnotationText, EncodeFillsTheBufferExactly) {
  annotations_t rec = ToRecord({.source = 3, .flags = 0x02});
  // The counterpart of the four-byte refusal above: four characters and the terminator fit in five
  // bytes.
  EXPECT_EQ(Encode(rec, 5), "@30D");
}

TEST(AnnotationText, TextIsSentUpToItsFirstBar) {
  // A "|" would end the text early on the peer's side and make the rest unreadable.
  annotations_t rec = ToRecord({.source = 1, .itemId = 2, .flags = 0x04, .text = "a|b"});
  const std::string text = Encode(rec);
  EXPECT_EQ(text, "@12T0_0_a|");
  annotations_t back;
  ASSERT_EQ(Decode(text, &back), 0);
  EXPECT_STREQ(back.text, "a");
  annotation_free_text(&back);
}

TEST(AnnotationText, NullTextOfATextItemIsEmpty) {
  annotations_t rec = ToRecord({.source = 1, .itemId = 2, .flags = 0x04});
  // Null and empty text look the same once encoded, and such a text decodes to "", so null does
  // not survive a round trip.
  EXPECT_EQ(Encode(rec), "@12T0_0_|");
}

TEST(AnnotationText, RoundTripOverFieldExtremes) {
  const uint8_t sources[] = {0, 9, 10, 15, 255};
  // 0xFFFE is the largest item still written as a number; 0xFFFF takes the * form. The sources
  // likewise sit on both sides of the step from digits to letters.
  const uint16_t items[] = {0, 1, 511, 0xFFFE, 0xFFFF};
  const int16_t coords[] = {-32768, -1, 0, 1000, 32767};
  for (uint8_t s : sources)
    for (uint16_t id : items)
      for (int16_t v : coords) {
        SCOPED_TRACE(testing::Message() << "source " << int(s) << " item " << id << " v " << v);
        // All eight items are present at once. P and L can be, because both carry the same x and
        // y. The y value is -v - 1 and not -v because -(-32768) would be 32768, which does not fit
        // int16_t; this way -32768 gives 32767.
        Fields f{.source = s, .itemId = id, .flags = 0xFF, .stampIndex = 255, .x = v,
                 .y = static_cast<int16_t>(-v - 1), .boxX = v, .boxY = v, .text = "t",
                 .scale = 65535, .rotation = 0, .colour = 0xFFFFFFFF};
        annotations_t rec = ToRecord(f);
        const std::string text = Encode(rec);
        ASSERT_FALSE(text.empty());
        annotations_t back;
        ASSERT_EQ(Decode(text, &back), 0) << text;
        ExpectRecord(back, f);
        annotation_free_text(&back);
      }
}

}  // namespace
