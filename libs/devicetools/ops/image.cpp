/*
 * Turns JPEG bytes into RGBA pixels and back with TurboJPEG, and scales pixel buffers with
 * stb_image_resize. The decoder first picks a reduced size that still covers the wanted minimum,
 * so a resize afterwards has fewer pixels to read. The functions share no state: each decode or
 * encode makes its own TurboJPEG handle, freed on every return path.
 */
#include "devicetools/ops/image.h"

#include <turbojpeg.h>

#include <memory>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

#include "fmt/format.h"

namespace devicetools::ops {
namespace {

struct TJDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TJHandle = std::unique_ptr<void, TJDeleter>;

// With a null handle TurboJPEG gives its global message, the one left when a handle could not be
// created. The text is copied, so it outlives the handle.
std::string TJError(void* handle) { return tjGetErrorStr2(handle); }

}  // namespace

errors::Result<Image> DecodeJPEG(std::string_view jpeg, int min_width, int min_height) {
  TJHandle h(tjInitDecompress());
  if (!h) return errors::Failf("jpeg: {}", TJError(nullptr));
  auto* buf = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h.get(), buf, size, &width, &height, &subsamp, &colorspace) != 0) {
    return errors::Failf("invalid JPEG format: {}", TJError(h.get()));
  }
  int out_w = width, out_h = height;
  if (min_width > 0 && min_height > 0) {
    int n = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&n);
    for (int i = 0; factors != nullptr && i < n; ++i) {
      const int w = TJSCALED(width, factors[i]), h2 = TJSCALED(height, factors[i]);
      // The search starts from the full size, so scales that enlarge never win. For 640x480 and a
      // minimum of 81x60, 1/8 gives 80x60, too narrow, so 2/8 with 160x120 is kept.
      if (w >= min_width && h2 >= min_height &&
          w * static_cast<int64_t>(h2) < out_w * static_cast<int64_t>(out_h)) {
        out_w = w;
        out_h = h2;
      }
    }
  }
  Image img;
  img.Width = out_w;
  img.Height = out_h;
  img.Pix.resize(static_cast<size_t>(out_w) * out_h * 4);
  if (tjDecompress2(h.get(), buf, size, img.Pix.data(), out_w, out_w * 4, out_h, TJPF_RGBA,
                    TJFLAG_ACCURATEDCT) != 0) {
    return errors::Failf("invalid JPEG format: {}", TJError(h.get()));
  }
  return img;
}

Image Resize(const Image& src, int width, int height) {
  Image out;
  out.Width = width;
  out.Height = height;
  out.Pix.resize(static_cast<size_t>(width) * height * 4);
  stbir_resize_uint8_generic(src.Pix.data(), src.Width, src.Height, src.Width * 4, out.Pix.data(),
                             width, height, width * 4, 4, 3, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

errors::Result<std::string> EncodeJPEG(const Image& img, int quality) {
  TJHandle h(tjInitCompress());
  if (!h) return errors::Failf("jpeg: {}", TJError(nullptr));
  // A null buffer lets TurboJPEG allocate the output, which must then be released with tjFree on
  // both paths.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h.get(), img.Pix.data(), img.Width, img.Width * 4, img.Height, TJPF_RGBA, &out,
                  &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT) != 0) {
    std::string why = TJError(h.get());
    tjFree(out);
    return errors::Failf("jpeg: {}", why);
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return bytes;
}

}  // namespace devicetools::ops
