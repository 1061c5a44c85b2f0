// char2xml: one page command (XML text) into a control record.
#include <cctype>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/LogStore.h"
#include "control/LuclCodec.h"
#include "control/LuclVocabulary.h"

// Turns the XML text of one page command into a control record and masks secrets in command texts
// meant for the log. A text passes through three stages: numeric character references are
// rewritten, iksemel's SAX parser feeds a strict tree builder, and the root's name selects the
// command type whose body is then read. The tree lives only as long as the parse, so the body
// readers copy texts into the record's fixed arrays, cut on a UTF-8 boundary, or into a heap copy
// that the receiver frees. Failures are reported by return value, and a record may be partly
// filled by then.
int atoiNinja(const char *text) {
  if (text == nullptr) return 0;
  // Like atoi, without atoi's undefined overflow: the long result is cut to int.
  return static_cast<int>(std::strtol(text, nullptr, 10));
}

// Example: the euro sign is E2 82 AC. With length 2 the loop steps back over 82, finds the lead
// E2, which needs two continuation bytes, has one, and returns 0; with length 3 it has both and
// returns 3.
size_t lucl_Utf8Boundary(const char *text, size_t length) {
  // Back over continuation bytes to the lead byte of the last character; keep that
  // character only when all of its bytes are there.
  size_t i = length;
  size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  // Nothing but continuation bytes, or an empty text: there is no lead byte to judge by, so the
  // length stays as it is.
  if (i == 0) return back == 0 ? 0 : length;
  const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
  size_t need;
  if (lead < 0x80) {
    need = 0;
  } else if ((lead & 0xE0) == 0xC0) {
    need = 1;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 2;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 3;
  } else {
    return length;  // not UTF-8 at all: nothing to keep whole
  }
  // An ASCII byte is complete by itself, whatever stray continuation bytes follow it.
  if (lead < 0x80) return length;
  return back >= need ? length : i - 1;
}

// The capacity counts the terminator: "abcdef" with capacity 5 becomes "abcd". A capacity of 0
// leaves the destination untouched, as there is no room even for the terminator. The cut is by
// bytes, so callers that need whole characters shorten the result afterwards, as CopyText does.
char *strncpyNinja(char *dst, const char *src, size_t capacity) {
  if (dst == nullptr) return nullptr;
  if (capacity == 0) return dst;
  if (src == nullptr) {
    dst[0] = '\0';
    return dst;
  }
  size_t n = strnlen(src, capacity - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return dst;
}

namespace {

// iks_delete frees the whole tree together with its names, attributes and texts, so no pointer
// obtained from a node may outlive the owner.
struct TreeDeleter {
  void operator()(iks *x) const { iks_delete(x); }
};
using Tree = std::unique_ptr<iks, TreeDeleter>;

// Works in one pass and does not look again at what it has produced: "&amp;lt;" becomes "&lt;",
// not "<". An ampersand that starts none of the five entities is copied as it stands, and null
// gives an empty string.
std::string DecodeNamedEntities(const char *value) {
  static const struct {
    const char *name;
    char c;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  if (value == nullptr) return out;
  for (const char *p = value; *p != '\0';) {
    bool done = false;
    if (*p == '&') {
      for (const auto &e : kEntities) {
        const size_t n = std::strlen(e.name);
        if (std::strncmp(p, e.name, n) == 0) {
          out += e.c;
          p += n;
          done = true;
          break;
        }
      }
    }
    if (!done) out += *p++;
  }
  return out;
}

// Expects a code point already checked to be an XML character, at most 0x10FFFF. Example: 0xE9
// takes the two-byte branch, where 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void AppendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Replaces each numeric character reference (&#233; &#xE9;) by the character in UTF-8, or
// by its named entity for the five that mark up XML, so the parser sees only the forms it
// decodes itself. False when a reference names no XML character.
bool DecodeCharacterReferences(const char *text, std::string &out) {
  out.clear();
  for (const char *p = text; *p != '\0';) {
    if (p[0] != '&' || p[1] != '#') {
      out += *p++;
      continue;
    }
    // Only a lower-case x marks a hexadecimal reference; "&#X41;" has no decimal digit after the
    // "#" and fails below.
    const bool hex = p[2] == 'x';
    const char *digits = p + (hex ? 3 : 2);
    const char *q = digits;
    uint32_t cp = 0;
    while (hex ? std::isxdigit(static_cast<unsigned char>(*q)) : std::isdigit(static_cast<unsigned char>(*q))) {
      const int d = std::isdigit(static_cast<unsigned char>(*q)) ? *q - '0' : (std::tolower(*q) - 'a' + 10);
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      // Testing after each digit also keeps the arithmetic within 32 bits: the largest value that
      // goes on, 0x10FFFF, times 16 plus 15 still fits.
      if (cp > 0x10FFFF) return false;
      ++q;
    }
    if (q == digits || *q != ';') return false;
    // Control characters other than tab, line feed and carriage return, the surrogates, and 0xFFFE
    // and 0xFFFF are not XML characters, so "&#0;" fails the whole command.
    const bool xmlChar = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp < 0xD800) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!xmlChar) return false;
    // These five must stay escaped: "&#60;" written out as a bare "<" would open a tag in the
    // parser, whereas "&lt;" reaches the tree as text.
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: AppendUtf8(out, cp);
    }
    p = q + 1;
  }
  return true;
}

// Builds the tree of one XML element. iksemel's own tree builder accepts text before the
// element, a closing tag of another name and several top-level elements (keeping the last
// and losing the others); a command must be exactly one well-formed element.
struct TreeBuilder {
  // Root of the tree under construction. The builder does not free it: ParseTree deletes it on
  // failure or passes it to its caller.
  iks *root = nullptr;
  // The innermost element still open; null before the root opens and again after it closes.
  iks *current = nullptr;
  // Set once the root has closed; a further element is then refused.
  bool done = false;
  bool bad = false;

  // A single tag such as <a/> runs through both blocks: it is opened, becomes current, and is
  // closed at once, which returns current to its parent.
  static int OnTag(void *user, char *name, char **atts, int type) {
    auto *b = static_cast<TreeBuilder *>(user);
    if (type == IKS_OPEN || type == IKS_SINGLE) {
      if (b->done) return b->Fail();
      iks *x = b->current != nullptr ? iks_insert(b->current, name) : iks_new(name);
      if (x == nullptr) return b->Fail();
      // With done already ruled out, no current element means that this is the first one, so the
      // root is set once per parse.
      if (b->current == nullptr) b->root = x;
      // iksemel hands attribute values over as written: undo the five entities here (the
      // numeric references were undone before parsing).
      for (int i = 0; atts != nullptr && atts[i] != nullptr; i += 2)
        iks_insert_attrib(x, atts[i], DecodeNamedEntities(atts[i + 1]).c_str());
      b->current = x;
    }
    if (type == IKS_CLOSE || type == IKS_SINGLE) {
      // A closing tag must name the innermost open element, so "<a><b></a></b>" fails at "</a>".
      if (b->current == nullptr || std::strcmp(iks_name(b->current), name) != 0) return b->Fail();
      b->current = iks_parent(b->current);
      if (b->current == nullptr) b->done = true;
    }
    return IKS_OK;
  }
  // Text within an element goes into the tree. Outside the root only white space passes, so line
  // breaks around the command are accepted and stray words are not. The text comes with a length
  // and is read by it, not up to a terminator.
  static int OnText(void *user, char *text, size_t len) {
    auto *b = static_cast<TreeBuilder *>(user);
    if (b->current != nullptr) {
      iks_insert_cdata(b->current, text, len);
      return IKS_OK;
    }
    for (size_t i = 0; i < len; ++i) {
      if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') return b->Fail();
    }
    return IKS_OK;
  }
  // Records the failure and gives the parser a code that stops it; ParseTree tests both.
  int Fail() {
    bad = true;
    return IKS_BADXML;
  }
};

// The caller owns the returned root; null means that the text was not exactly one well-formed
// element, or that no parser could be made.
iks *ParseTree(const char *raw) {
  std::string decoded;
  if (!DecodeCharacterReferences(raw, decoded)) return nullptr;
  const char *text = decoded.c_str();
  TreeBuilder b;
  iksparser *prs = iks_sax_new(&b, TreeBuilder::OnTag, TreeBuilder::OnText);
  if (prs == nullptr) return nullptr;
  int rc = iks_parse(prs, text, std::strlen(text), 1);
  iks_parser_delete(prs);
  // The parser's result alone is not enough: done shows that a root was opened and closed, which
  // neither an empty text nor an unclosed element achieves.
  if (rc != IKS_OK || b.bad || !b.done) {
    if (b.root != nullptr) iks_delete(b.root);
    return nullptr;
  }
  return b.root;
}

// Copies at most maxChars bytes of src (null gives an empty text), never half a character.
template <size_t N>
void CopyText(char (&dst)[N], const char *src, size_t maxChars = N - 1) {
  static_assert(N > 0);
  strncpyNinja(dst, src, (maxChars < N - 1 ? maxChars : N - 1) + 1);
  const size_t n = std::strlen(dst);
  dst[lucl_Utf8Boundary(dst, n)] = '\0';
}

// The element's text: the content of its first child when that is text.
const char *Text(iks *x) {
  iks *c = iks_child(x);
  return (c != nullptr && iks_type(c) == IKS_CDATA) ? iks_cdata(c) : nullptr;
}
const char *Attr(iks *x, const char *name) { return iks_find_attrib(x, name); }
const char *Child(iks *x, const char *name) { return iks_find_cdata(x, name); }

// An absent text gives `missing`; a text that is present but holds no number gives 0. Callers that
// pass -1 can thus tell an absent value from a given 0.
int Dec(const char *s, int missing) { return s != nullptr ? atoiNinja(s) : missing; }
int Dec10(const char *s, int missing) {
  return s != nullptr ? static_cast<int>(std::strtol(s, nullptr, 10)) : missing;
}
// Null gives 0, the same as a written "0". Example: "ff" gives 255.
uint64_t Hex64(const char *s) { return s != nullptr ? std::strtoull(s, nullptr, 16) : 0; }
bool HasText(const char *s) { return s != nullptr && s[0] != '\0'; }

// Every element child, in document order.
template <typename Fn>
void ForEachElement(iks *x, Fn fn) {
  for (iks *c = iks_child(x); c != nullptr; c = iks_next(c)) {
    if (iks_type(c) == IKS_TAG) fn(c);
  }
}

// On failure v may be partly written: "1,2,3" stores three numbers and returns false. Blanks after
// a comma are accepted, blanks before one are not, and text after the fourth number is ignored.
bool ParseFourInts(const char *text, int (&v)[4]) {
  if (text == nullptr) return false;
  return std::sscanf(text, "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) == 4;
}

int ParseGet(msg_Lucl_t *rec, iks *x) {
  const char *type = Attr(x, "type");
  if (type == nullptr) {
    LogWriteText("ERROR_OXLUCL : websocket::char2xml:lucl_Get:NULL");
    return -1;
  }
  static const struct {
    const char *word;
    int index;
    const char *log;
  } kMap[] = {
      {"displayname", lucl_Attribute_Displayname, "INFO_OXLUCL : websocket::char2xml:lucl_Get:lucl_Attribute_Displayname"},
      {"version", lucl_Attribute_VersionJS, "INFO_OXLUCL : websocket::char2xml:lucl_Get:lucl_Attribute_VersionJS"},
      {"sid", lucl_Attribute_Sid, "INFO_OXLUCL : websocket::char2xml:lucl_Get:lucl_Attribute_Sid"},
      {"uid", lucl_Attribute_Uid, "INFO_OXLUCL : websocket::char2xml:lucl_Get:lucl_Attribute_Uid"},
      {"callwindowdefaultposition", lucl_Attribute_CallWindowDefaultPosition,
       "INFO_OXLUCL : websocket::char2xml:lucl_Get:lucl_Attribute_CallWindowDefaultPosition"},
      {"levels", lucl_Attribute_Levels, "INFO_OXLUCL : websocket::char2xml:lucl_Get:lucl_Attribute_Levels"},
      {"processwindowtitle", lucl_Attribute_ProcessWindowTitle,
       "INFO_OXLUCL : websocket::char2xml:lucl_Get:lucl_Attribute_ProcessWindowTitle"},
  };
  // The word must match in full. The attribute index is written on a match only, so a failed
  // command leaves it as it was.
  for (const auto &m : kMap) {
    if (std::strcmp(type, m.word) == 0) {
      rec->body.get.attribute = m.index;
      LogWriteText(m.log);
      return 0;
    }
  }
  LogWriteText("INFO_OXLUCL : websocket::char2xml:lucl_Get not recognized");
  return -1;
}

// Mode word of a pointer command, compared by prefix.
int PointerMode(const char *mode) {
  static const struct {
    const char *prefix;
    int mode;
  } kModes[] = {{"pointer", 1},   {"draw", 2},     {"drop", 3},     {"text", 4}, {"ptrparams", 5},
                {"delete", 6},    {"unselect", 7}, {"undo", 8},     {"line", 10}};
  if (mode == nullptr) return 0;
  for (const auto &m : kModes) {
    if (std::strncmp(mode, m.prefix, std::strlen(m.prefix)) == 0) return m.mode;
  }
  return 0;
}

// Any non-empty content counts as set, even "0"; an empty or absent element does not.
int NoExplorer(iks *node) { return HasText(Child(node, "noexplorer")) ? 1 : 0; }

// The copy comes from malloc and belongs to whoever receives the record.
char *HeapCopy(const char *s) { return s != nullptr ? strdup(s) : nullptr; }

// The first step finds the child that names the part to control, the second reads the action from
// that child's text; the pair decides which further fields are read. Pairs without a branch of
// their own are still accepted, with node and value alone.
void ParseControlCall(msg_Lucl_t *rec, iks *x) {
  lucl_ControlCall_t &c = rec->body.controlcall;
  c.callId = Dec(Attr(x, "id"), 0);
  iks *node = lucl_iks_find(x, lucl_ControlCallNodeList, &c.node);
  // A controlcall without a known child is not an error: the node becomes 0 and the command
  // succeeds.
  if (node == nullptr) {
    c.node = 0;
    LogWrite("INFO_OXLUCL : char2xml:controlcall:%d,%d,%d,%d", rec->type, c.node, c.value, c.param);
    return;
  }
  lucl_iks_find_cdata(node, lucl_ControlCallValueList, &c.value);
  switch (c.node) {
    case lucl_VideoRemote:
    case lucl_ShareRemote:
    case lucl_ShareLocal:
      if (c.value == lucl_Save) {
        CopyText(c.area.text, Child(node, "filename"), 2047);
        c.param = NoExplorer(node);
      } else if (c.node == lucl_ShareRemote && c.value == lucl_StartRAC) {
        CopyText(c.area.text, Child(node, "uid"), 1022);
      } else if (c.node == lucl_ShareRemote && c.value == lucl_SaveURL) {
        c.ptr.header = nullptr;
        // Kept on the heap instead of in a fixed array, so the header's length is not limited
        // here. It stays null when the element is absent, and the receiver frees it.
        c.ptr.header = HeapCopy(Child(node, "header"));
        CopyText(c.area.saveurl.url, Child(node, "url"), 1022);
        CopyText(c.area.saveurl.filename, Child(node, "filename"), 1022);
        c.param = NoExplorer(node);
      } else if (c.node == lucl_ShareRemote && c.value == lucl_LoadURL) {
        c.ptr.header = nullptr;
        c.ptr.header = HeapCopy(Child(node, "header"));
        CopyText(c.area.text, Child(node, "url"), 2046);
      } else if (c.node == lucl_ShareLocal && c.value == lucl_Start) {
        // param tells which selector was given: 0 none, 1 appid, 2 filter. With both, the filter
        // has the last word and param is 2, though the appid stays stored. The appid is
        // hexadecimal: "1a" is 26.
        c.param = 0;
        const char *appid = Child(node, "appid");
        const char *filter = Child(node, "filter");
        if (HasText(appid)) {
          c.param = 1;
          c.ptr.appId = static_cast<uintptr_t>(std::strtoull(appid, nullptr, 16));
        }
        if (HasText(filter)) {
          c.param = 2;
          CopyText(c.area.text, filter, 2047);
        }
      }
      break;
    case lucl_Record:
      if (c.value == lucl_Bookmark) {
        CopyText(c.area.text, Child(node, "name"), 2047);
      } else if (c.value == lucl_Start) {
        // For a record start, mode and url are attributes of the controlcall element itself, while
        // a bookmark's name is a child of the inner node.
        c.param = Dec(Attr(x, "mode"), 13);
        CopyText(c.area.text, Attr(x, "url"), 2047);
      }
      break;
    case lucl_CallPointer:
    case lucl_SharePointer: {
      auto &p = c.area.pointer;
      p.mode = 0;
      // -1 marks a type, colour or scale that the page did not give; they are overwritten below
      // only when the child exists.
      p.type = -1;
      p.colour = -1;
      p.scale = -1;
      // Clear carries no drawing settings, so the mode is fixed here and the attributes are not
      // looked at.
      if (c.value == lucl_Clear) {
        p.mode = 15;
        break;
      }
      p.mode = PointerMode(Attr(node, "mode"));
      if (const char *t = Child(node, "type")) p.type = atoiNinja(t);
      // Hexadecimal without a leading "#": "ff0000" gives 16711680.
      if (const char *t = Child(node, "color")) p.colour = static_cast<int>(std::strtoul(t, nullptr, 16));
      if (const char *t = Child(node, "scale")) p.scale = atoiNinja(t);
      break;
    }
    case lucl_AnnotationText:
      CopyText(c.area.text, Text(node), 2047);
      break;
    case lucl_Conference:
      c.param = Dec(Child(node, "p"), -1);
      break;
    case lucl_Collimator: {
      const char *area = Attr(node, "area");
      const char *ratio = Attr(node, "ratio");
      c.area.collimator.area = area != nullptr ? std::strtof(area, nullptr) : 0.0f;
      c.area.collimator.ratio = ratio != nullptr ? std::strtof(ratio, nullptr) : 0.0f;
      break;
    }
    case lucl_LocalRecord:
      if (c.value == lucl_Start) CopyText(c.area.text, Attr(x, "jwt"), 2047);
      break;
    default:
      break;
  }
  // Four numbers are logged and none of the texts, since those can be a jwt, a header or a url.
  LogWrite("INFO_OXLUCL : char2xml:controlcall:%d,%d,%d,%d", rec->type, c.node, c.value, c.param);
}

void ParseRosterList(msg_Lucl_t *rec, iks *x) {
  lucl_Roster_t &r = rec->body.roster;
  int count = 0;
  ForEachElement(x, [&](iks *child) {
    const char *uid = Text(child);
    // An entry without a uid is skipped without using up a slot; after ten stored entries the rest
    // are ignored. Twelve entries of which one is empty therefore give a count of 10.
    if (count >= 10 || !HasText(uid)) return;
    CopyText(r.uid[count], uid);
    // Without the attribute the slot keeps what the record held before, which is why a reused
    // record has to be cleared first.
    if (const char *presence = Attr(child, "presence")) r.presence[count] = atoiNinja(presence);
    ++count;
  });
  r.count = count;
  LogWrite("INFO_OXLUCL : char2xml:lucl_RosterAdd/Remove/PresenceGet[%d]:%d uid", rec->type, count);
}

// Eight colours: hexadecimal numbers, each after an optional "#", one separator between
// them. Fails when the text holds fewer than eight.
bool ParseColours(const char *text, uint32_t (&colours)[8]) {
  if (text == nullptr) return false;
  const char *p = text;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) {
      // Tested before stepping over the separator, so a short list ends here and p never passes
      // the terminator.
      if (*p == '\0') return false;
      // Any one character serves as the separator. After "ff0000" strtoul stops at the comma, this
      // step skips it, and a "#" must follow directly: with ", #00ff00" p stands on the blank,
      // strtoul finds no digit at "#", and the list fails.
      ++p;  // the separator
    }
    if (*p == '#') ++p;
    char *end = nullptr;
    unsigned long v = std::strtoul(p, &end, 16);
    // strtoul leaves end at p when it read no digit; without this test a missing colour would
    // count as 0. Colours read before the failure stay written.
    if (end == p) return false;
    colours[i] = static_cast<uint32_t>(v);
    p = end;
  }
  return true;
}

int ParseBlob(msg_Lucl_t *rec, iks *x) {
  static const struct {
    const char *word;
    int subtype;
  } kTypes[] = {{"resources", 1}, {"savefilenoexp", 2}, {"savefile", 3},
                {"annotations", 4}, {"vbpic", 5},       {"avatar", 6}};
  lucl_Blob_t &b = rec->body.blob;
  const char *type = Attr(x, "type");
  // 0 is no entry's subtype, so it stands for a missing or unknown type.
  int subtype = 0;
  for (const auto &t : kTypes) {
    if (type != nullptr && std::strcmp(type, t.word) == 0) subtype = t.subtype;
  }
  if (subtype == 0) {
    LogWriteText("INFO_OXLUCL : char2xml:not recognized");
    return -1;
  }
  b.subtype = subtype;
  if (const char *total = Attr(x, "total")) b.total = atoiNinja(total);
  if (const char *current = Attr(x, "current")) b.current = atoiNinja(current);
  CopyText(b.id, Attr(x, "id"));
  // One part holds at most 4000 bytes of data; anything longer is cut, not refused.
  CopyText(b.data, Text(x), 4000);
  LogWrite("INFO_OXLUCL : char2xml:lucl_Blob:[%s]:%d of %d", b.id, b.current, b.total);
  return 0;
}

void ParseGetChatRoom(msg_Lucl_t *rec, iks *x) {
  lucl_GetChatRoom_t &g = rec->body.getchatroom;
  // Element children only: text between elements (indentation) is not a room id.
  iks *first = iks_first_tag(x);
  if (first == nullptr) {
    g.kind = 0;
  } else if (std::strcmp(iks_name(first), "mid") == 0) {
    g.kind = 1;
    g.count = 1;
    CopyText(g.ids[0], Text(first), 16);
  } else {
    g.kind = 2;
    int count = 0;
    ForEachElement(x, [&](iks *child) {
      // Beyond 16 ids the index no longer advances, so the count also fits its byte. An element
      // without text still takes a slot, as an empty id, unlike in the roster lists.
      if (count < 16) CopyText(g.ids[count++], Text(child), 16);
    });
    g.count = static_cast<uint8_t>(count);
  }
  LogWrite("INFO_OXLUCL : char2xml:lucl_GetChatRoom[%d]:%d uid", g.kind, g.count);
}

// Body of one command; -1 where the command fails.
int ParseBody(msg_Lucl_t *rec, iks *x) {
  auto &b = rec->body;
  switch (rec->type) {
    case lucl_Poll:
    case lucl_Reset:
    case lucl_CloseDriver:
    case lucl_CoreDump:
    case lucl_CoreDumpJS:
    case lucl_CoreDumpText:
    case lucl_CoreDumpMedia:
    case lucl_CoreDumpMediaText:
    case lucl_CheckCloudConnection:
    case lucl_GetPeripherals:
    case lucl_StopProcess:
      LogWrite("INFO_OXLUCL : char2xml:%s", lucl_XmlTypeTable[rec->type]);
      return 0;
    // These commands are complete with their type: nothing is read from the element and nothing is
    // logged.
    case lucl_RosterClear:
    case lucl_RosterGet:
    case lucl_AcdCancel:
    case lucl_AcdGetWaitingList:
    case lucl_Toast:
    case lucl_ClearToasts:
    case lucl_EditPicture:
    case lucl_WBParams:
    case lucl_SwapFathers:
    case lucl_VideoPreview:
      return 0;
    case lucl_Get:
      return ParseGet(rec, x);
    case lucl_Connect:
      CopyText(b.connect.hap, Attr(x, "hap"));
      b.connect.port = static_cast<uint16_t>(Dec(Attr(x, "port"), 0));
      b.connect.ssl = static_cast<uint8_t>(Dec(Attr(x, "ssl"), 0));
      b.connect.core = Dec(Attr(x, "core"), 0);
      CopyText(b.connect.jwt, Attr(x, "jwt"));
      return 0;
    case lucl_VerifyUser:
      CopyText(b.verifyuser.urlreferer, Attr(x, "urlreferer"));
      CopyText(b.verifyuser.token, Attr(x, "token"));
      CopyText(b.verifyuser.type, Attr(x, "type"));
      CopyText(b.verifyuser.suffix, Attr(x, "suffix"));
      CopyText(b.verifyuser.plugin, Attr(x, "plugin"));
      CopyText(b.verifyuser.updater, Attr(x, "updater"));
      return 0;
    case lucl_RegisterUserJWT:
      CopyText(b.registeruserjwt.jwt, Attr(x, "jwt"));
      CopyText(b.registeruserjwt.plugin, Attr(x, "plugin"));
      CopyText(b.registeruserjwt.updater, Attr(x, "updater"));
      return 0;
    case lucl_LogErrorString:
      b.logerrorstring.dest = Dec(Attr(x, "dest"), 0);
      CopyText(b.logerrorstring.message, Text(x));
      LogWrite("INFO_OXLUCL : char2xml:lucl_LogErrorString:%d", static_cast<int>(std::strlen(b.logerrorstring.message)));
      return 0;
    case lucl_Set: {
      int index = 0;
      const char *value = lucl_iks_find_attribute(x, lucl_SetAttributeList, &index);
      b.set.attribute = index;
      // Without a known attribute the command still succeeds and the value text stays untouched.
      if (value != nullptr) CopyText(b.set.value, value);
      return 0;
    }
    case lucl_CreateCall:
      CopyText(b.createcall.uid, Attr(x, "uid"));
      CopyText(b.createcall.type, Attr(x, "type"));
      CopyText(b.createcall.displayname, Attr(x, "displayname"));
      b.createcall.flag = 1;
      LogWrite("INFO_OXLUCL : char2xml:CreateCall:%d,%s", rec->type, b.createcall.uid);
      return 0;
    case lucl_ControlCall:
      ParseControlCall(rec, x);
      return 0;
    case lucl_SendInband:
      CopyText(b.sendinband.message, iks_has_children(x) ? Text(x) : nullptr);
      LogWrite("INFO_OXLUCL : char2xml:lucl_SendInband:%s", b.sendinband.message);
      return 0;
    case lucl_GetMeetingPoint:
      CopyText(b.getmeetingpoint.meetingpointid, Child(x, "meetingpointid"));
      return 0;
    case lucl_HostMeetingPoint:
      CopyText(b.hostmeetingpoint.meetingpointid, Child(x, "meetingpointid"));
      CopyText(b.hostmeetingpoint.mode, Attr(x, "mode"));
      return 0;
    case lucl_AttendMeetingPoint:
      CopyText(b.attendmeetingpoint.meetingpointid, Child(x, "meetingpointid"));
      CopyText(b.attendmeetingpoint.host, Child(x, "host"));
      return 0;
    case lucl_ControlMeetingPoint:
      CopyText(b.controlmeetingpoint.meetingpointid, Child(x, "meetingpointid"));
      CopyText(b.controlmeetingpoint.action, Child(x, "action"));
      CopyText(b.controlmeetingpoint.uid, Child(x, "uid"));
      return 0;
    case lucl_RosterAdd:
    case lucl_RosterRemove:
    case lucl_PresenceGet:
      ParseRosterList(rec, x);
      return 0;
    case lucl_PresenceSet:
      // Keeps the low eight bits: 257 becomes 1 and -1 becomes 255.
      b.presenceset.presence = Dec(Text(x), 0) & 0xFF;
      LogWrite("INFO_OXLUCL : char2xml:lucl_PresenceSet:%d", b.presenceset.presence);
      return 0;
    case lucl_PresenceMessage:
    // Both message commands fill the same presencemessage body; rec->type is what tells them apart
    // afterwards.
    case lucl_MPIMessage:
      b.presencemessage.id = Dec(Attr(x, "id"), 0);
      CopyText(b.presencemessage.to, Attr(x, "to"));
      CopyText(b.presencemessage.message, Text(x));
      LogWrite("INFO_OXLUCL : char2xml:lucl_PresenceMessage[%d]:%s:%s", b.presencemessage.id, b.presencemessage.to,
               b.presencemessage.message);
      return 0;
    case lucl_StateSet:
      CopyText(b.state.state, Text(x));
      // The length is logged in place of the state text, as for logerrorstring.
      LogWrite("INFO_OXLUCL : char2xml:lucl_StateSet:%d", static_cast<int>(std::strlen(b.state.state)));
      return 0;
    case lucl_StateGet:
      CopyText(b.stateget.uid, Text(x));
      LogWrite("INFO_OXLUCL : char2xml:lucl_StateGet:%s", b.stateget.uid);
      return 0;
    case lucl_MessageAck:
      b.messageack.id = Dec(Attr(x, "id"), 0);
      CopyText(b.messageack.to, Attr(x, "to"));
      b.messageack.ack = Dec(Text(x), 0);
      LogWrite("INFO_OXLUCL : char2xml:lucl_MessageAck[%d]:%s:ack %d", b.messageack.id, b.messageack.to,
               b.messageack.ack);
      return 0;
    case lucl_AcdPresenceSet:
      // Read as hexadecimal into 64 bits, so a mask may use the high half, which the int helpers
      // would cut.
      b.acdpresenceset.mask = Hex64(Text(x));
      LogWrite("INFO_OXLUCL : char2xml:lucl_PresenceSet:%llx", static_cast<unsigned long long>(b.acdpresenceset.mask));
      return 0;
    case lucl_AcdPrioritySet:
      b.acdpriorityset.priority = Dec(Text(x), 0);
      LogWrite("INFO_OXLUCL : char2xml:lucl_PrioritySet:%d", b.acdpriorityset.priority);
      return 0;
    case lucl_AcdGetSingleUser:
    case lucl_AcdGetUserList:
      b.acdgetuser.value = Hex64(Child(x, "value"));
      b.acdgetuser.mask = Hex64(Child(x, "mask"));
      LogWrite("INFO_OXLUCL : char2xml:lucl_AcdGetSingleUser/lucl_AcdGetUserList:%llx:%llx",
               static_cast<unsigned long long>(b.acdgetuser.mask), static_cast<unsigned long long>(b.acdgetuser.value));
      return 0;
    case lucl_AcdAccept:
    case lucl_AcdDecline:
      CopyText(b.acduid.uid, Text(x));
      return 0;
    case lucl_EmergencyContact:
      CopyText(b.emergencycontact.contact, Text(x));
      b.emergencycontact.status = Dec(Attr(x, "status"), 0);
      return 0;
    case lucl_Blob:
      return ParseBlob(rec, x);
    case lucl_GetBlobPart:
      // The requested part number travels in the current field of the blob body.
      b.blob.current = Dec(Attr(x, "part"), 0);
      CopyText(b.blob.id, Attr(x, "id"));
      LogWrite("INFO_OXLUCL : char2xml:lucl_GetBlobPart:[%s]:%d", b.blob.id, b.blob.current);
      return 0;
    case lucl_OpenExplorer:
      CopyText(b.openexplorer.path, Text(x));
      LogWrite("INFO_OXLUCL : char2xml:lucl_OpenExplorer:[%s]", b.openexplorer.path);
      return 0;
    case lucl_SetIcon:
      CopyText(b.seticon.url, Child(x, "url"), 1790);
      CopyText(b.seticon.header, Child(x, "header"), 254);
      // The url's query and the header carry credentials: only their lengths reach the log.
      LogWrite("INFO_OXLUCL : char2xml:lucl_SetIcon:[[%d] - [%d]]", static_cast<int>(std::strlen(b.seticon.url)),
               static_cast<int>(std::strlen(b.seticon.header)));
      return 0;
    case lucl_SetPeripherals:
      // -1 stands for a device that the page did not name, because 0 is a value it can send.
      b.peripherals.audioCapIndex = Dec(Child(x, "audiocap"), -1);
      b.peripherals.audioPlayIndex = Dec(Child(x, "audioplay"), -1);
      b.peripherals.videoCapIndex = Dec(Child(x, "videocap"), -1);
      return 0;
    case lucl_SetGeometry: {
      const char *id = Attr(x, "id");
      // Unlike the ids of most commands, this one is required: without it the command fails
      // instead of falling back to 0.
      if (id == nullptr) return -1;
      b.setgeometry.id = atoiNinja(id);
      return ParseFourInts(Text(x), b.setgeometry.v) ? 0 : -1;
    }
    case lucl_Localization:
      b.localization.id = Dec(Attr(x, "id"), 0);
      CopyText(b.localization.text, Text(x), 1022);
      LogWrite("INFO_OXLUCL : char2xml:lucl_Localization:[%d - %s]", b.localization.id, b.localization.text);
      return 0;
    case lucl_TranslatorUI: {
      const char *font = Attr(x, "font");
      // The first letter decides: l gives 18, s gives 12, and any other or a missing font gives
      // 15.
      b.translatorui.font = font == nullptr ? 15 : font[0] == 'l' ? 18 : font[0] == 's' ? 12 : 15;
      b.translatorui.height = Dec(Attr(x, "height"), 0);
      b.translatorui.timeout = Dec(Attr(x, "to"), 0);
      const char *dn = Attr(x, "dn");
      // Looks at the first letter only: "true" and "t" give 1, while "1" gives 0.
      b.translatorui.names = (dn != nullptr && dn[0] == 't') ? 1 : 0;
      return ParseColours(Text(x), b.translatorui.colours) ? 0 : -1;
    }
    case lucl_AudioTest: {
      const char *t = Text(x);
      if (t == nullptr) return -1;
      // The whole word is compared, so "startnoui" and "start" cannot be mixed up; blanks around
      // the word make the command fail.
      if (std::strcmp(t, "startnoui") == 0) {
        b.audiotest.mode = 2;
      } else if (std::strcmp(t, "start") == 0) {
        b.audiotest.mode = 1;
      } else if (std::strcmp(t, "stop") == 0) {
        b.audiotest.mode = 0;
      } else {
        return -1;
      }
      LogWrite("INFO_OXLUCL : char2xml:lucl_AudioTest: %d", b.audiotest.mode);
      return 0;
    }
    case lucl_ScreenShareParams:
      // -1 marks a parameter that the page left out, for all five here and for the six of vbparams
      // below.
      b.screenshareparams.rac = Dec10(Attr(x, "rac"), -1);
      b.screenshareparams.brfactor = Dec10(Attr(x, "brfactor"), -1);
      b.screenshareparams.fps = Dec10(Attr(x, "fps"), -1);
      b.screenshareparams.mode = Dec10(Attr(x, "mode"), -1);
      b.screenshareparams.overshoot = Dec10(Attr(x, "overshoot"), -1);
      return 0;
    case lucl_VBParams:
      b.vbparams.blur = Dec10(Attr(x, "blur"), -1);
      b.vbparams.beauty = Dec10(Attr(x, "beauty"), -1);
      b.vbparams.color = Dec10(Attr(x, "color"), -1);
      b.vbparams.zoom = Dec10(Attr(x, "zoom"), -1);
      b.vbparams.denoise = Dec10(Attr(x, "denoise"), -1);
      b.vbparams.speed = Dec10(Attr(x, "speed"), -1);
      return 0;
    case lucl_CallWindowPosition: {
      auto &p = b.callwindowposition;
      p.height = Dec(Attr(x, "height"), 0);
      p.xoffset = Dec(Attr(x, "xoffset"), 0);
      p.yoffset = Dec(Attr(x, "yoffset"), 0);
      p.force = Dec(Attr(x, "force"), 0);
      LogWrite("INFO_OXLUCL : char2xml:lucl_CallWindowPosition:%d,%d,%d,%d", p.height, p.xoffset, p.yoffset, p.force);
      return 0;
    }
    case lucl_LockOnWindow: {
      auto &l = b.lockonwindow;
      l.x = Dec(Attr(x, "x"), 0);
      l.y = Dec(Attr(x, "y"), 0);
      l.w = Dec(Attr(x, "w"), 0);
      l.h = Dec(Attr(x, "h"), 0);
      LogWrite("INFO_OXLUCL : char2xml:lucl_LockOnWindow:%d,%d,%d,%d", l.x, l.y, l.w, l.h);
      return 0;
    }
    case lucl_SetLockOnWindow:
      b.setlockonwindow.h = Dec(Attr(x, "h"), 0);
      CopyText(b.setlockonwindow.pattern, Text(x));
      LogWrite("INFO_OXLUCL : char2xml:lucl_CallWindowPosition:%d,%s", b.setlockonwindow.h, b.setlockonwindow.pattern);
      return 0;
    case lucl_StartProcess:
      b.startprocess.share = Dec(Attr(x, "share"), 0);
      CopyText(b.startprocess.command, Text(x));
      LogWrite("INFO_OXLUCL : char2xml:lucl_StartProcess:%d,%s", b.startprocess.share, b.startprocess.command);
      return 0;
    case lucl_AudioPktLossParams:
      return ParseFourInts(Text(x), b.audiopktlossparams.v) ? 0 : -1;
    case lucl_GetChatRoom:
      ParseGetChatRoom(rec, x);
      return 0;
    case lucl_ChatMessage:
      // Chat ids are cut to 16 bytes here and in the other chat room commands, so the same id
      // compares equal wherever it was parsed.
      CopyText(b.chatmessage.cid, Attr(x, "cid"), 16);
      CopyText(b.chatmessage.message, Text(x), 8192);
      LogWrite("INFO_OXLUCL : char2xml:lucl_ChatMessage[%s]:%s", b.chatmessage.cid, b.chatmessage.message);
      return 0;
    case lucl_ChatRoomUpdate: {
      int ts = Dec(Child(x, "ts"), 0);
      b.chatroomupdate.ts = ts;
      CopyText(b.chatroomupdate.cid, Attr(x, "cid"), 16);
      CopyText(b.chatroomupdate.metadata, Child(x, "metadata"), 2048);
      LogWrite("INFO_OXLUCL : char2xml:lucl_ChatRoomUpdate[%s]:%u, %s", b.chatroomupdate.cid,
               static_cast<unsigned>(ts), b.chatroomupdate.metadata);
      return 0;
    }
    case lucl_GetChatRoomHistory: {
      int from = Dec(Attr(x, "from"), 0);
      int nmsg = Dec(Attr(x, "nmsg"), 0);
      b.getchatroomhistory.from = from;
      b.getchatroomhistory.nmsg = nmsg;
      CopyText(b.getchatroomhistory.cid, Attr(x, "cid"), 16);
      LogWrite("INFO_OXLUCL : char2xml:lucl_GetChatRoomHistory[%s]:%d,%d", b.getchatroomhistory.cid, from, nmsg);
      return 0;
    }
    // A type that the vocabulary marks as a command but that has no case here is refused.
    default:
      return -1;
  }
}

}  // namespace

// Each stage can end the call with -1: no text, no tree, an unknown name, a type that is not a
// command, a body that fails. The tree is released on every path by its owner.
int char2xml(msg_Lucl_t *rec, const char *text) {
  if (text == nullptr) {
    LogWriteText("WARNING_OXLUCL : websocket::char2xml:String NULL");
    return -1;
  }
  Tree tree(ParseTree(text));
  if (!tree) {
    // A text that failed to parse is logged for diagnosis, so it goes through the masking first;
    // it may still hold tokens.
    LogWrite("WARNING_OXLUCL : websocket::char2xml:Iks NULL:%s", lucl_MaskSecrets(text).c_str());
    return -1;
  }
  const char *name = iks_name(tree.get());
  if (name == nullptr || name[0] == '\0') {
    LogWriteText("WARNING_OXLUCL : websocket::char2xml:NULL");
    return -1;
  }
  int type = -1;
  // The position in the name table is the type number itself. The comparison is exact and
  // case-sensitive, and the search stops before lucl_XmlDefault.
  for (int i = 0; i < lucl_XmlDefault; ++i) {
    if (std::strcmp(name, lucl_XmlTypeTable[i]) == 0) {
      type = i;
      break;
    }
  }
  if (type < 0) {
    LogWriteText("WARNING_OXLUCL : websocket::char2xml:Cmd not recognized");
    return -1;
  }
  // Written before the kind is checked, so after a -1 the record may already carry the new type;
  // callers must go by the return value.
  rec->type = type;
  // The table also names types that are not page commands; without the LUCL_CMD bit the name is
  // known but refused.
  if ((lucl_XmlTypeKind[type] & LUCL_CMD) == 0) {
    LogWrite("INFO_OXLUCL : char2xml:not recognized:%d", type);
    return -1;
  }
  return ParseBody(rec, tree.get());
}

namespace {

// The secret-bearing parts of page commands, masked in every command text that is logged:
// each value is written as its length in brackets. Tokens and keys, cookie and bearer
// headers, and urls (their queries carry session keys).
struct SecretPart {
  bool element;  // true: the content of <name>...</name>; false: the value of name='...'
  const char *name;
};
// A command that gains a new secret attribute or element needs an entry here, or its value is
// logged as it stands. The order is free: "url" does not catch "urlreferer", because after the
// name only blanks and "=" are accepted.
constexpr SecretPart kSecretParts[] = {
    {false, "jwt"},    // connect, registeruserjwt, controlcall localrecord
    {false, "token"},  // verifyuser
    {false, "urlreferer"},
    {false, "url"},    // controlcall record
    {true, "header"},  // controlcall loadurl/saveurl, seticon
    {true, "url"},     // seticon, controlcall loadurl/saveurl
};

// The terminator is not blank, so loops that skip blanks stop at the end of the text.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Both pointers must lie in the same text. A value of 20 bytes becomes "[20]", an empty one "[0]".
void AppendMasked(std::string &out, const char *begin, const char *end) {
  out += '[';
  out += std::to_string(end - begin);
  out += ']';
}

// At p (preceded by a blank): name = 'value' or "value" of a secret attribute. Returns the
// end of the value (at its closing quote) and appends everything up to it, masked.
const char *MaskAttribute(const char *p, const char *name, std::string &out) {
  const size_t n = std::strlen(name);
  // Null is returned before anything is appended, here and in the tests below, so the caller can
  // go on to the next entry with `out` unchanged.
  if (std::strncmp(p, name, n) != 0) return nullptr;
  const char *q = p + n;
  while (Blank(*q)) ++q;
  if (*q != '=') return nullptr;
  ++q;
  while (Blank(*q)) ++q;
  if (*q != '\'' && *q != '"') return nullptr;
  const char *v = q + 1;
  // Searches for the same quote that opened the value, since the other kind may occur inside it.
  const char *e = std::strchr(v, *q);
  // Without a closing quote the rest of the text is taken as the value: a malformed command then
  // loses detail in the log but does not show its secret.
  if (e == nullptr) e = v + std::strlen(v);
  // Copies the name, "=" and opening quote. With jwt="abc" the output becomes jwt="[3] and the
  // caller's loop then copies the closing quote from the returned position.
  out.append(p, static_cast<size_t>(v - p));
  AppendMasked(out, v, e);
  return e;
}

// At p: <name ...>content</name of a secret element. Returns the position of its closing
// tag and appends everything up to it, masked.
const char *MaskElement(const char *p, const char *name, std::string &out) {
  const size_t n = std::strlen(name);
  // The character after the name must end it, so "header" does not match "<headers>". Reading p[n
  // + 1] stays within the text because the n characters before it have just matched.
  if (p[0] != '<' || std::strncmp(p + 1, name, n) != 0 || (p[n + 1] != '>' && !Blank(p[n + 1]))) return nullptr;
  const char *gt = std::strchr(p, '>');
  // A tag that closes itself has no content to mask.
  if (gt == nullptr || gt[-1] == '/') return nullptr;
  const char *v = gt + 1;
  const std::string close = std::string("</") + name;
  const char *e = std::strstr(v, close.c_str());
  // With no closing tag, everything up to the end is masked, as for an unclosed attribute value.
  if (e == nullptr) e = v + std::strlen(v);
  out.append(p, static_cast<size_t>(v - p));
  AppendMasked(out, v, e);
  return e;
}

}  // namespace

// Scans the raw text without parsing it, because it must also work on commands that the parser
// refused.
std::string lucl_MaskSecrets(const char *text) {
  std::string out;
  if (text == nullptr) return out;
  const char *p = text;
  while (*p != '\0') {
    const char *next = nullptr;
    for (const SecretPart &part : kSecretParts) {
      if (part.element)
        next = MaskElement(p, part.name, out);
      else if (p > text && Blank(p[-1]))
        next = MaskAttribute(p, part.name, out);
      if (next != nullptr) break;
    }
    if (next != nullptr) {
      // A match moves p beyond at least the name, so the loop always advances; the delimiter at
      // the new position is copied in a later round.
      p = next;
      continue;
    }
    out += *p++;
  }
  return out;
}
