#include "pkg/eventstat/eventstat.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/eventually/eventually.h"

using eventstat::EventStatistics;

TEST(EventStatistics, WindowsFollowTheShifts) {
  EventStatistics s(std::chrono::nanoseconds(0));
  EXPECT_EQ(s.LoadString(), "0:0:0");
  for (int i = 0; i < 3; ++i) s.AddEvent();
  s.Shift();
  s.AddEvent();
  s.AddEvent();
  EXPECT_EQ(s.LoadString(), "2:5:5");

  // The first three were counted five shifts back after four more: out of the 5-minute sum.
  for (int i = 0; i < 4; ++i) s.Shift();
  EXPECT_EQ(s.LoadString(), "0:2:5");
}

TEST(EventStatistics, FifteenMinuteWindowEdge) {
  EventStatistics s(std::chrono::nanoseconds(0));
  s.AddEvent();
  for (int i = 0; i < 14; ++i) s.Shift();
  EXPECT_EQ(s.Last15Minutes(), 1);
  EXPECT_EQ(s.Last5Minutes(), 0);
  s.Shift();
  EXPECT_EQ(s.Last15Minutes(), 0);
}

TEST(EventStatistics, ShiftsFollowTheClockWithoutAThread) {
  auto s = std::make_unique<EventStatistics>(std::chrono::milliseconds(1));
  s->AddEvent();
  // The shifts due are made when the counters are read.
  testing_support::Eventually([&] { return s->Last1Minute() == 0; });
  EXPECT_EQ(s->Last1Minute(), 0);
  // Fifteen shifts and more, made at once, drop everything.
  testing_support::Eventually([&] { return s->Last15Minutes() == 0; });
  EXPECT_EQ(s->Last15Minutes(), 0);
}

TEST(EventStatistics, ConcurrentCounting) {
  EventStatistics s(std::chrono::nanoseconds(0));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) s.AddEvent();
    });
  }
  threads.clear();
  EXPECT_EQ(s.LoadString(), "8000:8000:8000");
}
