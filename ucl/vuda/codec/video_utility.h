// Pixel operations of the video encoder input path on 8-bit YUV 4:2:0 pictures: halving a
// picture in place and turning a plane by 90, 180 or 270 degrees.
//
// Averages truncate: (a + b) >> 1 and (a + b + c + d) >> 2. Nothing here allocates.
#pragma once

#include <cstdint>

// Halves the I420 picture in `buffer` in place: on input the luma plane has rows of
// `stride` bytes (height rows), followed by the U and V planes with rows of stride / 2
// bytes (height / 2 rows each). On output the buffer starts with a packed I420 picture of
// (width / 2) x (height / 2): each luma byte the average of a 2 x 2 block, each chroma byte
// the average of a horizontal pair on every other chroma row. Nothing happens when
// height < 2; the chroma planes are left as they are when height < 4.
void YUV_ScaleDown2(uint8_t *buffer, int width, int height, int stride);

// Turns a plane of width x height bytes (rows of `srcStride` bytes) 90 degrees clockwise
// into a packed plane of height x width (rows of `height` bytes). Returns height.
int BlockRotate90(uint8_t *dst, const uint8_t *src, int srcStride, int width, int height);
// The same counter-clockwise.
int BlockRotate270(uint8_t *dst, const uint8_t *src, int srcStride, int width, int height);
// Turns the plane by 180 degrees into a destination with the same stride: the byte at
// (row i, column j) goes to (row height - 1 - i, column stride - 1 - j), so with a stride
// above the width the picture ends up right-aligned in each row. Returns height.
int BlockRotate180(uint8_t *dst, const uint8_t *src, int stride, int width, int height);
