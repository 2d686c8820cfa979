/*
 * Checks decoding, resizing and encoding on a four-colour picture whose expected pixels are known
 * by position. JPEG is lossy, so colours are sampled well inside each quadrant and compared with a
 * tolerance, while sizes must match exactly. Broken input must come back as an error.
 */
#include "devicetools/ops/image.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "devicetools/ops/images_test.h"

namespace devicetools::ops {
namespace {

void ExpectNear(const Image& img, int x, int y, int r, int g, int b) {
  const uint8_t* p = img.At(x, y);
  EXPECT_LE(std::abs(p[0] - r), 40) << "red at " << x << "," << y;
  EXPECT_LE(std::abs(p[1] - g), 40) << "green at " << x << "," << y;
  EXPECT_LE(std::abs(p[2] - b), 40) << "blue at " << x << "," << y;
  // Alpha is compared exactly: the JPEG carries none, so the decoder has to fill in 255.
  EXPECT_EQ(p[3], 255);
}

TEST(ImageTest, EncodeDecodeKeepsSizeAndContent) {
  auto jpeg = EncodeJPEG(Quadrants(64, 48), 90);
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  auto img = DecodeJPEG(*jpeg);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->Width, 64);
  EXPECT_EQ(img->Height, 48);
  ExpectNear(*img, 8, 8, 255, 0, 0);
  ExpectNear(*img, 56, 8, 0, 255, 0);
  ExpectNear(*img, 8, 40, 0, 0, 255);
  ExpectNear(*img, 56, 40, 255, 255, 255);
}

TEST(ImageTest, ScaledDecodingStaysAtLeastTheRequestedSize) {
  auto jpeg = EncodeJPEG(Quadrants(640, 480), 90);
  ASSERT_TRUE(jpeg);
  struct Case {
    int min_w, min_h, want_w, want_h;
  };
  // {700, 10} asks for more width than the picture has, so the full size comes back although it is
  // below the minimum; {0, 0} turns scaling off.
  const Case cases[] = {{80, 60, 80, 60},     {81, 60, 160, 120},  {100, 100, 160, 120},
                        {640, 480, 640, 480}, {700, 10, 640, 480}, {0, 0, 640, 480}};
  for (const auto& c : cases) {
    auto img = DecodeJPEG(*jpeg, c.min_w, c.min_h);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->Width, c.want_w) << c.min_w << "x" << c.min_h;
    EXPECT_EQ(img->Height, c.want_h) << c.min_w << "x" << c.min_h;
  }
}

TEST(ImageTest, ResizeIgnoresTheAspectRatio) {
  Image out = Resize(Quadrants(160, 90), 80, 60);
  EXPECT_EQ(out.Width, 80);
  EXPECT_EQ(out.Height, 60);
  ASSERT_EQ(out.Pix.size(), 80u * 60u * 4u);
  ExpectNear(out, 10, 10, 255, 0, 0);
  ExpectNear(out, 70, 10, 0, 255, 0);
  ExpectNear(out, 10, 50, 0, 0, 255);
  ExpectNear(out, 70, 50, 255, 255, 255);
}

TEST(ImageTest, GarbageIsNotAJPEG) {
  // Opens with valid JPEG markers but holds no picture header, so reading the header is what
  // fails.
  auto img = DecodeJPEG("\xFF\xD8\xFF\xE0SIMJPEG");
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Message().rfind("invalid JPEG format: ", 0), 0u) << img.error().Message();
  EXPECT_FALSE(DecodeJPEG(""));
}

}  // namespace
}  // namespace devicetools::ops
