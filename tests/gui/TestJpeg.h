// Pictures as peers and files hold them: JPEGs made with libjpeg from one colour or columns
// of colours.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <jpeglib.h>

#include <QColor>

// A JPEG with the given chroma factors: one colour, or columns from `colourAt`; baseline, or
// in libjpeg's own progression of ten scans.
inline std::vector<unsigned char> Jpeg(int w, int h, int hs, int vs, QColor colour,
                                       std::function<QColor(int x)> colourAt = nullptr, bool progressive = false) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = unsigned(w);
  c.image_height = unsigned(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  c.comp_info[0].h_samp_factor = hs;
  c.comp_info[0].v_samp_factor = vs;
  c.comp_info[1].h_samp_factor = c.comp_info[1].v_samp_factor = 1;
  c.comp_info[2].h_samp_factor = c.comp_info[2].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(size_t(w) * 3);
  for (int x = 0; x < w; ++x) {
    const QColor c = colourAt ? colourAt(x) : colour;
    row[size_t(x) * 3] = uchar(c.red());
    row[size_t(x) * 3 + 1] = uchar(c.green());
    row[size_t(x) * 3 + 2] = uchar(c.blue());
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<unsigned char> bytes(out, out + size);
  free(out);
  return bytes;
}
