// Small text utilities of the application side: random identifiers for data handed to the
// page, percent-encoding and hexadecimal reading.
#pragma once

class QString;

// `count` characters from "abcdefghijklmnopqrstuvwxyz1234567890", drawn with rand() (seeded
// once by the engine thread). The string form empties `out` first; the buffer form needs
// count + 1 bytes, writes the terminating zero and returns count (a negative count gives an
// empty text and 0).
void GenerateRandomAlphaNumString(QString &out, int count);
int GenerateRandomAlphaNumString(char *out, int count);

// Percent-encodes every byte outside ! # & ' ( ) * + , - . / 0-9 : ; = ? @ A-Z [ ] _ a-z ~
// as "%XX" (upper-case hex). Returns a new text the caller releases with free(); null for
// a null text or when memory runs out.
char *EscapeUri(const char *text);

// Decodes "%XX" in place (a non-hex digit counts as 0) and returns `text`; null for null.
// A "%" with fewer than two characters after it is kept as it stands.
char *UnescapeUri(char *text);

// Reads `length` characters as a hexadecimal number, last character least significant; a
// non-hex character counts as 0 but keeps its place. Only the last 8 digits fit the 32-bit
// result.
unsigned asciitoh(const char *hex, unsigned length);
