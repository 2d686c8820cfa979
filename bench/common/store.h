// A fresh entity store for a benchmark: a WAL database in a new temporary directory, the
// entity types registered. Set-up failures abort: a benchmark has no one to report to.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "database/sql/db.h"
#include "eventsource/eventsource.h"
#include "types/register.h"

namespace benchsupport {

struct Store {
  explicit Store(const std::string& prefix) {
    std::string t = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    dir = t;
    db = *sql::DB::Open((dir / "bench.sqlite3").string() + "?_journal_mode=WAL");
    if (!db->Initialize()) std::abort();
    store = std::make_unique<eventsource::Handler>(db);
    types::RegisterEntityTypes(*store);
  }
  std::filesystem::path dir;
  std::shared_ptr<sql::DB> db;
  std::unique_ptr<eventsource::Handler> store;
};

}  // namespace benchsupport
