// char2xml on arbitrary text; whatever parses as a command that is also a status must render.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/LogStore.h"
#include "control/LuclCodec.h"
#include "control/LuclVocabulary.h"

namespace {
// Only whole UTF-8 characters may reach the page.
bool IsUtf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (n == 9 || i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  msg_Lucl_t rec;
  std::memset(&rec, 0, sizeof rec);
  rec.uniqId = 1;
  int rc = char2xml(&rec, text.c_str());
  (void)lucl_MaskSecrets(text.c_str());
  if (rc != 0) return 0;
  if (rec.type == lucl_ControlCall && rec.body.controlcall.node == lucl_ShareRemote &&
      (rec.body.controlcall.value == lucl_LoadURL || rec.body.controlcall.value == lucl_SaveURL)) {
    std::free(rec.body.controlcall.ptr.header);
    rec.body.controlcall.ptr.header = nullptr;
  }
  // Layouts shared by a command and its status ("set", "blob", "messageack", ...) render back.
  if ((lucl_XmlTypeKind[rec.type] & LUCL_STS) != 0 && rec.type != lucl_Peripherals &&
      rec.type != lucl_ChatRoomDetails) {
    std::string xml;
    if (xml2string(xml, &rec) != 0) std::abort();
    if (!IsUtf8(xml)) std::abort();
    msg_Lucl_t again;
    std::memset(&again, 0, sizeof again);
    if (rec.type != lucl_AudioTest && rec.type != lucl_Blob && char2xml(&again, xml.c_str()) != 0) std::abort();
  }
  return 0;
}
