// Images shared by the tests of this package.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devicetools/ops/image.h"

namespace devicetools::ops {

// Four quadrants: red, green / blue, white; opaque.
inline Image Quadrants(int w, int h) {
  Image img;
  img.Width = w;
  img.Height = h;
  img.Pix.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.Pix[(static_cast<size_t>(y) * w + x) * 4];
      const bool right = x >= w / 2, bottom = y >= h / 2;
      p[0] = right != bottom ? 0 : 255;
      p[1] = right ? 255 : 0;
      p[2] = bottom ? 255 : 0;
      p[3] = 255;
    }
  }
  return img;
}

}  // namespace devicetools::ops
