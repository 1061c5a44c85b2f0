/*
 * Converts between byte streams and records in both framings, and between record bodies and their
 * fields. Outgoing, FieldWriter output goes through EncodeCommand, which puts the command word in
 * front and leaves the framing to EncodeRecord. Incoming, RecordReader collects bytes with Feed
 * and Next cuts records from them, whose bodies FieldReader takes apart. The record length is
 * big-endian, while command words and numeric fields are little-endian.
 */
#include "localservice/Wire.h"

#include <cstdio>
#include <stdexcept>

namespace localservice {

std::string PrintableText(const std::string &text) {
  std::string out;
  // Unsigned, so that 0xE9 prints as \xe9; a negative char would be widened and overflow the four
  // characters.
  for (unsigned char ch : text) {
    if (ch == '\\') {
      // Doubling keeps the output unambiguous: a typed "\x0a" becomes "\\x0a", a real newline
      // "\x0a".
      out += "\\\\";
    } else if (ch >= 0x20 && ch < 0x7F) {
      out += char(ch);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    }
  }
  return out;
}

std::vector<uint8_t> EncodeRecord(Framing framing, uint8_t kind, const std::vector<uint8_t> &body) {
  if (body.size() > 0xFFFE) throw std::length_error("record body too long for its length field");
  // The kind byte counts too: a 3-byte body is sent with length 00 04.
  const size_t length = body.size() + 1;
  std::vector<uint8_t> out;
  out.reserve(body.size() + 6);
  if (framing == Framing::Plain) out.insert(out.end(), kLead, kLead + 3);
  out.push_back(uint8_t(length >> 8));
  out.push_back(uint8_t(length));
  out.push_back(kind);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> EncodeCommand(Framing framing, uint16_t command, const std::vector<uint8_t> &fields) {
  std::vector<uint8_t> body;
  body.reserve(fields.size() + 2);
  body.push_back(uint8_t(command));
  body.push_back(uint8_t(command >> 8));
  body.insert(body.end(), fields.begin(), fields.end());
  return EncodeRecord(framing, 0x00, body);
}

// Chunks need not line up with records: one may hold part of a record or several, so call Next
// until it stops returning Record.
void RecordReader::Feed(const uint8_t *data, size_t size) {
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

RecordReader::Result RecordReader::Next(Record *out) {
  // NeedMore in failed_ stands for "no error yet"; once an error is stored, each later call
  // returns it again.
  if (failed_ != Result::NeedMore) return failed_;
  const size_t header = framing_ == Framing::Plain ? 6 : 3;
  const size_t avail = buffer_.size() - offset_;
  if (avail < header) return Result::NeedMore;
  const uint8_t *p = buffer_.data() + offset_;
  if (framing_ == Framing::Plain && (p[0] != kLead[0] || p[1] != kLead[1] || p[2] != kLead[2])) {
    return failed_ = Result::BadLead;
  }
  // Points at the two length bytes and the kind, whichever framing is in use.
  const uint8_t *h = p + header - 3;
  const size_t length = size_t(h[0]) << 8 | h[1];
  // Judged before waiting for the body, so an oversized length is refused as soon as the header is
  // there.
  if (length < 1 || length > kMaxRecordLength) return failed_ = Result::BadLength;
  // The kind is in both `header` and `length`, hence the -1: plain framing with length 5 gives 6 -
  // 1 + 5 = 10 bytes, 4 of them body.
  const size_t total = header - 1 + length;
  if (avail < total) return Result::NeedMore;
  out->kind = h[2];
  out->body.assign(p + header, p + total);
  out->wire.assign(p, p + total);
  offset_ += total;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 65536) {
    // Consumed bytes are dropped only past 64 KiB, which saves moving the rest after each record.
    // `p` is invalid from here on.
    buffer_.erase(buffer_.begin(), buffer_.begin() + long(offset_));
    offset_ = 0;
  }
  return Result::Record;
}

FieldWriter &FieldWriter::U8(uint8_t v) {
  out_.push_back(v);
  return *this;
}
FieldWriter &FieldWriter::U16(uint16_t v) {
  out_.push_back(uint8_t(v));
  out_.push_back(uint8_t(v >> 8));
  return *this;
}
FieldWriter &FieldWriter::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(uint8_t(v >> (8 * i)));
  return *this;
}
FieldWriter &FieldWriter::Bytes(const uint8_t *p, size_t n) {
  out_.insert(out_.end(), p, p + n);
  return *this;
}
// A NUL inside `s` is written as it is, and FieldReader::Text would stop there.
FieldWriter &FieldWriter::Text(const std::string &s) {
  out_.insert(out_.end(), s.begin(), s.end());
  out_.push_back(0);
  return *this;
}

bool FieldReader::Need(size_t n) {
  // off_ never passes n_, so the subtraction cannot wrap, as off_ + n could for a huge n. A
  // failure sticks: later reads fail too, even if they would fit.
  if (!ok_ || n_ - off_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}
uint8_t FieldReader::U8() { return Need(1) ? p_[off_++] : 0; }
uint16_t FieldReader::U16() {
  if (!Need(2)) return 0;
  uint16_t v = uint16_t(p_[off_] | p_[off_ + 1] << 8);
  off_ += 2;
  return v;
}
uint32_t FieldReader::U32() {
  if (!Need(4)) return 0;
  uint32_t v = 0;
  // Starts from the last byte: 78 56 34 12 reads as 0x12345678.
  for (int i = 3; i >= 0; --i) v = v << 8 | p_[off_ + size_t(i)];
  off_ += 4;
  return v;
}
std::vector<uint8_t> FieldReader::Bytes(size_t n) {
  if (!Need(n)) return {};
  std::vector<uint8_t> v(p_ + off_, p_ + off_ + n);
  off_ += n;
  return v;
}
std::string FieldReader::Text() {
  if (!ok_) return {};
  size_t end = off_;
  while (end < n_ && p_[end] != 0) ++end;
  std::string s(reinterpret_cast<const char *>(p_ + off_), end - off_);
  // Text that runs to the end without a NUL is accepted and leaves ok() true, as does an empty
  // text at the end.
  off_ = end < n_ ? end + 1 : end;
  return s;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The space goes before each byte but the first: 17 03 gives "17 03".
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
    s += b;
  }
  return s;
}

}  // namespace localservice
