// JPEG helpers shared by the media and GUI code: a memory decoder to raw planar YCbCr, an
// encoder of 32-bit pictures into a 2 MiB memory buffer, the standard Huffman tables that
// motion-JPEG pictures leave out, and the EXIF orientation reader.
//
// Decoder output, option 0 (planar, 16-aligned; hf, vf = chroma factors 1 or 2):
//
//   +--------------------------+  Y: rows of Ys = (W + 15) & ~15 bytes,
//   | Y   Ys x Hp              |     Hp = (H + 15) & ~15 rows
//   +-------------+------------+
//   | U  Cs x Hp/vf|             U, V: rows of Cs = (ceil(W / hf) + 15) & ~15 bytes
//   +-------------+              (rounded up, so that an odd width's last chroma block
//   | V  Cs x Hp/vf|              still fits its row)
//   +-------------+
//
// Option non-zero (packed I420): Y rows W bytes apart, U after W x H bytes with rows W/2
// apart, V after W x H / 4 more; only for 4:2:0 pictures whose size is a whole number of
// 16 x 16 blocks, since libjpeg writes whole blocks.
#pragma once

#include <cstddef>
#include <cstdint>

struct OxMediaJPEGDec_t;
struct jpeg_decompress_struct;

constexpr size_t OXMEDIA_JPEG_OUT_BYTES = 2097152;  // the memory destination's one buffer
constexpr size_t OXMEDIA_JPEG_OWN_SLACK = 16384;    // extra room of a decoder-owned buffer
// A decoder-owned buffer grows at most this far (an 8192 x 8192 4:2:0 picture fits), so a
// header cannot make it allocate gigabytes.
constexpr size_t OXMEDIA_JPEG_OWN_MAX_BYTES = size_t(128) << 20;

// Bytes the decoder writes for a picture: planar layout (option 0) or packed I420; 0 when
// the sampling cannot be laid out (factors other than 1 or 2, chroma larger than luma, the
// two chroma components sampled differently, or packed I420 of a size it cannot hold).
struct OxMediaJPEGLayout {
  unsigned yStride, cStride;  // row distances
  unsigned yRows, cRows;      // rows of the Y plane and of each chroma plane
  unsigned hFactor, vFactor;  // chroma factors
  size_t bytes;               // all three planes
};
bool OxMediaJPEG_Layout(unsigned width, unsigned height, const int hSamp[3], const int vSamp[3],
                        int option, OxMediaJPEGLayout *out);

// Creates a decoder writing into `output` of `capacity` bytes; a null output makes the
// decoder allocate (and grow) a buffer of its own. *ctx is null on failure; returns 0 or -1.
int OxMediaVideo_InitJPEG(OxMediaJPEGDec_t **ctx, uint8_t *output, size_t capacity, int option);
// Bounds the work of one picture for a decoder of a peer's pictures (0: no bound). A picture
// of more than `maxPixels` (width x height from its header) is refused before any of it is
// decoded. Each scan of a progressive picture walks again every block of the components it
// covers: the decode is refused as soon as its scans together have walked more than
// `maxScanBlocks` blocks, so that a small file of thousands of scans costs no more than a
// few dozen passes over a picture.
void OxMediaVideo_SetJPEGLimits(OxMediaJPEGDec_t *ctx, uint64_t maxPixels, uint64_t maxScanBlocks);
// Decodes one picture; the output buffer, or null when the data is not a 3-component JPEG
// that fits the output and the limits, or libjpeg fails. Truncated data decodes as far as
// it goes.
uint8_t *OxMediaVideo_DecodeJPEG(OxMediaJPEGDec_t *ctx, const uint8_t *data, unsigned length);
// Width and height of the last picture (as in its header, also for one the limits refused)
// and its chroma factors.
void OxMediaVideo_GetLastDecodedSize(OxMediaJPEGDec_t *ctx, unsigned *width, unsigned *height,
                                     unsigned *hFactor, unsigned *vFactor);
// Planar layout of the last picture (valid after a successful decode).
OxMediaJPEGLayout OxMediaVideo_GetLastLayout(OxMediaJPEGDec_t *ctx);
// Frees the context; null is ignored.
void OxMediaVideo_CloseJPEG(OxMediaJPEGDec_t *ctx);

// Encodes width x height pixels of 4 bytes (B, G, R, X), rows `stride` bytes apart, at
// quality 75 into `output` (OXMEDIA_JPEG_OUT_BYTES). Returns the compressed length, or -1
// when the sizes are not usable or the JPEG does not fit the buffer.
int OxMediaVideo_EncodeJPEG(const uint8_t *picture, int width, int height, int stride,
                            uint8_t *output);

// EXIF orientation 1..8 (0 when the tag holds something else), or -1 when there is none.
// Reads nothing outside data[0, length).
int readJpegExifOrientation(const uint8_t *data, unsigned length);

// Installs the four standard Huffman tables (luminance and chrominance, DC and AC).
void std_huff_tables(jpeg_decompress_struct *dinfo);

// The last libjpeg message of the calling thread.
const char *OxMediaJPEG_LastError();
