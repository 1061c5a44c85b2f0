// The XML codec of the control channel: page commands into control records (char2xml) and
// status records into XML (xml2char), both on iksemel trees.
#pragma once

#include <iksemel.h>

#include <cstddef>
#include <string>

#include "control/LuclRecord.h"

// Parses one command. 0 when the text is one command of the vocabulary and the record holds
// it, -1 otherwise. Writes only the fields of the command's type (callers clear the record
// first when they reuse it); never touches uniqId. A "controlcall" loadurl/saveurl may leave
// a malloc'ed header copy in controlcall.ptr.header, which the receiver frees.
int char2xml(msg_Lucl_t *rec, const char *text);

// Renders one status into out (outSize bytes, NUL included). 0 with the XML text, -1 with out
// untouched when the type has no rendering or the text does not fit. Heap lists that the
// record carries are freed (and their pointers cleared) in every case.
int xml2char(char *out, size_t outSize, msg_Lucl_t *rec);
// The same into a string that grows as needed.
int xml2string(std::string &out, msg_Lucl_t *rec);

// Adds child `name` holding `text`; adds nothing and returns null for a null or empty text.
iks *lucl_iks_insert(iks *parent, const char *name, const char *text);
// Adds child `name` holding the number in decimal.
iks *lucl_iks_insertnum(iks *parent, const char *name, int number);

// The parser's two rules: atoi with 0 for null; a bounded, always terminated copy that makes
// the destination empty for a null source and does nothing for a null destination.
int atoiNinja(const char *text);
char *strncpyNinja(char *dst, const char *src, size_t capacity);

// Length of the longest start of text[0..length) that ends on a UTF-8 character boundary:
// a cut there never leaves half a character behind.
size_t lucl_Utf8Boundary(const char *text, size_t length);

// Copies a command text for the log with secrets masked: the value of every "jwt" attribute
// and the content of every "header" element become their length in brackets.
std::string lucl_MaskSecrets(const char *text);
