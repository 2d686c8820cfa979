/*
 * Tests the chunker, its in-memory buffer, the gzip helper and the stream finalizer. The
 * ContextChunker tests drive Write, Flush and Close against a Recorder, which can hold sends open
 * and lets a test wait for a known state before checking. All but the timer test use a one-hour
 * interval, so that the timer plays no part. The callback keeps a bare pointer to its Recorder,
 * which is therefore declared before the chunker and destroyed after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/chunker/context_chunker.h"
#include "metrics/chunker/finalizer.h"
#include "metrics/chunker/gzip.h"
#include "metrics/chunker/memoryreadwriteseeker.h"
#include "testing/gunzip/gunzip.h"

namespace metrics::chunker {
namespace {

using namespace std::chrono_literals;

// Records chunks; while held, every send blocks until released.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> chunks;
  bool hold = false;
  int active = 0, max_active = 0;

  // The held wait wakes every 5 ms because a stop request does not notify cv. Stopped or released,
  // the chunk is recorded either way.
  ChunkCallback Callback() {
    return [this](std::stop_token st, const std::string& c) {
      std::unique_lock l(mu);
      ++active;
      max_active = std::max(max_active, active);
      cv.notify_all();
      std::condition_variable_any any;
      while (hold && !st.stop_requested()) cv.wait_for(l, 5ms);
      chunks.push_back(c);
      --active;
      cv.notify_all();
    };
  }
  // Gives up after 10 seconds, so a missing chunk fails the test instead of hanging it.
  bool WaitChunks(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return chunks.size() >= n; });
  }
  bool WaitActive(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return active >= n; });
  }
  void Release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
};

TEST(ContextChunker, WriteThatDoesNotFitHandsOverThePendingChunk) {
  Recorder r;
  std::stop_source stop;
  ContextChunker c(stop.get_token(), 10, r.Callback(), 1h);
  ASSERT_TRUE(c.Write("aaaa"));
  ASSERT_TRUE(c.Write("bbbb"));
  // 8 bytes are pending and 8 + 4 exceeds 10, so this write hands over the first two pieces as one
  // chunk and keeps its own 4 bytes.
  ASSERT_TRUE(c.Write("cccc"));
  ASSERT_TRUE(r.WaitChunks(1));
  EXPECT_EQ(r.chunks[0], "aaaabbbb");
  EXPECT_EQ(c.Pending(), 4u);
  // Close sends the rest and waits for it, after which chunks can be read without the lock.
  c.Close();
  ASSERT_EQ(r.chunks.size(), 2u);
  EXPECT_EQ(r.chunks[1], "cccc");
}

TEST(ContextChunker, SizeLimitIsInclusive) {
  Recorder r;
  std::stop_source stop;
  ContextChunker c(stop.get_token(), 10, r.Callback(), 1h);
  EXPECT_TRUE(c.Write(std::string(10, 'x')));
  auto over = c.Write(std::string(11, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "Cannot write 11 bytes of data");
  EXPECT_EQ(c.Pending(), 10u);
  // Parts count as one piece: 5 + 6 is over.
  auto parts = c.Write({"12345", "123456"});
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().Message(), "Cannot write 11 bytes of data");
  // The explicit length keeps the NUL byte, making 5 + 1 = 6; since 10 + 6 is over the limit, the
  // pending x chunk is handed over first.
  EXPECT_EQ(*c.Write({"12345", std::string_view("\0", 1)}), 6u);
  c.Close();
  // Two senders may finish in either order.
  std::sort(r.chunks.begin(), r.chunks.end());
  EXPECT_EQ(r.chunks, (std::vector<std::string>{std::string("12345\0", 6), std::string(10, 'x')}));
}

TEST(ContextChunker, FlushWithNothingPendingSendsNothing) {
  Recorder r;
  std::stop_source stop;
  ContextChunker c(stop.get_token(), 10, r.Callback(), 1h);
  c.Flush();
  c.Close();
  EXPECT_TRUE(r.chunks.empty());
  EXPECT_EQ(c.HandedOver(), 0u);
}

TEST(ContextChunker, SendsRunInParallelAndCloseWaitsForAll) {
  Recorder r;
  r.hold = true;
  std::stop_source stop;
  ContextChunker c(stop.get_token(), 4, r.Callback(), 1h);
  c.Write("aaaa");
  c.Write("bbbb");  // hands "aaaa" over
  c.Write("cccc");  // hands "bbbb" over
  // Two sends active at once show that they overlap. "cccc" is still pending and goes out through
  // Close, which makes the third chunk.
  ASSERT_TRUE(r.WaitActive(2));
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    c.Close();
    closed = true;
  });
  EXPECT_FALSE(closed.load());
  r.Release();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(r.chunks.size(), 3u);
}

TEST(ContextChunker, BusySendersDropTheOldestWaitingChunk) {
  Recorder r;
  r.hold = true;
  std::stop_source stop;
  ContextChunker c(stop.get_token(), 1, r.Callback(), 1h, {.max_in_flight = 2, .max_waiting = 1});
  c.Write("a");
  c.Write("b");  // hands "a" over
  c.Flush();     // hands "b" over
  // Both sends must be running before the loop; otherwise a or b could still be waiting and be
  // dropped in place of a later chunk.
  ASSERT_TRUE(r.WaitActive(2));
  for (char ch : std::string("cdefg")) {
    ASSERT_TRUE(c.Write(std::string(1, ch)));
    c.Flush();
  }
  // a and b are being sent, g waits; c to f were dropped as newer ones came.
  EXPECT_EQ(c.Dropped(), 4u);
  EXPECT_LE(c.BuffersHeld(), 2u + 1u + 2u);
  r.Release();
  c.Close();
  std::sort(r.chunks.begin(), r.chunks.end());
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"a", "b", "g"}));
}

TEST(ContextChunker, TimerHandsOverAPendingChunk) {
  Recorder r;
  std::stop_source stop;
  ContextChunker c(stop.get_token(), 100, r.Callback(), 20ms);
  // 4 of 100 bytes, with no Flush or Close before the check, leave only the 20 ms timer to send
  // this.
  c.Write("late");
  ASSERT_TRUE(r.WaitChunks(1));
  EXPECT_EQ(r.chunks[0], "late");
}

TEST(ContextChunker, DestructionStopsABlockedSend) {
  Recorder r;
  r.hold = true;
  std::stop_source stop;
  {
    // hold is never released and stop is never requested, so it takes the chunker's destructor to
    // end the send; the Recorder still stores the chunk, hence the count of 1.
    ContextChunker c(stop.get_token(), 1, r.Callback(), 1h);
    c.Write("a");
    c.Flush();
    ASSERT_TRUE(r.WaitActive(1));
  }  // the send sees its stop token and returns; the threads are joined
  EXPECT_EQ(r.chunks.size(), 1u);
}

TEST(MemoryReadWriteSeeker, SeekTable) {
  struct Case {
    int64_t offset;
    int whence;
    int64_t want;  // -1: fails
    const char* error;
  };
  // Each case starts at cursor 1 in a 3-byte buffer: offset -1 from the end gives 3 - 1 = 2, -4
  // gives -1 and fails, while 5 from the start lies past the end and is allowed.
  const Case cases[] = {
      {5, 0, 5, ""},
      {1, 0, 1, ""},
      {-1, 2, 2, ""},
      {1, 1, 2, ""},  // from the cursor (1 after the first seek case is reset below)
      {-4, 2, -1, "MemoryReadWriteSeeker.Seek: negative position"},
      {0, 3, -1, "MemoryReadWriteSeeker.Seek: invalid whence"},
  };
  for (const auto& tc : cases) {
    MemoryReadWriteSeeker s(std::string("abc"));
    ASSERT_TRUE(s.Seek(1, 0));
    auto got = s.Seek(tc.offset, tc.whence);
    if (tc.want < 0) {
      ASSERT_FALSE(got) << tc.offset << "/" << tc.whence;
      EXPECT_EQ(got.error().Message(), tc.error);
    } else {
      ASSERT_TRUE(got) << tc.offset << "/" << tc.whence;
      EXPECT_EQ(*got, tc.want);
    }
  }
}

TEST(MemoryReadWriteSeeker, ReadPastTheEndAndWriteAppends) {
  MemoryReadWriteSeeker s(std::string("abc"));
  char buf[8];
  ASSERT_TRUE(s.Seek(5, 0));
  auto r = s.Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEOF));

  MemoryReadWriteSeeker t(std::string("abcdef"));
  ASSERT_EQ(*t.Read(buf, 2), 2u);
  // Write adds at the end and leaves the cursor at 2, so the next read returns the 4 unread bytes
  // plus XY, 6 in all.
  EXPECT_EQ(t.Write("XY"), 2u);
  EXPECT_EQ(t.Cursor(), 2);
  ASSERT_EQ(*t.Read(buf, sizeof buf), 6u);
  EXPECT_EQ(std::string(buf, 6), "cdefXY");
}

TEST(GzipThis, RoundTripsAndEmptyInputIsAValidStream) {
  for (std::string in : {std::string(), std::string("hello"), std::string(1 << 20, 'z')}) {
    auto z = GzipThis(in);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->Cursor(), 0);
    // A gzip stream has a header of at least 10 bytes and an 8-byte trailer, so even empty input
    // gives 18 or more.
    ASSERT_GE(z->Bytes().size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(z->Bytes()[0]), 0x1f);
    auto back = testing_support::Gunzip(z->Bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in);
  }
}

struct FakeBody : finalizer::ReadCloserStream {
  std::string data;
  size_t pos = 0;
  bool fail_read = false, fail_close = false, closed = false;
  // The end of the data is a count of 0, not an error; a failing read leaves pos where it was.
  errors::Result<size_t> Read(char* buf, size_t len) override {
    if (fail_read) return errors::Fail("reset by peer");
    size_t n = std::min(len, data.size() - pos);
    std::copy_n(data.data() + pos, n, buf);
    pos += n;
    return n;
  }
  errors::Status Close() override {
    closed = true;
    if (fail_close) return errors::Fail("already closed");
    return errors::Ok();
  }
};

TEST(Finalizer, ReadCloserTable) {
  struct Case {
    bool fail_read, fail_close;
    std::string want;  // "" = success
  };
  const Case cases[] = {
      {false, false, ""},
      {false, true, "finalizer error occurred: close error: already closed"},
      {true, false, "finalizer error occurred: discard error: reset by peer"},
      {true, true,
       "finalizer error occurred: discard error: reset by peer\nclose error: already closed"},
  };
  for (const auto& tc : cases) {
    FakeBody b;
    b.data = std::string(100000, 'x');
    b.fail_read = tc.fail_read;
    b.fail_close = tc.fail_close;
    auto got = finalizer::ReadCloser(&b);
    // Holds for every case: a failed read must not skip the close, and when both fail the texts
    // are joined by a newline, read error first.
    EXPECT_TRUE(b.closed);
    if (tc.want.empty()) {
      EXPECT_TRUE(got);
      EXPECT_EQ(b.pos, b.data.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), tc.want);
    }
  }
  // A null body counts as nothing to do, not as a failure.
  EXPECT_TRUE(finalizer::ReadCloser(nullptr));
}

}  // namespace
}  // namespace metrics::chunker
