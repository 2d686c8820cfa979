/*
 * Checks the pipe and the multipart writer by the exact bytes and errors that come out. In the
 * pipe tests a second thread writes while the test thread reads or gives up, and in the
 * MultipartPipe tests the end of the inner scope joins that thread before the final checks. The
 * framing test needs no thread, since its sink appends to a string.
 */
#include "httpclient/io.h"

#include <gtest/gtest.h>

#include <thread>

#include "httpclient/multipart.h"

namespace http::client {
namespace {

TEST(PipeTest, WriteWaitsForTheReaderAndEndsCleanly) {
  Pipe p = NewPipe();
  std::jthread writer([&] {
    EXPECT_TRUE(p.writer->Write("hello "));
    EXPECT_TRUE(p.writer->Write("world"));
    p.writer->Close();
  });
  auto all = ReadAll(*p.reader);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "hello world");
}

TEST(PipeTest, ErrorsTravelToTheOtherEnd) {
  {
    Pipe p = NewPipe();
    // Declared after the pipe, so it is joined before the pipe is destroyed.
    std::jthread writer([&] {
      EXPECT_TRUE(p.writer->Write("part"));
      p.writer->CloseWithError(errors::Error("read failed"));
    });
    auto all = ReadAll(*p.reader);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().Message(), "read failed");
  }
  {
    Pipe p = NewPipe();
    std::jthread writer([&] {
      auto st = p.writer->Write("never read");
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrClosedPipe));
    });
    // Two of the ten bytes are taken, so eight are still pending and the write cannot have
    // succeeded when Close wakes it.
    char b[2];
    ASSERT_TRUE(p.reader->Read(b, 2));  // takes "ne", then gives up
    p.reader->Close();
  }
}

TEST(MultipartTest, ExactFraming) {
  std::string out;
  MultipartWriter w([&](std::string_view d) {
    out.append(d);
    return errors::Ok();
  });
  EXPECT_EQ(w.Boundary().size(), 60u);
  ASSERT_TRUE(w.SetBoundary("B"));
  Header h;
  h.Set("Content-Type", "application/json");
  // Set second but expected first in the output, which shows the name order.
  h.Set("Content-Disposition", "form-data; name=\"command\"");
  ASSERT_TRUE(w.CreatePart(h));
  ASSERT_TRUE(w.Write("{}"));
  ASSERT_TRUE(w.CreateFormFile("file", "a\"b"));
  ASSERT_TRUE(w.Write("DATA"));
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(out,
            "--B\r\nContent-Disposition: form-data; name=\"command\"\r\nContent-Type: "
            "application/json\r\n\r\n{}\r\n--B\r\nContent-Disposition: form-data; "
            "name=\"file\"; filename=\"a\\\"b\"\r\nContent-Type: "
            "application/octet-stream\r\n\r\nDATA\r\n--B--\r\n");
  EXPECT_EQ(w.FormDataContentType(), "multipart/form-data; boundary=B");
  // Parts have been written, so the boundary can no longer change.
  EXPECT_FALSE(w.SetBoundary("C"));
}

TEST(MultipartPipeTest, BodyIsReadWhileThePumpWritesIt) {
  std::string body;
  {
    MultipartPipe upload;
    ASSERT_TRUE(upload.Multipart().SetBoundary("B"));
    upload.Start([&] {
      (void)upload.Multipart().CreateFormField("x");
      (void)upload.Multipart().Write("1");
      (void)upload.Multipart().Close();
      upload.Writer().Close();
    });
    auto reader = upload.Body();
    // Shorter than some of the writes: the 9 closing bytes arrive as reads of 7 and 2.
    char buf[7];
    for (;;) {
      auto n = reader->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      body.append(buf, *n);
    }
  }
  EXPECT_EQ(body, "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--B--\r\n");
}

TEST(MultipartPipeTest, AnUnreadBodyEndsThePump) {
  // Outlives the scope below, whose end joins the pump, so the check after it cannot race with the
  // assignment.
  errors::Status last = errors::Ok();
  {
    MultipartPipe upload;
    upload.Start([&] {
      // Blocks for want of a reader until the pipe is dropped.
      last = upload.Multipart().CreateFormFile("file", "f");
    });
  }  // the request failed before reading: the pump must not be left hanging
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().Is(ErrClosedPipe)) << last.error().Message();
}

}  // namespace
}  // namespace http::client
