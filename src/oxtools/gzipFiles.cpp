/*
 * Converts between plain and zlib-compressed data in two ways. One pair takes paths, opens and
 * closes both files itself and goes through zlib's gz calls; the other takes handles the caller
 * has opened, drives deflate and inflate directly and leaves both handles open. The functions
 * share no state, and zerr only turns a result of the handle pair into a message.
 */
#include "oxtools/gzipFiles.h"

#include <zlib.h>

namespace {

constexpr int kFileBlock = 128;
constexpr int kStreamChunk = 16384;

}  // namespace

int decompress_one_file(const char *gzFile, const char *outFile) {
  gzFile_s *in = gzopen(gzFile, "rb");
  FILE *out = fopen(outFile, "wb");
  // Either open may have succeeded alone, so the one that did is closed before giving up.
  if (!in || !out) {
    if (in) gzclose(in);
    if (out) fclose(out);
    return -1;
  }
  char buffer[kFileBlock];
  int n;
  while ((n = gzread(in, buffer, sizeof(buffer))) > 0) fwrite(buffer, 1, static_cast<size_t>(n), out);
  gzclose(in);
  fclose(out);
  return 0;
}

int compress_one_file(const char *inFile, const char *gzFile) {
  FILE *in = fopen(inFile, "rb");
  gzFile_s *out = gzopen(gzFile, "wb");
  if (!in || !out) {
    if (in) fclose(in);
    if (out) gzclose(out);
    return -1;
  }
  char buffer[kFileBlock];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), in)) > 0) gzwrite(out, buffer, static_cast<unsigned>(n));
  fclose(in);
  gzclose(out);
  return 0;
}

int def(FILE *source, FILE *dest, int level) {
  z_stream strm{};
  unsigned char in[kStreamChunk];
  unsigned char out[kStreamChunk];
  int ret = deflateInit(&strm, level);
  if (ret != Z_OK) return ret;
  int flush;
  do {
    strm.avail_in = static_cast<uInt>(fread(in, 1, kStreamChunk, source));
    if (ferror(source)) {
      deflateEnd(&strm);
      return Z_ERRNO;
    }
    // The last block has to carry Z_FINISH. A source of exactly 16384 bytes shows no end of file
    // on the first pass, so a second pass reads 0 bytes and finishes; an empty source does the
    // same at once.
    flush = feof(source) ? Z_FINISH : Z_NO_FLUSH;
    strm.next_in = in;
    // A completely filled output block means deflate may hold more, so it is called again with the
    // same input. Room left over shows that the input is used up.
    do {
      strm.avail_out = kStreamChunk;
      strm.next_out = out;
      deflate(&strm, flush);
      size_t have = kStreamChunk - strm.avail_out;
      if (fwrite(out, 1, have, dest) != have || ferror(dest)) {
        deflateEnd(&strm);
        return Z_ERRNO;
      }
    } while (strm.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&strm);
  return Z_OK;
}

int inf(FILE *source, FILE *dest) {
  z_stream strm{};
  unsigned char in[kStreamChunk];
  unsigned char out[kStreamChunk];
  int ret = inflateInit(&strm);
  if (ret != Z_OK) return ret;
  do {
    strm.avail_in = static_cast<uInt>(fread(in, 1, kStreamChunk, source));
    if (ferror(source)) {
      inflateEnd(&strm);
      return Z_ERRNO;
    }
    // The source ended before the stream did. ret is not Z_STREAM_END here, so the final return
    // gives Z_DATA_ERROR.
    if (strm.avail_in == 0) break;
    strm.next_in = in;
    do {
      strm.avail_out = kStreamChunk;
      strm.next_out = out;
      ret = inflate(&strm, Z_NO_FLUSH);
      switch (ret) {
        case Z_STREAM_ERROR:
        case Z_NEED_DICT:
        case Z_DATA_ERROR:
        case Z_MEM_ERROR:
          inflateEnd(&strm);
          return ret == Z_NEED_DICT || ret == Z_STREAM_ERROR ? Z_DATA_ERROR : ret;
      }
      size_t have = kStreamChunk - strm.avail_out;
      if (fwrite(out, 1, have, dest) != have || ferror(dest)) {
        inflateEnd(&strm);
        return Z_ERRNO;
      }
    } while (strm.avail_out == 0);
  } while (ret != Z_STREAM_END);
  inflateEnd(&strm);
  return ret == Z_STREAM_END ? Z_OK : Z_DATA_ERROR;
}

void zerr(int ret) {
  fputs("zpipe: ", stderr);
  switch (ret) {
    case Z_ERRNO:
      if (ferror(stdin)) fputs("error reading stdin\n", stderr);
      if (ferror(stdout)) fputs("error writing stdout\n", stderr);
      break;
    case Z_STREAM_ERROR:
      fputs("invalid compression level\n", stderr);
      break;
    case Z_DATA_ERROR:
      fputs("invalid or incomplete deflate data\n", stderr);
      break;
    case Z_MEM_ERROR:
      fputs("out of memory\n", stderr);
      break;
    case Z_VERSION_ERROR:
      fputs("zlib version mismatch!\n", stderr);
  }
}
