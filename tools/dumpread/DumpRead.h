// Reads dump files and clipboard dumps back as text: the support tool, and the oracle the
// tests hold the dump writers against. It shares no code with the writers, only the
// deployment's scrambler constants.
//
// File form:       plain header, "-----\n", scrambled body.
// Clipboard form:  "Zozaveriruversion ..." header, "-----\n", the scrambled body as
//                  upper-case hexadecimal; "Mediadump ..." header: the hex holds the media
//                  log as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dumpread {

struct Key {
  uint32_t w;
  uint32_t s[4];
  uint32_t m;
  uint32_t n[4];
};

Key DeploymentKey();

// Undoes the scrambling of a whole body (the stream starts at its first byte).
std::string Descramble(std::string_view scrambled, const Key &key = DeploymentKey());

// Two hexadecimal digits per byte, either case; false on an odd length or another character.
bool HexDecode(std::string_view hex, std::string &out);

enum class Form { File, Clipboard, ClipboardMedia };

struct Dump {
  Form form = Form::File;
  std::string header;  // up to and without the "-----" line
  std::string body;    // plain text
  bool partial = false;  // a cut-off file: `body` holds what decodes, without the last marker
};

// Reads either form. A crash report in a file header may itself hold "-----" lines, so the
// separator is the first one after which the body decodes to a complete dump (it ends with
// the last-call marker); a clipboard text is split at its first separator. Returns false
// with a reason in `error` when the input is not a complete dump it can read. A file dump
// that was cut off (its body decodes to log text but ends before the last-call marker) also
// gives false, with `out` filled from what decodes and `out.partial` set.
bool ReadDump(std::string_view input, Dump &out, std::string &error, const Key &key = DeploymentKey());

}  // namespace dumpread
