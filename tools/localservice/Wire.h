// Record framing of the signalling connection, as the service sees it.
//
// Record layout (both directions):
//
//   plain framing ("ROR2")            TLS framing ("VUDA")
//   +------+------+------+            (no lead bytes)
//   | 0x17 | 0x03 | 0x03 |  lead
//   +------+------+------+            +--------+--------+
//   | length (big-endian, 2) |        | length (BE, 2)  |
//   +------------------------+        +-----------------+
//   | kind (1)               |        | kind (1)        |
//   +------------------------+        +-----------------+
//   | body (length - 1)      |        | body            |
//
// The length counts the kind byte and the body. A command record (kind 0) starts its
// body with a little-endian 16-bit command word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace localservice {

enum class Framing { Tls, Plain };

constexpr size_t kMaxRecordLength = 16384;  // largest length a peer accepts
constexpr size_t kMaxEncodableBody = 0xFFFE;  // the 16-bit length counts the kind byte too
constexpr uint8_t kLead[3] = {0x17, 0x03, 0x03};

struct Record {
  uint8_t kind = 0;
  std::vector<uint8_t> body;  // bytes after the kind byte
  std::vector<uint8_t> wire;  // the whole record as it travelled

  bool IsCommand() const { return (kind & 0x0F) == 0 && body.size() >= 2; }
  uint16_t Command() const { return IsCommand() ? uint16_t(body[0] | (body[1] << 8)) : 0; }
  // Bytes after the command word.
  std::vector<uint8_t> Fields() const {
    return IsCommand() ? std::vector<uint8_t>(body.begin() + 2, body.end()) : std::vector<uint8_t>{};
  }
};

// Builds one record in the given framing. The body may not exceed 65534 bytes (the
// length field is 16 bits); records above kMaxRecordLength are allowed so that tests
// can send what a peer must refuse.
std::vector<uint8_t> EncodeRecord(Framing framing, uint8_t kind, const std::vector<uint8_t> &body);

// A text a client controls (preamble, request line), fit for a log line: printable ASCII as
// it is, a backslash doubled, every other byte as \xNN.
std::string PrintableText(const std::string &text);
// A command record: kind 0, the command word, then the fields.
std::vector<uint8_t> EncodeCommand(Framing framing, uint16_t command, const std::vector<uint8_t> &fields);

// Splits a byte stream into records. Stops for good at the first framing error: the
// service has no reason to resynchronise on a peer that breaks the framing, and the
// error is what a test wants to see.
class RecordReader {
 public:
  enum class Result { Record, NeedMore, BadLead, BadLength };

  explicit RecordReader(Framing framing) : framing_(framing) {}

  void Feed(const uint8_t *data, size_t size);
  Result Next(Record *out);
  // Bytes received and not yet part of a record.
  size_t Buffered() const { return buffer_.size() - offset_; }

 private:
  Framing framing_;
  std::vector<uint8_t> buffer_;
  size_t offset_ = 0;
  Result failed_ = Result::NeedMore;
};

// Little-endian field writer for command bodies.
class FieldWriter {
 public:
  FieldWriter &U8(uint8_t v);
  FieldWriter &U16(uint16_t v);
  FieldWriter &U32(uint32_t v);
  FieldWriter &Bytes(const uint8_t *p, size_t n);
  FieldWriter &Bytes(const std::vector<uint8_t> &v) { return Bytes(v.data(), v.size()); }
  FieldWriter &Text(const std::string &s);  // characters and one NUL
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Bounded little-endian field reader: a read past the end returns zeros and clears ok().
class FieldReader {
 public:
  FieldReader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
  explicit FieldReader(const std::vector<uint8_t> &v) : FieldReader(v.data(), v.size()) {}
  FieldReader(std::vector<uint8_t> &&) = delete;  // would read a temporary that is gone

  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  std::vector<uint8_t> Bytes(size_t n);
  // Text up to the next NUL (consumed), or to the end when there is none.
  std::string Text();
  size_t Left() const { return n_ - off_; }
  bool ok() const { return ok_; }

 private:
  bool Need(size_t n);
  const uint8_t *p_;
  size_t n_;
  size_t off_ = 0;
  bool ok_ = true;
};

std::string Hex(const std::vector<uint8_t> &bytes);

}  // namespace localservice
