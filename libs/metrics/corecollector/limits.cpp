/*
 * Builds the limits by starting from the struct's defaults, letting each setting found by the
 * lookup replace one of them, and then splitting the comma-separated host list.
 */
#include "metrics/corecollector/limits.h"

#include "base/text/text.h"

namespace metrics::corecollector {

Limits Limits::FromSettings(const utils::SettingLookup& lookup) {
  Limits l;
  utils::ReadPositiveSetting(lookup, "TARN_SC_COREDUMP_COORDINATION_PERIOD", l.coordination_period);
  utils::ReadPositiveSetting(lookup, "TARN_SC_COREDUMP_LISTEN_TICK", l.listen_tick);
  utils::ReadPositiveSetting(lookup, "TARN_SC_COREDUMP_HTTPS_POLL", l.https_poll);
  utils::ReadPositiveSetting(lookup, "TARN_SC_COREDUMP_HTTP_POLL", l.http_poll);
  utils::ReadPositiveSetting(lookup, "TARN_SC_COREDUMP_504_WAIT", l.wait_after_504);
  utils::ReadPositiveSetting(lookup, "TARN_SC_COREDUMP_UPLOAD_TIMEOUT", l.upload_timeout);
  utils::ReadPositiveSetting(lookup, "TARN_SC_COREDUMP_STALL_TIMEOUT", l.dump_stall);
  utils::ReadPositiveSetting(lookup, "TARN_SC_COREDUMP_BUFFER_BYTES", l.buffer_bytes);
  utils::ReadPositiveSetting(lookup, "TARN_SC_COREDUMP_MAX_LISTENERS", l.max_listeners);
  utils::ReadPositiveSetting(lookup, "TARN_SC_COREDUMP_LISTEN_THREADS", l.listen_threads);
  utils::ReadPositiveSetting(lookup, "TARN_SC_COREDUMP_MAX_ANSWER_BYTES", l.max_answer_bytes);
  // The field is a uint64_t, but the setting is read into a size_t, so it goes through a local.
  // Seeding that with the default keeps the default when nothing is read.
  size_t max_dump = static_cast<size_t>(l.max_dump_bytes);
  utils::ReadPositiveSetting(lookup, "TARN_SC_COREDUMP_MAX_DUMP_BYTES", max_dump);
  l.max_dump_bytes = max_dump;
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_STATS_FLUSH", l.stats_flush);
  std::string allow = lookup("TARN_SC_COREDUMP_UPLOAD_ALLOW_HOSTS");
  std::string_view rest = allow;
  // The view points into allow, which must stay alive during the loop. "a, ,b" gives "a", a blank
  // that is skipped, and "b". The last item has no comma, so the rest is taken and removed whole,
  // which ends the loop.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = text::TrimSpace(rest.substr(0, comma));
    if (!item.empty()) l.upload_allow_hosts.emplace_back(item);
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
  }
  return l;
}

}  // namespace metrics::corecollector
