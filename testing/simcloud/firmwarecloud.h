// For end-to-end firmware tests of the built executable: the cloud side of an upgrade (task
// service and software functions on the API host, images on a file host over HTTPS), the run
// against it, and reads of the store beside the running executable. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "eventsource/eventsource.h"
#include "testing/simcloud/digest.h"
#include "testing/simcloud/dsd.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/files.h"
#include "testing/simcloud/tms.h"
#include "types/device.h"
#include "types/devicemodel.h"
#include "types/register.h"

namespace simcloud {

struct FirmwareCloud {
  std::unique_ptr<TaskService> tms;
  std::unique_ptr<DSDFunctions> dsd;
  std::unique_ptr<FileServer> files;

  static FirmwareCloud Start(const std::string& snKey, const std::string& swKey) {
    FirmwareCloud c;
    auto t = TaskService::Start();
    EXPECT_TRUE(t);
    auto d = DSDFunctions::Start(snKey, swKey);
    EXPECT_TRUE(d);
    auto f = FileServer::Start();
    EXPECT_TRUE(f);
    if (!t || !d || !f) return c;
    c.tms = std::move(*t);
    c.dsd = std::move(*d);
    c.files = std::move(*f);
    c.tms->ServeSoftwareFunctions(c.dsd.get());
    return c;
  }
  // An image the simulated devices install as version v, served and listed.
  DSDFunctions::Firmware Image(std::int64_t id, const std::string& v, bool latest) {
    std::string image = fmt::format("FWIMG version={}\n", v) + std::string(64 * 1024, 'x');
    files->SetFile("/fw/" + v, image);
    return {.id = id,
            .version = v,
            .track = "active",
            .url = files->URL("/fw/" + v),
            .is_latest = latest,
            .hash = Sha256Hex(image)};
  }
  // The task statuses the service reported for the task, in order.
  std::vector<int> Seen(const std::string& id) const {
    std::vector<int> seen;
    for (const auto& u : tms->Updates())
      if (u.taskID == id) seen.push_back(u.status);
    return seen;
  }
  bool Ended(const std::string& id) const {
    auto s = Seen(id);
    return !s.empty() && s.back() != 2;
  }
};

// The executable on the provisioned dir against the cloud, with the task loops polling fast
// and the software functions' keys; extra settings win over these.
inline std::unique_ptr<testing_support::Process> StartFirmwareRun(
    const testing_support::TempDir& dir, const testing_support::TempDir& out,
    const FirmwareCloud& cloud, const std::string& snKey, const std::string& swKey,
    std::map<std::string, std::string> extra = {}) {
  auto env = FastTasksEnv();
  for (auto& [k, v] : extra) env[k] = v;
  env.insert({{"TARN_SC_INSPECTION_PASS_TIME", "1s"},
              // the software functions follow the site's environment
              {"TARN_SC_CLOUD_API_URL_DEV", cloud.tms->BaseURL()},
              {"TARN_SC_CLOUD_API_URL_STAGE", cloud.tms->BaseURL()},
              {"TARN_SC_FIRMWARE_DOWNLOAD_DOMAIN", cloud.files->URL("").substr(8)},
              {"TARN_SC_SN_INFO_API_KEY", snKey},
              {"TARN_SC_SW_INFO_API_KEY", swKey}});
  return StartExecutable(dir, out, cloud.tms->BaseURL(), std::move(env),
                         cloud.tms->CACertPEM() + cloud.files->CACertPEM());
}

// f with the store of the data directory, beside the running executable.
template <class F>
void WithStore(const std::filesystem::path& dir, F f) {
  InDir(dir, [&] {
    auto db = database::New();
    eventsource::Handler store(db);
    types::RegisterEntityTypes(store);
    f(store);
    (void)db->Close();
  });
}

// The stored model of the hardware ID, read beside the running executable.
inline std::optional<types::DeviceModel> StoredModel(const std::filesystem::path& dir,
                                                     const std::string& hardwareID) {
  std::optional<types::DeviceModel> found;
  InDir(dir, [&] {
    auto db = sql::DB::Open("rivizezozud.sqlite3?_journal_mode=WAL");
    if (!db) return;
    {
      eventsource::Handler store(*db);
      types::RegisterEntityTypes(store);
      types::DeviceModel m;
      auto tx = store.MustBegin(false);
      if (tx.TryGet(hardwareID, &m)) found = std::move(m);
      (void)tx.Rollback();
    }
    (void)(*db)->Close();
  });
  return found;
}

inline std::optional<types::Device> StoredDevice(const std::filesystem::path& dir,
                                                 const std::string& id) {
  std::optional<types::Device> found;
  InDir(dir, [&] {
    auto db = sql::DB::Open("rivizezozud.sqlite3?_journal_mode=WAL");
    if (!db) return;
    {
      eventsource::Handler store(*db);
      types::RegisterEntityTypes(store);
      types::Device d;
      auto tx = store.MustBegin(false);
      if (tx.TryGet(id, &d)) found = std::move(d);
      (void)tx.Rollback();
    }
    (void)(*db)->Close();
  });
  return found;
}

inline task::GetWaitingTasksResponse::Ok::Task UpgradeTask(const std::string& id,
                                                           const std::string& group,
                                                           const std::string& device) {
  task::GetWaitingTasksResponse::Ok::Task t;
  t.set_id(id);
  t.set_group_id(group);
  t.set_target_id(device);
  return t;
}

}  // namespace simcloud
