#include "systemlog/systemlog.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <utility>

#include "base/log/log.h"
#include "systemlog/rules.h"
#include "systemlog/why.h"
#include "types/site.h"

namespace systemlog {

namespace {
// The two streams have no common wait: the follower sleeps on the store's stream and looks at
// the (rare) proxy changes at least this often.
constexpr auto kProxyPoll = std::chrono::milliseconds(100);
}  // namespace

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

void Repository::Append(types::LogEntry entry) const {
  entry.ID.clear();
  entry.Version = 0;
  auto tx = es_->MustBegin(true);
  tx.MustPut(entry);
  tx.MustCommit();
}

Page Repository::SkipAndTakeLogs(std::uint64_t skip, std::int64_t take) const {
  Page page;
  auto tx = es_->MustBegin(false);
  page.total = static_cast<std::uint64_t>(tx.Count<types::LogEntry>());
  if (skip < page.total) {
    auto rows = tx.SkipAndTake<types::LogEntry>(skip, take < 1 ? kDefaultTake : take, "When");
    if (!rows) {
      logging::Warnf("could not get snapshots {}", rows.error());
    } else {
      page.entries.reserve(rows->size());
      for (auto& row : *rows) {
        auto n = eventsource::DecNumSort(row.ID);
        if (!n) break;
        row.ID = std::to_string(*n);
        page.entries.push_back(std::move(row));
      }
    }
  }
  tx.MustRollback();
  return page;
}

std::vector<types::LogEntry> Repository::All() const {
  std::vector<types::LogEntry> out;
  auto tx = es_->MustBegin(false);
  auto all = tx.ValueMap<types::LogEntry>();
  if (all) {
    out.reserve(all->size());
    for (auto& [key, entry] : *all) out.push_back(std::move(entry));
  }
  tx.MustRollback();
  return out;
}

void Repository::SetUserConnection(const std::string& site_id, std::int64_t count) const {
  types::Site s;
  s.ID = site_id;
  s.NbrOfConnectedClients = count;
  auto tx = es_->MustBegin(true);
  tx.MustPut(s);
  tx.MustCommit();
}

ProxyObserver ProxyChanges(std::shared_ptr<httpproxy::Handler> proxy) {
  return [proxy = std::move(proxy)] { return proxy->Observe(); };
}

Handler::Handler(std::shared_ptr<eventsource::Handler> es, std::string site_id, ProxyObserver proxy)
    : repository_(es), siteID_(std::move(site_id)), proxy_(std::move(proxy)), es_(std::move(es)) {}

Handler::~Handler() {
  proxyPoll_.Stop();
  changes_.Stop();
}

void Handler::Start() {
  auto changes = es_->ObserveRealtime();
  proxyChanges_ = proxy_ ? proxy_() : nullptr;
  logging::Infof("Start building system log routine");
  changes_ = eventsource::Follow(std::move(changes), [this](const eventsource::Event& e) {
    std::lock_guard lk(work_);
    // A proxy change that came first is logged first.
    DrainProxyLocked(std::stop_token{});
    HandleChange(e);
  });
  if (!proxyChanges_) return;
  proxyPoll_ =
      utils::Scheduler::Process().Every(kProxyPoll, kProxyPoll, [this](std::stop_token stop) {
        std::lock_guard lk(work_);
        DrainProxyLocked(stop);
      });
}

void Handler::DrainProxyLocked(std::stop_token stop) {
  if (!proxyChanges_) return;
  while (!stop.stop_requested()) {
    auto p = proxyChanges_->TryNext();
    if (!p) return;
    repository_.Append(EntryForProxyChange(*p));
  }
}

void Handler::HandleChange(const eventsource::Event& e) {
  try {
    if (e.EntityTypeName == "LogEntry") return HandleLogEntry(e);
    auto entries = EntriesForChange(e);
    if (!entries) {
      logging::Warnf("Skipping a change the system log cannot read: {}", entries.error());
      return;
    }
    for (auto& entry : *entries) repository_.Append(std::move(entry));
  } catch (const std::exception& ex) {
    logging::Warnf("Skipping a {} change the system log cannot read: {}",
                   EscapeControl(e.EntityTypeName), EscapeControl(ex.what()));
  }
}

void Handler::HandleLogEntry(const eventsource::Event& e) {
  const auto* after = e.After<types::LogEntry>();
  if (!after) {
    logging::Warnf("Skipping a log entry change the system log cannot read: {}", e.IDString());
    return;
  }
  if (logging::detail::On(logging::Level::kDebug)) {
    if (e.EventOperation == eventsource::kOperationNew) {
      logging::Debugf("New log entry: {}, {}", EscapeControl(after->EntityTypeName.value_or("")),
                      EscapeControl(e.PrettyDiff()));
    } else {
      logging::Debugf("Changed log entry: {}, {}", EscapeControl(after->ID),
                      EscapeControl(e.PrettyDiff()));
    }
  }
  if (!after->Why || (*after->Why != kUserAttachedToSC && *after->Why != kUserDetachedFromSC)) {
    return;
  }
  if (!after->What) return;
  auto it = after->What->find("connectedUsersCount");
  if (it == after->What->end()) return;
  std::int64_t count = 0;
  const auto& s = it->second;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), count);
  if (ec != std::errc() || end != s.data() + s.size()) return;
  repository_.SetUserConnection(siteID_, count);
}

void Handler::SCUpdateFailed(std::string_view reason) {
  logging::Warnf("SC update failed: {}!", EscapeControl(reason));
  types::LogEntry e;
  e.EntityTypeName = "Site";
  e.Level = types::LogLevel::kWarning;
  e.Why = kSiteControllerUpdateFailed;
  e.Who = SystemActor();
  e.What = types::LogEntryWhat{{"errorText", std::string(reason)}};
  e.When = timeutil::Time::Now().UTC();
  repository_.Append(std::move(e));
}

void Handler::UserAttached(std::string_view user_id, std::int64_t connected_users) {
  logging::Infof("User Attached {}", EscapeControl(user_id));
  types::LogEntry e;
  e.EntityTypeName = "User";
  e.Level = types::LogLevel::kInfo;
  e.Why = kUserAttachedToSC;
  e.Who = UserActor(std::string(user_id));
  e.What = types::LogEntryWhat{{"connectedUsersCount", std::to_string(connected_users)}};
  e.When = timeutil::Time::Now().UTC();
  repository_.Append(std::move(e));
}

void Handler::UserDetached(std::string_view user_id, const timeutil::Time& last_seen,
                           std::int64_t connected_users) {
  logging::Infof("User Detached {}, last seen {}", EscapeControl(user_id),
                 last_seen.FormatRFC3339());
  types::LogEntry e;
  e.EntityTypeName = "User";
  e.Level = types::LogLevel::kInfo;
  e.Why = kUserDetachedFromSC;
  e.Who = UserActor(std::string(user_id));
  e.What = types::LogEntryWhat{{"connectedUsersCount", std::to_string(connected_users)},
                               {"lastSeen", last_seen.FormatRFC3339()}};
  e.When = timeutil::Time::Now().UTC();
  repository_.Append(std::move(e));
}

Page Handler::GetLogs(std::int64_t skip, std::int64_t take) const {
  // A negative skip reads as a very large one.
  return repository_.SkipAndTakeLogs(static_cast<std::uint64_t>(skip), take);
}

}  // namespace systemlog
