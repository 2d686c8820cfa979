/*
 * Runs policy jobs against a fake engine and checks what they store. An engine test adds a device
 * and a policy, queues the pair, starts the job by calling Pass itself and waits for Idle before
 * it reads the stored connection. Where timing matters, a blocked check or a gate holds the job at
 * a known point while the test cancels it. Status events come from a stream opened after the
 * setup, so they show what the job wrote. One plain test covers how Queue::StatusText shortens
 * long texts.
 */
#include <gtest/gtest.h>

#include "policy/fakes_test.h"
#include "policy/queue.h"

namespace policy {
namespace {

using testing::EngineTest;
using K = types::TarnSettingsEnum;
using PS = types::PolicyStatus;
using DS = types::DetailedSettingStatus;
using CS = DeviceCheckStatus;
using AS = DeviceAdjustStatus;

const std::string kDev = "ACCC8E000001";

// The statuses the device's connection went through, from the policy events.
std::vector<PS> Statuses(eventsource::Stream<eventsource::Event>& s, const std::string& dev) {
  std::vector<PS> out;
  while (s.HasNext()) {
    const auto& e = s.Next();
    const auto* p = e.After<types::Policy>();
    // An event without a policy after it, or whose policy carries no connection list, says nothing
    // about the device's status.
    if (!p || !p->DeviceConnections) continue;
    for (const auto& c : *p->DeviceConnections) {
      // Equal statuses in a row are not merged, so a needless second write of the same status
      // fails a comparison with the wanted sequence.
      if (c.DeviceID == dev) out.push_back(c.Status);
    }
  }
  return out;
}

// One scripted run of a policy with SSH and Ftp on one device: the handlers' answers, how the job
// is requested, and the outcome to expect.
struct SeqCase {
  const char* name;
  CheckResult ssh;
  // Matters only where the job gets as far as adjusting SSH; the cases whose check rules that out
  // leave it empty.
  AdjustResult sshAdjust;
  CheckResult ftp;
  bool manual;
  bool api;
  std::vector<PS> want;
  // Ftp is expected before SSH although the test adds the policy with SSH first. The list stays
  // empty when no adjust phase was entered.
  std::vector<types::DetailedPolicyStatus> details;
  // Successful settings add nothing. "Ftp: device not supported, SSH: refused" shows both forms:
  // fixed words for a device that does not support the setting (its own "n/a" is left out), the
  // handler's text for an internal error.
  std::string text;
  int sshAdjusts;
};
class Sequences : public EngineTest, public ::testing::WithParamInterface<SeqCase> {};

TEST_P(Sequences, Case) {
  const auto& c = GetParam();
  AddDevice(kDev);
  auto id = AddPolicy({K::kSSH, K::kFtp}, {kDev}, c.manual);
  H(K::kSSH).Set(c.ssh, c.sshAdjust);
  H(K::kFtp).Set(c.ftp);
  // Opened after AddPolicy, so that the setup's own write is not counted among the job's statuses.
  auto stream = store_->ObserveRealtime<types::Policy>();
  auto p = Read(id);
  Q().AddNewDeviceConnection(kDev, &p);
  // Must follow the queueing: prioritizing marks entries that already wait or run and adds none
  // itself.
  if (c.api) Q().PrioritizeEntriesFor(&kDev, &p, true, true);
  ASSERT_EQ(Q().Pass(), 1);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Statuses(stream, kDev), c.want);
  auto conn = Conn(id, kDev);
  // Stops here on a size mismatch, since the loop below indexes both lists.
  ASSERT_EQ(conn.DetailedStatus.size(), c.details.size());
  for (std::size_t i = 0; i < c.details.size(); ++i) {
    EXPECT_EQ(conn.DetailedStatus[i].Setting, c.details[i].Setting);
    EXPECT_EQ(conn.DetailedStatus[i].Status, c.details[i].Status);
    EXPECT_EQ(conn.DetailedStatus[i].StatusText, c.details[i].StatusText);
  }
  EXPECT_EQ(conn.StatusText, c.text);
  EXPECT_EQ(H(K::kSSH).Adjusts(), c.sshAdjusts);
  // No case gives Ftp a mismatch that asks for an adjust.
  EXPECT_EQ(H(K::kFtp).Adjusts(), 0);
}

const CheckResult kMatch{CS::kDeviceSettingMatch, ""};
const CheckResult kMismatch{CS::kDeviceSettingMismatchAdjust, ""};

INSTANTIATE_TEST_SUITE_P(
    Job, Sequences,
    ::testing::Values(
        SeqCase{"all_match", kMatch, {}, kMatch, false, false, {PS::kApplied}, {}, "", 0},
        SeqCase{"not_supported_counts_as_satisfied",
                {CS::kDeviceSettingDeviceNotSupported, "old"},
                {},
                kMatch,
                false,
                false,
                {PS::kApplied},
                {},
                "",
                0},
        SeqCase{"adjusted",
                kMismatch,
                {AS::kDeviceAdjustSuccess, ""},
                kMatch,
                false,
                false,
                {PS::kUnsatisfied, PS::kApplying, PS::kApplied},
                {{K::kFtp, DS::kSuccess, ""}, {K::kSSH, DS::kSuccess, ""}},
                "",
                1},
        SeqCase{"adjust_failed_and_not_supported",
                kMismatch,
                {AS::kDeviceAdjustFailed, "refused"},
                {CS::kDeviceSettingDeviceNotSupported, "n/a"},
                false,
                false,
                {PS::kUnsatisfied, PS::kApplying, PS::kAppliedWithError},
                {{K::kFtp, DS::kDeviceNotSupported, "n/a"},
                 {K::kSSH, DS::kDeviceInternalError, "refused"}},
                "Ftp: device not supported, SSH: refused",
                1},
        SeqCase{"not_available",
                kMatch,
                {},
                {CS::kDeviceSettingDeviceNotAvailable, "gone"},
                false,
                false,
                {PS::kUnsatisfied, PS::kApplying, PS::kAppliedWithError},
                {{K::kFtp, DS::kDeviceNotAvailable, "gone"}, {K::kSSH, DS::kSuccess, ""}},
                "Ftp: device not available",
                0},
        SeqCase{"check_failed_no_adjust",
                {CS::kDeviceSettingCheckFailed, "boom"},
                {},
                {CS::kDeviceSettingMismatchNoAdjust, "later"},
                false,
                false,
                {PS::kUnsatisfied, PS::kApplying, PS::kAppliedWithError},
                {{K::kFtp, DS::kDeviceInternalError, "later"},
                 {K::kSSH, DS::kDeviceInternalError, "boom"}},
                "Ftp: later, SSH: boom",
                0},
        SeqCase{"unknown_adjust_status_is_a_failure",
                kMismatch,
                {static_cast<AS>(9), "x"},
                kMatch,
                false,
                false,
                {PS::kUnsatisfied, PS::kApplying, PS::kAppliedWithError},
                {{K::kFtp, DS::kSuccess, ""}, {K::kSSH, DS::kSuccess, ""}},
                "",
                1},
        SeqCase{"manual_only_checks",
                kMismatch,
                {},
                kMatch,
                true,
                false,
                {PS::kUnsatisfied},
                {},
                "",
                0},
        SeqCase{"manual_adjusted_on_api_request",
                kMismatch,
                {},
                kMatch,
                true,
                true,
                {PS::kUnsatisfied, PS::kApplying, PS::kApplied},
                {{K::kFtp, DS::kSuccess, ""}, {K::kSSH, DS::kSuccess, ""}},
                "",
                1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusText, CutsAtHundredBytesOnACharacterBoundary) {
  auto entry = [](std::string text) {
    return types::DetailedPolicyStatus{K::kSSH, DS::kDeviceInternalError, std::move(text)};
  };
  struct Case {
    const char* name;
    std::vector<types::DetailedPolicyStatus> details;
    std::string want;
  };
  std::string t97(97 - 5, 'x');  // ", SSH: " is 7 bytes: joined 99
  // The lengths count the 7 bytes of ", SSH: ", whose first two do not reach the result. A joined
  // 102 bytes thus gives 5 + 95 = 100 and fits. A joined 150 bytes is cut to 5 + 92 and three
  // dots, again 100. In the last case 5 + 91 = 96 bytes precede the two-byte character; keeping 97
  // would split it, so the result is 96 + 3 = 99 bytes.
  std::vector<Case> cases = {
      {"empty", {}, ""},
      {"success adds nothing", {{K::kSSH, DS::kSuccess, "ignored"}}, ""},
      {"exactly 102 bytes kept whole",
       {entry(std::string(102 - 7, 'a'))},
       "SSH: " + std::string(95, 'a')},
      {"150 bytes cut to 100",
       {entry(std::string(150 - 7, 'a'))},
       "SSH: " + std::string(92, 'a') + "..."},
      // Byte 99 of the joined text falls inside a two-byte character: cut before it.
      {"no split character",
       {entry(std::string(91, 'a') + "\xC3\xA9" + std::string(20, 'b'))},
       "SSH: " + std::string(91, 'a') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Queue::StatusText(c.details);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 100u);
  }
}

// A cancellation by the user while the job checks stands: the job neither adjusts nor
// writes a later status over it.
TEST_F(EngineTest, UserCancelDuringCheckStands) {
  AddDevice(kDev);
  auto id = AddPolicy({K::kSSH}, {kDev});
  H(K::kSSH).Set(kMismatch, {AS::kDeviceAdjustSuccess, ""});
  // Blocked before the pair is queued, so that the job is surely still checking when the cancel
  // arrives.
  H(K::kSSH).Block();
  Queue1(kDev, id);
  ASSERT_EQ(Q().Pass(), 1);
  ASSERT_TRUE(H(K::kSSH).WaitInCheck());
  engine_->CancelPolicies(Read(id), {kDev});
  H(K::kSSH).Release();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Conn(id, kDev).Status, PS::kCanceled);
  EXPECT_EQ(H(K::kSSH).Adjusts(), 0);
}

// The deployer's stop breaks off an adjust that runs on it: the stop's cancel came first, so
// the pair keeps Applying (the next start checks it again), not a failure of the device.
TEST_F(EngineTest, AnAdjustTheStopBrokeOffStoresNoOutcome) {
  AddDevice(kDev);
  auto id = AddPolicy({K::kSSH}, {kDev});
  H(K::kSSH).Set(kMismatch, {AS::kDeviceAdjustFailed, "the deployer is stopping"});
  testing_support::Gate adjusting;
  testing_support::OpenAtEnd open{adjusting};
  H(K::kSSH).HoldAdjustsAt(&adjusting);
  Queue1(kDev, id);
  ASSERT_EQ(Q().Pass(), 1);
  ASSERT_TRUE(adjusting.WaitArrived(1));
  // The cancel has to come while the job is held inside the adjust and before the gate opens;
  // otherwise the failure would count as the device's own.
  Q().CancelJobs();
  adjusting.Open();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Conn(id, kDev).Status, PS::kApplying);
  EXPECT_EQ(Conn(id, kDev).StatusText, "");
}

// A second check with an unchanged result must not write the policy again. The stream opens after
// the first job, whose write is expected, and the clock moves 31 minutes so that the check period
// no longer holds the pair back.
TEST_F(EngineTest, SteadyPairWritesNothing) {
  AddDevice(kDev);
  auto id = AddPolicy({K::kSSH}, {kDev});
  Queue1(kDev, id);
  ASSERT_EQ(Q().Pass(), 1);
  ASSERT_TRUE(Idle());
  auto stream = store_->ObserveRealtime<types::Policy>();
  clock_->Advance(std::chrono::minutes(31));
  ASSERT_EQ(Q().Pass(), 1);
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(Statuses(stream, kDev).empty());
}

}  // namespace
}  // namespace policy
