#include "media/OxMediaJPEG.h"

#include <cstdarg>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "app/LogStore.h"

namespace {

// Per thread: decoders run on the engine thread and the GUI thread at once.
thread_local char errStr[JMSG_LENGTH_MAX];

// Fed to libjpeg when the data runs out, so truncated pictures end cleanly.
const JOCTET mybuffer[2] = {0xFF, JPEG_EOI};

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

}  // namespace

struct OxMediaJPEGDec_t {
  jpeg_decompress_struct dinfo;
  ErrorManager err;
  jpeg_progress_mgr progress;  // the scan bound; libjpeg calls it between rows of every scan
  uint64_t maxPixels;          // 0: no bound
  uint64_t maxScanBlocks;      // 0: no bound
  int countedScan;             // the scans walked so far, and their blocks
  uint64_t scanBlocks;
  int option;
  unsigned hFactor, vFactor;
  uint8_t *output;
  size_t capacity;
  bool ownsOutput;
  unsigned width, height;
  OxMediaJPEGLayout layout;
};

namespace {

void my_output_message(j_common_ptr cinfo) {
  (*cinfo->err->format_message)(cinfo, errStr);
  LogWrite("ERROR_OXMEDIA : OxMediaVideo_InitJPEG my_output_message: %s\n", errStr);
}

[[noreturn]] void my_error_exit(j_common_ptr cinfo) {
  LogWriteText("ERROR_OXMEDIA : OxMediaVideo_InitJPEG my_error_exit\n");
  my_output_message(cinfo);
  longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->jump, 1);
}

// Warnings are logged too, but libjpeg only reports the first ones of a kind.
void InstallErrorManager(ErrorManager *err) {
  jpeg_std_error(&err->pub);
  err->pub.error_exit = my_error_exit;
  err->pub.output_message = my_output_message;
}

void init_mem_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_mem_input_buffer(j_decompress_ptr dinfo) {
  WARNMS(dinfo, JWRN_JPEG_EOF);
  dinfo->src->next_input_byte = mybuffer;
  dinfo->src->bytes_in_buffer = sizeof mybuffer;
  return TRUE;
}

void skip_input_data(j_decompress_ptr dinfo, long n) {
  if (n <= 0) return;
  jpeg_source_mgr *src = dinfo->src;
  while (static_cast<size_t>(n) > src->bytes_in_buffer) {
    n -= static_cast<long>(src->bytes_in_buffer);
    fill_mem_input_buffer(dinfo);
  }
  src->next_input_byte += n;
  src->bytes_in_buffer -= static_cast<size_t>(n);
}

// The memory destination: one caller buffer of OXMEDIA_JPEG_OUT_BYTES, handed over
// through the compressor's client data. A JPEG that does not fit fails the encoding.
void my_init_destination(j_compress_ptr cinfo) {
  cinfo->dest->next_output_byte = static_cast<JOCTET *>(cinfo->client_data);
  cinfo->dest->free_in_buffer = OXMEDIA_JPEG_OUT_BYTES;
}

boolean my_empty_output_buffer(j_compress_ptr cinfo) {
  ERREXIT(cinfo, JERR_BUFFER_SIZE);
  return FALSE;
}

void my_term_destination(j_compress_ptr) {}

// ITU-T T.81 Annex K.3: count bytes (first one unused, then code lengths 1..16), symbols.
const UINT8 kDcLumBits[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const UINT8 kDcLumVal[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const UINT8 kDcChromBits[17] = {0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const UINT8 kDcChromVal[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const UINT8 kAcLumBits[17] = {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const UINT8 kAcLumVal[] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51,
    0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1,
    0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18,
    0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
    0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92,
    0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8,
    0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2,
    0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const UINT8 kAcChromBits[17] = {0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const UINT8 kAcChromVal[] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07,
    0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09,
    0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25,
    0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38,
    0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56,
    0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74,
    0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6,
    0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2,
    0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

void add_huff_table(j_decompress_ptr dinfo, JHUFF_TBL **slot, const UINT8 *bits,
                    const UINT8 *val) {
  if (*slot == nullptr) *slot = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(dinfo));
  std::memcpy((*slot)->bits, bits, sizeof((*slot)->bits));
  int symbols = 0;
  for (int len = 1; len <= 16; ++len) symbols += bits[len];
  std::memcpy((*slot)->huffval, val, static_cast<size_t>(symbols));
  (*slot)->sent_table = FALSE;
}

unsigned AlignUp16(unsigned v) { return (v + 15u) & ~15u; }

}  // namespace

void std_huff_tables(jpeg_decompress_struct *dinfo) {
  add_huff_table(dinfo, &dinfo->dc_huff_tbl_ptrs[0], kDcLumBits, kDcLumVal);
  add_huff_table(dinfo, &dinfo->ac_huff_tbl_ptrs[0], kAcLumBits, kAcLumVal);
  add_huff_table(dinfo, &dinfo->dc_huff_tbl_ptrs[1], kDcChromBits, kDcChromVal);
  add_huff_table(dinfo, &dinfo->ac_huff_tbl_ptrs[1], kAcChromBits, kAcChromVal);
}

const char *OxMediaJPEG_LastError() { return errStr; }

bool OxMediaJPEG_Layout(unsigned width, unsigned height, const int hSamp[3], const int vSamp[3],
                        int option, OxMediaJPEGLayout *out) {
  *out = OxMediaJPEGLayout{};
  if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    return false;
  // Chroma must be sampled alike in both components, and luma at least as finely, by a
  // whole factor of 1 or 2: the only layouts the readers of the planes know.
  if (hSamp[1] != hSamp[2] || vSamp[1] != vSamp[2]) return false;
  if (hSamp[1] <= 0 || vSamp[1] <= 0) return false;
  if (hSamp[0] % hSamp[1] != 0 || vSamp[0] % vSamp[1] != 0) return false;
  const unsigned hf = static_cast<unsigned>(hSamp[0] / hSamp[1]);
  const unsigned vf = static_cast<unsigned>(vSamp[0] / vSamp[1]);
  if (hf < 1 || hf > 2 || vf < 1 || vf > 2) return false;
  out->hFactor = hf;
  out->vFactor = vf;
  if (option == 0) {
    out->yStride = AlignUp16(width);
    out->yRows = AlignUp16(height);
    out->cStride = AlignUp16((width + hf - 1) / hf);
    out->cRows = out->yRows / vf;
  } else {
    // Packed rows take libjpeg's whole blocks only when the size is a whole number of MCUs.
    if (hf != 2 || vf != 2 || width % 16 != 0 || height % 16 != 0) return false;
    out->yStride = width;
    out->yRows = height;
    out->cStride = width / 2;
    out->cRows = height / 2;
  }
  out->bytes = size_t(out->yStride) * out->yRows + 2 * size_t(out->cStride) * out->cRows;
  return true;
}

int OxMediaVideo_InitJPEG(OxMediaJPEGDec_t **ctxOut, uint8_t *output, size_t capacity,
                          int option) {
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_InitJPEG\n");
  *ctxOut = nullptr;
  auto *ctx = static_cast<OxMediaJPEGDec_t *>(std::calloc(1, sizeof(OxMediaJPEGDec_t)));
  if (ctx == nullptr) {
    LogWriteText("ERROR_OXMEDIA : OxMediaVideo_InitJPEG error malloc\n");
    return -1;
  }
  ctx->output = output;
  ctx->capacity = output != nullptr ? capacity : 0;
  ctx->option = option;
  ctx->dinfo.err = &ctx->err.pub;
  InstallErrorManager(&ctx->err);
  if (setjmp(ctx->err.jump)) {
    LogWrite("ERROR_OXMEDIA : OxMediaVideo_InitJPEG error: %s\n", errStr);
    jpeg_destroy_decompress(&ctx->dinfo);
    std::free(ctx);
    return -1;
  }
  jpeg_create_decompress(&ctx->dinfo);
  ctx->dinfo.client_data = ctx;
  if (ctx->dinfo.src == nullptr) {
    ctx->dinfo.src = static_cast<jpeg_source_mgr *>((*ctx->dinfo.mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(&ctx->dinfo), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
  }
  ctx->dinfo.src->init_source = init_mem_source;
  ctx->dinfo.src->fill_input_buffer = fill_mem_input_buffer;
  ctx->dinfo.src->skip_input_data = skip_input_data;
  ctx->dinfo.src->resync_to_restart = jpeg_resync_to_restart;
  ctx->dinfo.src->term_source = term_source;
  ctx->dinfo.src->bytes_in_buffer = 0;
  ctx->dinfo.src->next_input_byte = nullptr;
  // Keeps libjpeg-turbo's SIMD code to SSE2; read once when its SIMD support starts.
  static std::once_flag simdOnce;
  std::call_once(simdOnce, [] { setenv("JSIMD_FORCESSE2", "1", 1); });
  *ctxOut = ctx;
  return 0;
}

namespace {

// Points the Y, U and V row tables of one band at their rows in the planes.
void BandRows(const OxMediaJPEGLayout &l, uint8_t *y, uint8_t *u, uint8_t *v, unsigned bandRow,
              int v0, int vc, JSAMPROW *yRows, JSAMPROW *uRows, JSAMPROW *vRows) {
  // Rows past a plane's end are never written by libjpeg (it stops at the component's own
  // height); pointing them at the last row keeps even a surprise inside the buffer.
  const unsigned yCount = 8u * static_cast<unsigned>(v0);
  for (unsigned i = 0; i < yCount; ++i) {
    const unsigned r = bandRow + i < l.yRows ? bandRow + i : l.yRows - 1;
    yRows[i] = y + size_t(r) * l.yStride;
  }
  // A chroma row of this band: the luma row itself when chroma is not halved vertically,
  // else half the band's first row plus its place in the band.
  const unsigned cFirst = vc == v0 ? bandRow : bandRow / 2;
  const unsigned cCount = 8u * static_cast<unsigned>(vc);
  for (unsigned i = 0; i < cCount; ++i) {
    const unsigned r = cFirst + i < l.cRows ? cFirst + i : l.cRows - 1;
    uRows[i] = u + size_t(r) * l.cStride;
    vRows[i] = v + size_t(r) * l.cStride;
  }
}

// A picture the decoder will not lay out: the reason goes where libjpeg's messages go,
// and out through the decode's own error line.
__attribute__((format(printf, 1, 2))) void Refuse(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(errStr, sizeof errStr, fmt, ap);
  va_end(ap);
  LogWrite("ERROR_OXMEDIA : OxMediaVideo_DecodeJPEG error : %s\n", errStr);
}

// Called by libjpeg while it reads the scans of a picture (at least once per scan, before
// its rows of blocks): each new scan adds the blocks of its components, and a total past the
// bound ends the decode through the error jump.
void ScanBound(j_common_ptr common) {
  auto *d = reinterpret_cast<j_decompress_ptr>(common);
  auto *ctx = static_cast<OxMediaJPEGDec_t *>(d->client_data);
  if (d->input_scan_number == ctx->countedScan) return;
  ctx->countedScan = d->input_scan_number;
  for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
    ctx->scanBlocks += uint64_t(d->cur_comp_info[i]->width_in_blocks) * d->cur_comp_info[i]->height_in_blocks;
  if (ctx->scanBlocks > ctx->maxScanBlocks) {
    std::snprintf(errStr, sizeof errStr, "scan %d: more than %llu blocks walked", d->input_scan_number,
                  static_cast<unsigned long long>(ctx->maxScanBlocks));
    longjmp(ctx->err.jump, 1);  // logged there, like libjpeg's own errors
  }
}

// The decode proper; libjpeg errors longjmp back to the caller's jump point.
bool DecodeInto(OxMediaJPEGDec_t *ctx) {
  jpeg_decompress_struct &d = ctx->dinfo;
  const unsigned h = d.image_height;
  uint8_t *y = ctx->output;
  uint8_t *u = y + size_t(ctx->layout.yStride) * ctx->layout.yRows;
  uint8_t *v = u + size_t(ctx->layout.cStride) * ctx->layout.cRows;
  const int v0 = d.comp_info[0].v_samp_factor;
  const int vc = d.comp_info[1].v_samp_factor;

  d.raw_data_out = TRUE;
  d.out_color_space = JCS_YCbCr;
  d.dct_method = JDCT_IFAST;
  if (d.dc_huff_tbl_ptrs[0] == nullptr && d.dc_huff_tbl_ptrs[1] == nullptr &&
      d.ac_huff_tbl_ptrs[0] == nullptr && d.ac_huff_tbl_ptrs[1] == nullptr)
    std_huff_tables(&d);
  jpeg_start_decompress(&d);

  JSAMPROW yRows[32], uRows[32], vRows[32];
  JSAMPARRAY planes[3] = {yRows, uRows, vRows};
  const unsigned band = 8u * static_cast<unsigned>(v0);
  const unsigned bands = (h + band - 1) / band;
  // One pass per band, counted up front, so a band that yields nothing cannot stall us.
  for (unsigned b = 0; b < bands && d.output_scanline < d.output_height; ++b) {
    BandRows(ctx->layout, y, u, v, b * band, v0, vc, yRows, uRows, vRows);
    if (jpeg_read_raw_data(&d, planes, band) == 0)
      LogWriteText("ERROR_OXMEDIA : jpeg_read_raw_data() returned 0\n");
  }
  jpeg_finish_decompress(&d);
  return true;
}

}  // namespace

void OxMediaVideo_SetJPEGLimits(OxMediaJPEGDec_t *ctx, uint64_t maxPixels, uint64_t maxScanBlocks) {
  if (ctx == nullptr) return;
  ctx->maxPixels = maxPixels;
  ctx->maxScanBlocks = maxScanBlocks;
  ctx->progress = jpeg_progress_mgr{};
  ctx->progress.progress_monitor = ScanBound;
  ctx->dinfo.progress = maxScanBlocks != 0 ? &ctx->progress : nullptr;
}

uint8_t *OxMediaVideo_DecodeJPEG(OxMediaJPEGDec_t *ctx, const uint8_t *data, unsigned length) {
  if (ctx == nullptr) return nullptr;
  jpeg_decompress_struct &d = ctx->dinfo;
  if (setjmp(ctx->err.jump)) {
    LogWrite("ERROR_OXMEDIA : OxMediaVideo_DecodeJPEG error : %s\n", errStr);
    jpeg_abort_decompress(&d);
    return nullptr;
  }
  d.src->next_input_byte = data;
  d.src->bytes_in_buffer = data != nullptr ? length : 0;
  jpeg_read_header(&d, TRUE);
  ctx->countedScan = 0;
  ctx->scanBlocks = 0;
  ctx->width = d.image_width;
  ctx->height = d.image_height;

  // Everything below trusts the header only after these checks: a size within the bound,
  // three components whose sampling has a planar layout, and planes that fit the output.
  if (ctx->maxPixels != 0 && uint64_t(d.image_width) * d.image_height > ctx->maxPixels) {
    Refuse("%u x %u is more than %llu pixels", d.image_width, d.image_height,
           static_cast<unsigned long long>(ctx->maxPixels));
    jpeg_abort_decompress(&d);
    return nullptr;
  }
  if (d.num_components != 3) {
    Refuse("%d components", d.num_components);
    jpeg_abort_decompress(&d);
    return nullptr;
  }
  int hs[3], vs[3];
  int maxH = 1, maxV = 1;
  for (int c = 0; c < 3; ++c) {
    hs[c] = d.comp_info[c].h_samp_factor;
    vs[c] = d.comp_info[c].v_samp_factor;
    if (hs[c] > maxH) maxH = hs[c];
    if (vs[c] > maxV) maxV = vs[c];
  }
  OxMediaJPEGLayout layout;
  if (hs[0] != maxH || vs[0] != maxV ||
      !OxMediaJPEG_Layout(d.image_width, d.image_height, hs, vs, ctx->option, &layout)) {
    Refuse("sampling %dx%d,%dx%d,%dx%d", hs[0], vs[0], hs[1], vs[1], hs[2], vs[2]);
    jpeg_abort_decompress(&d);
    return nullptr;
  }
  if (ctx->ownsOutput || ctx->output == nullptr) {
    const size_t need = layout.bytes + OXMEDIA_JPEG_OWN_SLACK;
    if (ctx->capacity < need && need <= OXMEDIA_JPEG_OWN_MAX_BYTES) {
      std::free(ctx->output);
      ctx->output = static_cast<uint8_t *>(std::malloc(need));
      ctx->capacity = ctx->output != nullptr ? need : 0;
      ctx->ownsOutput = true;
    }
  }
  if (ctx->output == nullptr || layout.bytes > ctx->capacity) {
    Refuse("%u x %u does not fit %zu bytes", d.image_width, d.image_height, ctx->capacity);
    jpeg_abort_decompress(&d);
    return nullptr;
  }
  ctx->layout = layout;
  ctx->hFactor = layout.hFactor;
  ctx->vFactor = layout.vFactor;
  LogWrite("INFO_OXMEDIA : OxMediaVideo_DecodeJPEG : %d x %d \n", int(d.image_width),
           int(d.image_height));
  if (ctx->option == 0) {
    LogWrite("INFO_OXMEDIA : OxMediaVideo_DecodeJPEG : %d , %d , %d\n", vs[0], vs[1], vs[2]);
    LogWrite("INFO_OXMEDIA : OxMediaVideo_DecodeJPEG : %d , %d , %d\n", int(layout.yStride),
             int(layout.cStride), int(layout.cStride));
    LogWrite("INFO_OXMEDIA : OxMediaVideo_DecodeJPEG : %d , %d\n", int(layout.hFactor),
             int(layout.vFactor));
    LogWrite("INFO_OXMEDIA : OxMediaVideo_DecodeJPEG : %d , %d\n", maxH, maxV);
  }
  DecodeInto(ctx);
  return ctx->output;
}

void OxMediaVideo_GetLastDecodedSize(OxMediaJPEGDec_t *ctx, unsigned *width, unsigned *height,
                                     unsigned *hFactor, unsigned *vFactor) {
  if (ctx == nullptr) return;
  if (width) *width = ctx->width;
  if (height) *height = ctx->height;
  if (hFactor) *hFactor = ctx->hFactor;
  if (vFactor) *vFactor = ctx->vFactor;
}

OxMediaJPEGLayout OxMediaVideo_GetLastLayout(OxMediaJPEGDec_t *ctx) {
  return ctx != nullptr ? ctx->layout : OxMediaJPEGLayout{};
}

void OxMediaVideo_CloseJPEG(OxMediaJPEGDec_t *ctx) {
  LogWriteText("INFO_OXMEDIA : OxMediaVideo_CloseJPEG\n");
  if (ctx == nullptr) return;
  jpeg_destroy_decompress(&ctx->dinfo);
  if (ctx->ownsOutput) std::free(ctx->output);
  std::free(ctx);
}

int OxMediaVideo_EncodeJPEG(const uint8_t *picture, int width, int height, int stride,
                            uint8_t *output) {
  LogWrite("INFO_OXMEDIA : OxMediaVideo_EncodeJPEG :%p->%p %d, %d, %d\n",
           static_cast<const void *>(picture), static_cast<void *>(output), width, height,
           stride);
  if (picture == nullptr || output == nullptr || width <= 0 || height <= 0 ||
      width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION || stride / 4 < width)
    return -1;
  // Kept outside the jump's reach: only these two survive a longjmp.
  static thread_local jpeg_compress_struct cinfo;
  static thread_local ErrorManager err;
  static thread_local jpeg_destination_mgr dest;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = &err.pub;
  InstallErrorManager(&err);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return -1;
  }
  jpeg_create_compress(&cinfo);
  dest.init_destination = my_init_destination;
  dest.empty_output_buffer = my_empty_output_buffer;
  dest.term_destination = my_term_destination;
  cinfo.dest = &dest;
  cinfo.client_data = output;
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(picture + size_t(cinfo.next_scanline) * size_t(stride));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  const int length = static_cast<int>(OXMEDIA_JPEG_OUT_BYTES - dest.free_in_buffer);
  jpeg_destroy_compress(&cinfo);
  return length;
}

// ---------------------------------------------------------------------------------------
// EXIF orientation.
//
//   FF D8 ... FF E1 <L:16 BE> "Exif" 00 00 <TIFF header: "II"|"MM" 2A 00, IFD0 offset:32>
//   IFD: <count:16> count x { tag:16, type:16, count:32, value-or-offset:32 } in TIFF order
// Every offset is from the TIFF header; nothing outside the TIFF data is read.

namespace {

struct Tiff {
  const uint8_t *base;
  size_t size;
  bool little;

  bool has(size_t off, size_t n) const { return off <= size && n <= size - off; }
  uint16_t u16(size_t off) const {
    const uint8_t *p = base + off;
    return little ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
  }
  uint32_t u32(size_t off) const {
    const uint8_t *p = base + off;
    return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                        uint32_t(p[3]) << 24
                  : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
                        uint32_t(p[3]);
  }
};

constexpr unsigned kTiffTypeSize[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
constexpr int kMaxExifDepth = 5;

// Value of an orientation entry whose bytes start at `off`, as a double (100 when the
// type is not a number).
double ReadTiffNumber(const Tiff &t, unsigned type, size_t off) {
  switch (type) {
    case 1: return t.base[off];
    case 6: return static_cast<int8_t>(t.base[off]);
    case 3: return t.u16(off);
    case 8: return static_cast<int16_t>(t.u16(off));
    case 4: return t.u32(off);
    case 9: return static_cast<int32_t>(t.u32(off));
    case 5: {
      const uint32_t den = t.u32(off + 4);
      return den == 0 ? 0.0 : double(t.u32(off)) / double(den);
    }
    case 10: {
      const int32_t den = static_cast<int32_t>(t.u32(off + 4));
      return den == 0 ? 0.0 : double(static_cast<int32_t>(t.u32(off))) / double(den);
    }
    case 11: {
      const uint32_t bits = t.u32(off);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    case 12: {
      const uint64_t bits = uint64_t(t.u32(t.little ? off + 4 : off)) << 32 |
                            t.u32(t.little ? off : off + 4);
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
    default: return 100;
  }
}

// Directories can point at each other (or themselves): each is walked once, and the walk
// reads at most kMaxExifEntries entries in all, so a crafted segment costs a bounded pass.
// Real pictures hold a few dozen entries over two or three directories.
constexpr unsigned kMaxExifEntries = 1024;
constexpr size_t kMaxExifDirs = 64;

struct ExifWalk {
  size_t visited[kMaxExifDirs];
  size_t dirs = 0;
  unsigned entriesLeft = kMaxExifEntries;

  // False when the directory at `off` was walked already or no more can be taken.
  bool enter(size_t off) {
    for (size_t i = 0; i < dirs; ++i)
      if (visited[i] == off) return false;
    if (dirs == kMaxExifDirs) return false;
    visited[dirs++] = off;
    return true;
  }
};

void processEXIFDir(const Tiff &t, size_t dirOff, int depth, ExifWalk &walk, int *orientation, int *found) {
  if (depth >= kMaxExifDepth || !t.has(dirOff, 2) || !walk.enter(dirOff)) return;
  const unsigned entries = t.u16(dirOff);
  for (unsigned i = 0; i < entries; ++i) {
    const size_t e = dirOff + 2 + size_t(i) * 12;
    if (!t.has(e, 12) || walk.entriesLeft == 0) return;
    --walk.entriesLeft;
    const unsigned tag = t.u16(e), type = t.u16(e + 2);
    const uint32_t count = t.u32(e + 4);
    if (type > 12 || count > 65536) continue;
    const size_t bytes = size_t(count) * kTiffTypeSize[type];
    size_t valueOff = e + 8;
    if (bytes > 4) {
      valueOff = t.u32(e + 8);
      if (!t.has(valueOff, bytes)) continue;
    }
    if (tag == 0x0112) {
      if (*found == 0) {
        // A value too short for its type (count 0) is not a number either.
        const double v = bytes >= (kTiffTypeSize[type] ? kTiffTypeSize[type] : 1)
                             ? ReadTiffNumber(t, type, valueOff)
                             : 100;
        *orientation = (v >= 0.0 && v < 9.0) ? static_cast<int>(v) : 0;
      }
      ++*found;
    } else if (tag == 0x8769 || tag == 0xA005) {
      const uint32_t sub = t.u32(e + 8);
      if (sub < t.size) processEXIFDir(t, sub, depth + 1, walk, orientation, found);
    }
  }
}

}  // namespace

int readJpegExifOrientation(const uint8_t *data, unsigned length) {
  if (data == nullptr || length < 2 || data[0] != 0xFF || data[1] != 0xD8) return -1;
  size_t pos = 2;
  for (;;) {
    // A marker: 0xFF, fill bytes (0xFF) skipped, then its code.
    while (pos < length && data[pos] != 0xFF) ++pos;
    while (pos < length && data[pos] == 0xFF) ++pos;
    if (pos >= length) return -1;
    const uint8_t code = data[pos++];
    if (code == 0xD9 || code == 0xDA) return -1;
    if (length - pos < 2) return -1;
    const size_t L = size_t(data[pos]) << 8 | data[pos + 1];
    if (L < 2 || L > length - pos) return -1;
    const uint8_t *seg = data + pos + 2;
    const size_t segBytes = L - 2;
    if (code == 0xE1 && segBytes >= 4 && std::memcmp(seg, "Exif", 4) == 0) {
      // TIFF data: six bytes in, L - 10 bytes long.
      if (L < 18) return -1;
      Tiff t{seg + 6, L - 10, false};
      t.little = t.base[0] == 'I' && t.base[1] == 'I';
      const uint32_t first = t.u32(4);
      if (first < 8 || (first > 16 && first > L - 18)) return -1;
      int orientation = -1, found = 0;
      ExifWalk walk;
      processEXIFDir(t, first, 0, walk, &orientation, &found);
      return orientation;
    }
    pos += L;
  }
}
