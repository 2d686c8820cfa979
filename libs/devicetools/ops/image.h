// Images of the operations: JPEG decoding (libjpeg-turbo, with its scaled decoding),
// approximate bilinear resizing and JPEG encoding, on plain RGBA pixel buffers.
//
// Pure functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace devicetools::ops {

// RGBA, 8 bits per channel, rows top to bottom, 4 * Width bytes per row.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;

  // The four channels of pixel (x, y).
  const uint8_t* At(int x, int y) const { return &Pix[(static_cast<size_t>(y) * Width + x) * 4]; }
};

// Decodes a JPEG. With min_width and min_height above 0, decodes at the smallest of
// libjpeg's scales (1/8 steps) whose size is still at least that in both directions.
errors::Result<Image> DecodeJPEG(std::string_view jpeg, int min_width = 0, int min_height = 0);

// The whole image scaled to exactly width x height (aspect ratio not kept), with a
// triangle (bilinear) filter. width and height must be above 0.
Image Resize(const Image& src, int width, int height);

// Baseline JPEG, 4:2:0, quality 1 to 100.
errors::Result<std::string> EncodeJPEG(const Image& img, int quality);

}  // namespace devicetools::ops
