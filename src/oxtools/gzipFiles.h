// gzip file helpers of the updater (zlib). The updater uses decompress_one_file; the rest are
// the matching compressor and the stream pair between two open files.
#pragma once

#include <cstdio>

// Unpacks a gzip file into `outFile`, 128 bytes at a time. -1 when either file cannot be
// opened, else 0; a damaged stream gives 0 with what could be unpacked (the caller's digest
// check finds it).
int decompress_one_file(const char *gzFile, const char *outFile);
// Packs `inFile` into the gzip file `gzFile` at the default level. -1 when either file cannot
// be opened, else 0.
int compress_one_file(const char *inFile, const char *gzFile);

// zlib stream (not gzip) compression between two open streams, 16384 bytes at a time.
// def: 0, -1 for a read or write error, or zlib's error (Z_STREAM_ERROR for a bad level).
int def(FILE *source, FILE *dest, int level);
// inf: 0 at the end of the stream, Z_DATA_ERROR (-3) for data that is not a complete
// stream or asks for a dictionary, -1 for a read or write error, or zlib's error.
int inf(FILE *source, FILE *dest);
// Writes "zpipe: " and the text of a def/inf result to standard error.
void zerr(int ret);
