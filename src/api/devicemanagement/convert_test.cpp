/*
 * Checks how stored device, policy and log records are turned into the objects the GraphQL API
 * answers with. Most tests build a record by hand, pass it to a Resolver backed by the in-memory
 * FakeSources or to a free conversion function, and compare the resulting fields, often from a
 * table of cases. The last two tests go further: they put converted devices behind the schema's
 * devices query and run query text against it, so records, schema and service are exercised
 * together. Error and log texts are spelled out here, so a change of wording in the converters has
 * to be made here too.
 */
#include "api/devicemanagement/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/schema.h"
#include "graphql/record.h"
#include "graphql/service.h"
#include "testing/logcapture/logcapture.h"

namespace devicemanagement {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FakeSources : public RecordSources {
 public:
  types::RecommendedFirmwareRule GetRecommendedFirmwareRule() const override {
    return types::RecommendedFirmwareRule::kLTS;
  }
  bool IsDiduZazidozodeSerialNumber(const std::string& serial) const override {
    return serial == host;
  }
  // Hands out a copy of the stored record. An unknown ID gives nullopt, which newGQLPolicy turns
  // into the "Device not found" error.
  std::optional<types::DeviceWithModel> GetDeviceWithModel(const std::string& id) const override {
    auto it = devices.find(id);
    if (it == devices.end()) return std::nullopt;
    return it->second;
  }
  std::string host;
  std::map<std::string, types::DeviceWithModel> devices;
};

// The smallest record the tests start from. Everything but the ID, address and URL stays at its
// default, DeviceType included, and several tests depend on those defaults.
types::DeviceWithModel Device(std::string id = "ACCC8E000001") {
  types::DeviceWithModel d;
  d.DeviceID = std::move(id);
  d.IP = "10.0.0.5";
  d.PresentationURL = "http://10.0.0.5/";
  return d;
}

template <class T>
std::optional<T> Opt(T v) {
  return v;
}

TEST(DeviceConversion, DeviceTypeChoosesTheObjectType) {
  FakeSources src;
  Resolver r(src);
  auto d = Device();
  // DeviceType has not been set here, and such a record must still become a TarnDevice labelled
  // TARN.
  auto tarn = r.newGQLDeviceInterface(false, {}, d);
  // The cast looks behind the interface pointer at the concrete class; a wrong class gives null,
  // and the assertion stops the test there.
  ASSERT_NE(dynamic_cast<const TarnDevice*>(tarn.get()), nullptr);
  EXPECT_EQ(tarn->DeviceType, "TARN");
  // The same record is reused with just the type changed, so a different class can only come from
  // DeviceType.
  d.DeviceType = "ONVIF";
  auto onvif = r.newGQLDeviceInterface(false, {}, d);
  ASSERT_NE(dynamic_cast<const OnvifDevice*>(onvif.get()), nullptr);
  EXPECT_EQ(onvif->DeviceType, "ONVIF");
  d.DeviceType = "Camera";
  try {
    r.newGQLDeviceInterface(false, {}, d);
    // Reached only if nothing was thrown; without it the test would pass silently when the error
    // goes missing.
    ADD_FAILURE() << "no error";
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "Unknown device type Camera for ACCC8E000001");
  }
  // In a list the bad record is left out, the others are shown.
  testing_support::LogCapture log;
  auto list = r.NewGQLDeviceInterfaces({Device("A1"), d, Device("A3")});
  ASSERT_EQ(list.size(), 2u);
  // Order is kept and the gap closes: A3 moves from index 2 to index 1.
  EXPECT_EQ(list[1]->ID, "A3");
  EXPECT_THAT(log.All(), HasSubstr("Unknown device type Camera for ACCC8E000001"));
}

// Status is worked out from three stored values and Present from the network status; each row sets
// one combination of them.
TEST(DeviceConversion, StatusAndPresence) {
  struct Case {
    std::optional<std::int64_t> network;
    std::optional<bool> rootNotSet, credentials;
    const char* status;
    bool present;
  };
  // The network status is decided first: 1 gives DISCONNECTED, while a missing value or 7 gives
  // UNKNOWN, even with good credentials. With 0 a root flag of true wins over good credentials. If
  // that flag is false or unset the credentials decide, and missing credentials count the same as
  // false.
  const Case cases[] = {
      {std::nullopt, true, true, "UNKNOWN", false},
      {1, std::nullopt, true, "DISCONNECTED", false},
      {7, std::nullopt, true, "UNKNOWN", false},
      {0, true, true, "NO_ROOT_CREDENTIALS", true},
      {0, false, true, "OK", true},
      {0, std::nullopt, true, "OK", true},
      {0, std::nullopt, false, "NO_CREDENTIALS", true},
      {0, std::nullopt, std::nullopt, "NO_CREDENTIALS", true},
  };
  FakeSources src;
  Resolver r(src);
  for (const auto& c : cases) {
    auto d = Device();
    // The cast lets the table hold numbers without a named status, such as 7. A missing number
    // leaves the field as Device() made it.
    if (c.network) d.NetworkStatus = static_cast<types::NetworkStatus>(*c.network);
    d.IsRootPasswordNotSet = c.rootNotSet;
    d.CredentialsStatus = c.credentials;
    auto api = r.newGQLDeviceInterface(false, {}, d);
    // The network value is printed on failure to identify the row; -1 stands for a missing one.
    EXPECT_EQ(api->Status, c.status) << c.network.value_or(-1);
    EXPECT_EQ(api->Present, c.present) << c.network.value_or(-1);
    // Being reachable with good credentials must not be enough to make a device count as managed.
    EXPECT_FALSE(api->IsManaged);
  }
}

// Converters differ in how they treat a value they do not know: the HTTPS status throws, while the
// application and firmware state tables give an empty string. Keep that difference when adding
// values.
TEST(DeviceConversion, EnumerationTables) {
  // A client cannot tell a status that was never read from one stored as unknown.
  EXPECT_EQ(newGQLHTTPSStatus(std::nullopt), "UNKNOWN");
  EXPECT_EQ(newGQLHTTPSStatus(types::HTTPSStatus::kUnknown), "UNKNOWN");
  EXPECT_EQ(newGQLHTTPSStatus(types::HTTPSStatus::kNotSupported), "NOT_SUPPORTED");
  EXPECT_EQ(newGQLHTTPSStatus(types::HTTPSStatus::kSupported), "SUPPORTED");
  // The inner handler checks the text and then rethrows, because EXPECT_THROW can only see an
  // exception that leaves the block.
  EXPECT_THROW(
      {
        try {
          newGQLHTTPSStatus(static_cast<types::HTTPSStatus>(3));
        } catch (const ConversionError& e) {
          EXPECT_STREQ(e.what(), "Unknown value in converter newGQLHTTPSStatus: 3");
          throw;
        }
      },
      ConversionError);
  // Idle is shown to clients as Running. Matching is case-sensitive, so "running" is unknown and
  // gives an empty string.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"Idle", "Running"},
                                                                         {"Running", "Running"},
                                                                         {"Stopped", "Stopped"},
                                                                         {"running", ""},
                                                                         {"", ""}})
    EXPECT_EQ(newGQLApplicationState(in), out) << in;
  // The output spelling is not uniform: PENDING stays in capitals while ONGOING becomes Ongoing. A
  // general change of case could therefore not replace the table.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"PENDING", "PENDING"},
                                                                         {"ONGOING", "Ongoing"},
                                                                         {"COMPLETED", "Completed"},
                                                                         {"FAILED", "Failed"},
                                                                         {"X", ""}})
    EXPECT_EQ(newGQLApplicationDeployState(in), out) << in;
  // A missing state reads as Started, whereas an unrecognised text such as Done, at the end of the
  // table below, gives an empty string.
  EXPECT_EQ(newGQLFirmwareDeployState(std::nullopt), "Started");
  // The state wraps free text, so any string can be passed in. Underscores disappear on the way
  // out: WAIT_FOR_ONLINE becomes WaitForOnline.
  for (auto [in, out] :
       std::vector<std::pair<std::string, std::string>>{{"PENDING", "Pending"},
                                                        {"STARTED", "Started"},
                                                        {"SENDING", "Sending"},
                                                        {"WAIT_FOR_ONLINE", "WaitForOnline"},
                                                        {"FAILED", "Failed"},
                                                        {"RETRY", "Retry"},
                                                        {"CANCELED", "Canceled"},
                                                        {"COMPLETED", "Completed"},
                                                        {"Done", ""}})
    EXPECT_EQ(newGQLFirmwareDeployState(types::FirmwareDeployState(in)), out) << in;
  // Three outcomes are kept apart: no category stays null, kNotApplied gets its name, and kSuccess
  // gives an empty string and not null.
  EXPECT_EQ(newGQLFirmwareDeployStatusCategory(std::nullopt), std::nullopt);
  EXPECT_EQ(newGQLFirmwareDeployStatusCategory(types::FirmwareDeployStatusCategory::kNotApplied),
            "NOT_APPLIED");
  EXPECT_EQ(newGQLFirmwareDeployStatusCategory(types::FirmwareDeployStatusCategory::kSuccess), "");
  EXPECT_EQ(newGQLWarrantyState(types::WarrantyState::kErrorNoAccess), "ERROR_NO_ACCESS");
  // The API name is shorter than the constant, so it cannot be derived from it mechanically.
  EXPECT_EQ(newGQLWarrantyState(types::WarrantyState::kErrorNoInformation), "ERROR_NO_INFO");
}

// The warranty state is either taken from the record or worked out from the dates it holds.
TEST(DeviceConversion, Warranty) {
  struct Case {
    std::optional<types::Warranty> record;
    const char* state;
    std::optional<std::string> start, end;
  };
  types::Warranty both{
      .WarrantyStartDate = "2020-01-01", .WarrantyDate = "2025-01-01", .WarrantyYears = 5};
  types::Warranty endOnly{.WarrantyDate = "2025-01-01"};
  types::Warranty explicitState{.State = types::WarrantyState::kErrorNoAccess};
  // Without a stored state the dates decide: both give SUCCESS, an end date alone gives
  // ERROR_INCOMPLETE_INFO, and none gives PENDING, the same as no record at all. The last row has
  // no dates either but does not read PENDING, which shows that a stored state goes before the
  // derived one.
  const Case cases[] = {
      {std::nullopt, "PENDING", std::nullopt, std::nullopt},
      {both, "SUCCESS", "2020-01-01", "2025-01-01"},
      {endOnly, "ERROR_INCOMPLETE_INFO", std::nullopt, "2025-01-01"},
      {types::Warranty{}, "PENDING", std::nullopt, std::nullopt},
      {explicitState, "ERROR_NO_ACCESS", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = Device();
    d.Warranty = c.record;
    // The support dates come from the model information and not from the warranty record, so they
    // must appear in each row, even the one without a warranty.
    d.ModelInfoBySalesUnit = types::DeviceModelBySalesUnit{};
    // Only this date is filled in; EndOfLife stays unset and must come out as null.
    d.ModelInfoBySalesUnit->EndOfSupport = "2030-06-30";
    auto w = newGQLWarranty(d);
    EXPECT_EQ(w.State, c.state);
    EXPECT_EQ(w.WarrantyStartDate, c.start);
    EXPECT_EQ(w.WarrantyDate, c.end);
    EXPECT_EQ(w.EndOfSupport, "2030-06-30");
    EXPECT_EQ(w.EndOfLife, std::nullopt);
  }
  // No model information simply leaves the date null and is no error.
  EXPECT_EQ(newGQLWarranty(Device()).EndOfSupport, std::nullopt);
  auto bad = Device();
  // Nine is no known state. It must throw and not be treated as unset, which would quietly turn it
  // into PENDING.
  bad.Warranty = types::Warranty{.State = static_cast<types::WarrantyState>(9)};
  try {
    newGQLWarranty(bad);
    ADD_FAILURE() << "no error";
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "unknown WarrantyState 9");
  }
}

TEST(DeviceConversion, ApplicationsDeploymentsAndRemoteAccess) {
  std::vector<types::InstalledApplication> apps = {
      {.Name = "vmd",
       .NiceName = "Motion",
       .Version = "1",
       .ID = 7,
       .Status = types::ApplicationStatus::kIdle},
      {.Name = types::kSceneProviderApplication, .ID = 8},
  };
  // Two applications go in and one comes out: the entry named kSceneProviderApplication is
  // withheld from clients. The stored ID appears as AppID.
  auto installed = newGQLInstalledApplications(apps);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].AppID, 7);
  EXPECT_EQ(installed[0].Status, "Running");
  // A missing list becomes an empty one, so callers need no null check.
  EXPECT_THAT(newGQLInstalledApplications(std::nullopt), IsEmpty());

  types::FirmwareDeploy cancel;
  cancel.State = types::FirmwareDeployState::kCanceled;
  cancel.StateChanged = timeutil::Time::Date(2024, 1, 2);
  // Only the state and its time are filled in; the versions that were never set must come out as
  // empty strings, not stop the conversion.
  auto fd = newGQLFirmwareDeploy(cancel);
  ASSERT_TRUE(fd);
  EXPECT_EQ(fd->State, "Canceled");
  EXPECT_EQ(fd->FromVersion, "");
  EXPECT_EQ(fd->ToVersion, "");
  cancel.StateChanged.reset();
  EXPECT_EQ(newGQLFirmwareDeploy(cancel), std::nullopt);  // a non-null time it cannot show
  EXPECT_EQ(newGQLFirmwareDeploy(std::nullopt), std::nullopt);

  std::vector<types::ApplicationDeployment> deploys(2);
  deploys[0].ID = 1;
  deploys[0].State = types::ApplicationDeploymentState::kOngoing;
  deploys[0].StateChanged = timeutil::Time::Date(2024, 1, 2);
  deploys[1].ID = 2;  // no state change time: left out
  auto ad = newGQLApplicationDeployments(deploys);
  ASSERT_EQ(ad.size(), 1u);
  EXPECT_EQ(ad[0].State, "Ongoing");

  // A device without a remote access record is reported as DISABLED.
  EXPECT_EQ(newGQLDeviceRemoteAccessStatus(std::nullopt).Status, "DISABLED");
  types::DeviceRemoteAccessStatusAndConfig ra;
  ra.Status = types::RemoteAccessStatus::kEnabledOnline;
  ra.AccessPermissions =
      types::DeviceRemoteAccessPermissions{.Video = true, .Audio = true, .HTTPTunneling = true};
  ra.SignalingServer = types::RemoteAccessSignalingServer{"wss://s", std::nullopt};
  auto api = newGQLDeviceRemoteAccessStatus(ra);
  EXPECT_EQ(api.Status, "ENABLED_ONLINE");
  // ElementsAre checks the order too. AUDIO comes before VIDEO although the record names Video
  // first, so the converter fixes the order.
  EXPECT_THAT(*api.AccessPermissions, ElementsAre("AUDIO", "VIDEO", "HTTP_TUNNELING"));
  EXPECT_EQ(api.SignalingServer->URL, "wss://s");
  // With no permission granted the list is null, not empty.
  ra.AccessPermissions = types::DeviceRemoteAccessPermissions{};
  // An unknown remote access status gives an empty string here, unlike the warranty state, which
  // throws.
  ra.Status = static_cast<types::RemoteAccessStatus>(5);
  api = newGQLDeviceRemoteAccessStatus(ra);
  EXPECT_EQ(api.AccessPermissions, std::nullopt);
  EXPECT_EQ(api.Status, "");
}

// Builds a policy whose one setting is a firmware rule. The hidden flag is a parameter because
// hidden policies are left out of a device's connections but still count for its firmware.
types::Policy FirmwarePolicyRecord(std::string id, std::string rule, bool hidden) {
  types::Policy p;
  p.ID = std::move(id);
  p.Name = p.ID;
  p.Hidden = hidden;
  p.Settings = types::TarnSettings{};
  p.Settings->FirmwareDeploy = types::FirmwareDeploySetting{types::FirmwarePolicyType(rule)};
  return p;
}

// Follows one device with three policies through the full conversion, then again with the first
// argument false.
TEST(DeviceConversion, PolicyConnectionsAndFirmwarePolicy) {
  FakeSources src;
  Resolver r(src);
  auto d = Device();
  // An empty model record is enough for the firmware part to be produced; the end of the test
  // resets it and expects no firmware.
  d.Model = types::DeviceModel{};
  d.FirmwareVersion = "11.0.0";
  // The inactive version equals the selected one, 10.12.0, and is older than the running 11.0.0.
  // Choosing it is thus a rollback, which is why WillRollback is expected true and
  // WillFactoryDefault false below.
  d.InactiveFirmwareVersion = "10.12.0";
  d.Firmware = types::Firmware{};
  d.Firmware->Selected =
      types::SelectableFirmware{.Version = "10.12.0",
                                .Track = "LTS",
                                .Category = types::FirmwareSelectionCategory::kSupported};
  types::Policy ssh;
  ssh.ID = "p-ssh";
  ssh.Name = "ssh";
  ssh.Settings = types::TarnSettings{.SSH = true};
  // One connection record serves all three policies. It names no policy itself; the pairing in the
  // applied list is what ties them together.
  types::DevicePolicyConnection conn{.DeviceID = d.DeviceID,
                                     .Status = types::PolicyStatus::kApplied};
  // Two settings are recorded but one is shown: the firmware entry is left out of the detailed
  // status, so SSH ends up at index 0.
  conn.DetailedStatus = {
      {types::TarnSettingsEnum::kSSH, types::DetailedSettingStatus::kSuccess, ""},
      {types::TarnSettingsEnum::kFirmwareDeploy, types::DetailedSettingStatus::kSuccess, ""}};
  auto shared = [](types::Policy p) { return std::make_shared<const types::Policy>(std::move(p)); };
  // The order matters here: p-fw2 comes after p-fw1, so its rule is the one expected on the
  // firmware object.
  std::vector<AppliedPolicy> applied = {
      {shared(FirmwarePolicyRecord("p-fw1", "QIVR_RECOMMENDED", false)), conn},
      {shared(ssh), conn},
      {shared(FirmwarePolicyRecord("p-fw2", "YUX_MASTER", true)), conn}};
  auto tarn = r.newGQLTarnDevice(true, applied, d);
  ASSERT_EQ(tarn->PolicyConnections.size(), 2u);  // the hidden one is left out
  EXPECT_EQ(tarn->PolicyConnections[0].Policy->ID, "p-fw1");
  EXPECT_EQ(tarn->PolicyConnections[1].Status, "Applied");
  ASSERT_EQ(tarn->PolicyConnections[1].DetailedStatus.size(), 1u);
  EXPECT_EQ(tarn->PolicyConnections[1].DetailedStatus[0].Setting, "SSH");
  // Compares addresses, not contents: the connection has to lead back to the very object that was
  // returned, so that a query can walk the cycle.
  EXPECT_EQ(tarn->PolicyConnections[1].Device.get(), tarn.get());
  ASSERT_TRUE(tarn->Firmware);
  ASSERT_TRUE(tarn->Firmware->Policy);
  EXPECT_EQ(tarn->Firmware->Policy->Rule, "YUX_MASTER");  // the last one wins, though hidden
  EXPECT_FALSE(tarn->Firmware->Policy->HasSelectableFirmware);
  ASSERT_TRUE(tarn->Firmware->Selected);
  EXPECT_TRUE(tarn->Firmware->Selected->WillRollback);
  EXPECT_FALSE(tarn->Firmware->Selected->WillFactoryDefault);

  // The same input with false as first argument yields neither connections nor firmware, although
  // the record holds both.
  auto plain = r.newGQLTarnDevice(false, applied, d);
  EXPECT_THAT(plain->PolicyConnections, IsEmpty());
  EXPECT_EQ(plain->Firmware, std::nullopt);
  d.Model.reset();
  EXPECT_EQ(NewGQLFirmware(std::nullopt, false, types::RecommendedFirmwareRule::kLTS, d),
            std::nullopt);
}

// The devices of one answer share the conversion of a stored policy version; another
// version, or a record never stored, is converted on its own.
TEST(DeviceConversion, DevicesOfOneAnswerShareTheirPolicies) {
  FakeSources src;
  Resolver r(src);
  auto d = Device();
  // Each policy has the same ID, so only the version and name tell them apart. Each call also
  // makes a new object, so sharing cannot come from equal input pointers.
  auto policy = [](std::uint64_t version, const char* name) {
    types::Policy p;
    p.ID = "p-1";
    p.Version = version;
    p.Name = name;
    return std::make_shared<const types::Policy>(std::move(p));
  };
  types::DevicePolicyConnection conn{.DeviceID = d.DeviceID,
                                     .Status = types::PolicyStatus::kApplied};
  // Both conversions go through the same Resolver, which is what lets the second device reuse the
  // policy converted for the first.
  auto first = r.newGQLTarnDevice(true, {{policy(3, "v3"), conn}, {policy(0, "draft"), conn}}, d);
  auto second = r.newGQLTarnDevice(
      true, {{policy(3, "v3"), conn}, {policy(4, "v4"), conn}, {policy(0, "other"), conn}}, d);
  ASSERT_EQ(first->PolicyConnections.size(), 2u);
  ASSERT_EQ(second->PolicyConnections.size(), 3u);
  // Equal pointers prove that one converted object is used twice, not that two equal ones exist.
  EXPECT_EQ(first->PolicyConnections[0].Policy, second->PolicyConnections[0].Policy);
  EXPECT_EQ(second->PolicyConnections[1].Policy->Name, "v4");
  // Both records are p-1 with version 0. If version 0 were shared like the others, the second
  // device would show "draft" where "other" is expected.
  EXPECT_EQ(first->PolicyConnections[1].Policy->Name, "draft");
  EXPECT_EQ(second->PolicyConnections[2].Policy->Name, "other");
  // Each device's connection still points back at its own device.
  EXPECT_EQ(second->PolicyConnections[0].Device.get(), second.get());
}

// Covers splitting a comma-separated address list, with a port taken from each entry where it has
// a usable one.
TEST(LocalIPList, SplitsAddressesAndFallsBackToTheDiscoveryPort) {
  config::FileConfig fc(".", config::FileSettings{});
  testing_support::LogCapture log;
  auto list = MakeLocalIPList(fc, " 10.0.0.5:8443,10.0.0.6,fe80::1:2,10.0.0.7:0,10.0.0.8:x, :80");
  ASSERT_EQ(list.Count, 4);
  // Address and port are paired so that one comparison covers both, and their order.
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& i : list.Items) got.emplace_back(i.IP, i.Port);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::int64_t>{"10.0.0.5", 8443},
                               std::pair<std::string, std::int64_t>{"10.0.0.6", 37080},
                               std::pair<std::string, std::int64_t>{"10.0.0.7", 37080},
                               std::pair<std::string, std::int64_t>{"10.0.0.8", 37080}));
  // Port 0 and the unreadable port end in the same default but are logged with different texts.
  EXPECT_THAT(log.All(), HasSubstr("Invalid port 0. Using default port 37080."));
  EXPECT_THAT(log.All(), HasSubstr("Could not parse port from address (10.0.0.8:x)"));
}

// Takes policy input to a stored record and then converts that record back for the API.
TEST(PolicyConversion, InputToRecordAndBack) {
  FakeSources src;
  Resolver r(src);
  EXPECT_TRUE(r.convertPolicyInput("p", std::string(256, 'n'), {}, {}, {}, {}));
  // The limit of 256 is measured in bytes. The last character takes two bytes in UTF-8, so a text
  // of 256 characters is refused while 256 plain letters pass.
  auto tooLong =
      r.convertPolicyInput("p", std::string(255, 'n') + "\xc3\xa9", {}, {}, {}, {});  // 257 bytes
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "the Notes field cannot be longer than 256 chars");

  TarnSettingsInput in;
  in.RootPassword = "";
  in.PrumV2 = "QUIKLINK";
  in.HTTPAuthentication = "BASIC_DIGEST";
  in.ApplicationDeploy = ApplicationDeployInput{{3, 4}};
  // Hour 24 must be accepted as an end time and kept as 24, not wrapped to 0.
  auto rec = r.convertPolicyInput("p", {}, {}, true, IntervalScheduleInput{{7, 5}, {24, 0}}, in);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->Settings);
  EXPECT_EQ(rec->Settings->RootPassword, "");
  EXPECT_EQ(rec->Settings->PrumV2, types::PRUMSetting::kQuikLink);
  EXPECT_EQ(rec->Settings->HTTPAuthentication, types::HTTPAuthentication::kBasicDigest);
  // The input gives no such flag, and that must not switch automatic start off.
  EXPECT_FALSE(rec->Settings->ApplicationDeploy->DisableAutoStart);
  EXPECT_EQ(rec->Settings->FirmwareDeploy, std::nullopt);
  EXPECT_EQ(rec->IntervalSchedule->Start.Hour, 7u);
  EXPECT_EQ(rec->IntervalSchedule->End.Hour, 24u);
  // The input carries neither an ID nor a hidden flag. Both stay empty in the record, and the test
  // sets the ID itself before converting back.
  EXPECT_TRUE(rec->ID.empty());
  EXPECT_EQ(rec->Hidden, std::nullopt);

  rec->ID = "p1";
  auto api = r.newGQLPolicy(*rec, false);
  // The answer says whether a root password is stored; the policy named bare below has none and
  // must give false.
  EXPECT_EQ(api->Settings.RootPasswordSet, true);
  EXPECT_EQ(api->Settings.PrumV2, "QUIKLINK");
  EXPECT_EQ(api->Settings.HTTPAuthentication, "BASIC_DIGEST");
  // A setting that was never given stays null, which a client can tell apart from one switched
  // off.
  EXPECT_EQ(api->Settings.SSH, std::nullopt);
  EXPECT_THAT(api->Settings.ApplicationDeploy->Applications, ElementsAre(3, 4));
  // Missing tags turn into an empty list, not null.
  EXPECT_THAT(api->Tags, IsEmpty());
  // Hours and minutes are padded to two digits: {7, 5} is written 07:05.
  EXPECT_EQ(scalars::DayTimeText(api->IntervalSchedule->Start), "07:05");

  types::Policy bare;
  bare.ID = "p2";
  bare.Name = "bare";
  bare.Settings = types::TarnSettings{.SSH = true};
  // Connections are asked for although the record has none. That must neither fail nor look up a
  // device.
  auto b = r.newGQLPolicy(bare, true);
  EXPECT_EQ(b->Settings.RootPasswordSet, false);
  EXPECT_EQ(b->IntervalSchedule, std::nullopt);
  EXPECT_EQ(b->SiteConnection, std::nullopt);
  // Matching is exact: QUIKLINK was accepted above, while the same word in small letters throws.
  EXPECT_THROW(convertPRUMEnum("quiklink"), ConversionError);
}

// The second argument of newGQLPolicy decides whether connections are resolved, and resolving them
// needs each device to be in the inventory.
TEST(PolicyConversion, ConnectionsReadTheInventory) {
  FakeSources src;
  Resolver r(src);
  types::Policy p;
  p.ID = "p1";
  p.Name = "n";
  p.Settings = types::TarnSettings{};
  p.SiteConnection = types::SitePolicyConnection{};
  p.DeviceConnections = std::vector<types::DevicePolicyConnection>{
      {.DeviceID = "D1", .Status = types::PolicyStatus::kCanceled}};
  try {
    // D1 is not stored yet, so one missing device fails the whole policy; its connection is not
    // silently dropped.
    r.newGQLPolicy(p, true);
    ADD_FAILURE() << "no error";
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "Device not found");
  }
  // The same record converts once connections are not asked for, since D1 is then not needed.
  EXPECT_NO_THROW(r.newGQLPolicy(p, false));
  src.devices["D1"] = Device("D1");
  auto api = r.newGQLPolicy(p, true);
  ASSERT_EQ(api->DeviceConnections.size(), 1u);
  // Policy status is spelled with two l's here, while the firmware state above uses "Canceled".
  // Both spellings are part of the answers.
  EXPECT_EQ(api->DeviceConnections[0].Status, "Cancelled");
  EXPECT_EQ(api->DeviceConnections[0].Device->ID, "D1");
  // Device and site connections both have to point back at the policy object that was returned.
  EXPECT_EQ(api->DeviceConnections[0].Policy.get(), api.get());
  EXPECT_EQ(api->SiteConnection->Policy.get(), api.get());
}

TEST(PolicyConversion, StatusTables) {
  // The position in this array is the numeric value of the status, so 5 is Cancelled. Reordering
  // the enumeration, or adding a value in the middle, breaks the match.
  const char* want[] = {"Pending",  "UNSATISFIED", "AppliedWithError", "Applied",
                        "Applying", "Cancelled",   "CHECKING"};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(newGQLPolicyStatusEnum(static_cast<types::PolicyStatus>(i)), want[i]);
  try {
    newGQLPolicyStatusEnum(static_cast<types::PolicyStatus>(9));
    ADD_FAILURE() << "no error";
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "Unknown PolicyStatus in converter: 9");
  }
  // The firmware entry in the middle is left out and the others keep their order, so the root
  // password moves from index 2 to index 1.
  std::vector<types::DetailedPolicyStatus> detail = {
      {types::TarnSettingsEnum::kPrumV2, types::DetailedSettingStatus::kDeviceNotSupported, "no"},
      {types::TarnSettingsEnum::kFirmwareDeploy, types::DetailedSettingStatus::kSuccess, ""},
      {types::TarnSettingsEnum::kRootPassword, types::DetailedSettingStatus::kDeviceNotAvailable,
       ""}};
  auto api = newGQLDetailedPolicyStatus(detail);
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(api[0].Setting, "PRUM_V2");
  EXPECT_EQ(api[0].Status, "DEVICE_NOT_SUPPORTED");
  EXPECT_EQ(api[1].Setting, "ROOT_PASSWORD");
  // A setting without an API name throws; only the firmware entry is passed over quietly.
  EXPECT_THROW(newGQLDetailedPolicyStatus({{types::TarnSettingsEnum::kDeviceAccounts, {}, ""}}),
               ConversionError);
  EXPECT_THROW(newGQLDetailedPolicyStatus({{types::TarnSettingsEnum::kSSH,
                                            static_cast<types::DetailedSettingStatus>(4), ""}}),
               ConversionError);
}

// Turns stored log entries into API entries, deriving the three texts for who, why and level.
TEST(SystemLogConversion, Entries) {
  struct Case {
    types::LogEntryWho who;
    std::int64_t why;
    std::int64_t level;
    const char* wantWho;
    const char* wantWhy;
    const char* wantLevel;
  };
  // A device as origin reads as "system" even when a user ID is present, as the first row shows.
  // Otherwise the user ID is used, then the system flag, and an empty origin gives an empty text.
  // Reason 32 and level 3 are unknown and also give empty texts, without dropping the entry.
  const Case cases[] = {
      {{.UserID = "u1", .System = false, .Device = "D1"},
       4,
       0,
       "system",
       "DEVICE_REMOVED_FROM_SITE",
       "ERROR"},
      {{.UserID = "u1"}, 29, 1, "u1", "SITE_REMOTE_ACCESS_DISABLED", "WARNING"},
      {{.System = true}, 30, 2, "system", "SITE_REMOTE_ACCESS_ENABLED", "INFO"},
      {{}, 31, 3, "", "DEVICE_REMOVED_FROM_SITE_LOST_CREDENTIALS", ""},
      {{}, 32, 2, "", "", "INFO"},
      {{}, 5, 2, "", "SITE_PROVISIONED", "INFO"},
  };
  FakeSources src;
  Resolver r(src);
  std::vector<types::LogEntry> entries;
  for (const auto& c : cases) {
    types::LogEntry e;
    e.ID = std::to_string(entries.size());
    e.Who = c.who;
    e.Why = static_cast<types::LogEntryWhy>(c.why);
    e.Level = static_cast<types::LogLevel>(c.level);
    e.When = timeutil::Time::Date(2024, 5, 1);
    entries.push_back(e);
  }
  types::LogEntry timeless;
  timeless.ID = "no-time";
  // Placed between the first two entries so that the results line up with the table only if this
  // one is removed and the rest keep their order.
  entries.insert(entries.begin() + 1, timeless);
  entries[0].What = types::LogEntryWhat{{"policyName", "p"}};
  testing_support::LogCapture log;
  auto got = r.newSystemLog(entries);
  // Must stop the test on a mismatch, because the loop below uses the result's index to read the
  // table.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Who, cases[i].wantWho) << i;
    EXPECT_EQ(got[i].Why, cases[i].wantWhy) << i;
    EXPECT_EQ(got[i].Level, cases[i].wantLevel) << i;
  }
  ASSERT_EQ(got[0].What.size(), 1u);
  EXPECT_EQ(got[0].What[0].Key, "policyName");
  // An entry without details gives an empty list, not an error.
  EXPECT_THAT(got[1].What, IsEmpty());
  // The dropped entry can still be traced, since its ID is written to the log.
  EXPECT_THAT(log.All(), HasSubstr("no-time"));
}

TEST(PluginHeaders, CanonicalNamesAndStringValues) {
  // Names are brought to one form whatever their case: a capital at the start and after each
  // hyphen, small letters elsewhere. Lookups with at() thus need that exact form. Each value
  // becomes a list with one element.
  auto h = ConvertSignPluginRequestInput(
      graphql::Json{{"x-tarn-qlx-digest", "d"}, {"content-TYPE", "t"}});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->at("X-Tarn-Qlx-Digest"), std::vector<std::string>{"d"});
  EXPECT_EQ(h->at("Content-Type"), std::vector<std::string>{"t"});
  // One value that is not a string fails the whole map, as an error result and not as an
  // exception.
  auto bad = ConvertSignPluginRequestInput(graphql::Json{{"a", 1}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "map contained non-string value");
  // The way back turns each one-element list into a plain string again.
  EXPECT_EQ(NewGQLSignedPluginHeaders(*h),
            (graphql::Json{{"Content-Type", "t"}, {"X-Tarn-Qlx-Digest", "d"}}));
}

// The converted objects answer a query straight from the records, the cycle from a device
// through its connections back to itself included.
TEST(RecordAnswers, DevicesPayloadThroughTheSchema) {
  auto schema = MustLoadSchema();
  FakeSources src;
  Resolver r(src);
  auto d = Device();
  // Reachable with good credentials gives status OK in the answer; the second device sets neither
  // and gives UNKNOWN.
  d.NetworkStatus = types::NetworkStatus::kReachable;
  d.CredentialsStatus = true;
  types::Policy ssh;
  ssh.ID = "p-ssh";
  ssh.Name = "ssh";
  ssh.Settings = types::TarnSettings{.SSH = true};
  ssh.IntervalSchedule = types::IntervalSchedule{};
  ssh.IntervalSchedule->Start = {7, 5};
  ssh.IntervalSchedule->End = {24, 0};
  types::DevicePolicyConnection conn{.DeviceID = d.DeviceID,
                                     .Status = types::PolicyStatus::kApplied};
  // The last argument is half a second in nanoseconds. It must print as .5, without trailing
  // zeros.
  conn.StatusChanged = timeutil::Time::Date(2024, 3, 1, 12, 30, 0, 500'000'000);
  auto onvif = Device("B2");
  onvif.DeviceType = "ONVIF";
  auto payload = std::make_shared<DevicesPayload>();
  payload->Devices = {
      r.newGQLDeviceInterface(true, {{std::make_shared<const types::Policy>(ssh), conn}}, d),
      r.newGQLDeviceInterface(false, {}, onvif)};
  payload->TotalCount = 2;
  // The resolver function captures this shared pointer by value, so the payload lives as long as
  // the function does.
  std::shared_ptr<const DevicesPayload> owner = payload;
  schema->SetResolver("Query", "devices", [owner](const graphql::ResolveParams&) {
    return graphql::RecordValue(owner);
  });
  graphql::Service svc(schema);
  graphql::Request req;
  // The query goes from a device to its connections, back to the device and into its connections
  // again. The records form a cycle, but the answer ends where the query stops selecting.
  req.query = R"({ devices(input: {}) { totalCount devices { __typename id status deviceType
    ... on TarnDevice { warranty { state } policyConnections { status statusChanged
      policy { name settings { ssh ftp rootPasswordSet } intervalSchedule { start end } }
      device { id ... on TarnDevice { policyConnections { policy { id } } } } } } } } })";
  auto got = svc.Execute(req, std::any());
  // The unset ftp setting appears as null. B2 has no warranty or connections because the
  // TarnDevice fragment does not apply to it.
  auto want = graphql::Json::parse(R"({"data":{"devices":{"totalCount":2,"devices":[
    {"__typename":"TarnDevice","id":"ACCC8E000001","status":"OK","deviceType":"TARN","warranty":{"state":"PENDING"},
     "policyConnections":[{"status":"Applied","statusChanged":"2024-03-01T12:30:00.5Z",
       "policy":{"name":"ssh","settings":{"ssh":true,"ftp":null,"rootPasswordSet":false},
                 "intervalSchedule":{"start":"07:05","end":"24:00"}},
       "device":{"id":"ACCC8E000001","policyConnections":[{"policy":{"id":"p-ssh"}}]}}]},
    {"__typename":"OnvifDevice","id":"B2","status":"UNKNOWN","deviceType":"ONVIF"}]}}})");
  EXPECT_EQ(got, want) << got.dump();
}

// The largest legitimate answer: every field of every device of a large site, unpaged,
// within the endpoint's own limits.
TEST(RecordAnswers, EveryFieldOfALargeSiteFitsTheEndpointsLimits) {
  constexpr int kSite = 2500;
  auto schema = MustLoadSchema();
  FakeSources src;
  Resolver r(src);
  std::vector<AppliedPolicy> policies;
  auto payload = std::make_shared<DevicesPayload>();
  // Both policies are attached to each of the 2500 devices, so the answer contains 5000 policy
  // objects.
  for (int p = 0; p < 2; ++p) {
    types::Policy pol;
    pol.ID = fmt::format("5f7c1a2e-0000-4000-8000-00000000000{}", p);
    pol.Name = p ? "Hardening" : "Audio off";
    pol.Tags = std::vector<std::string>{"security", "site"};
    pol.Settings = types::TarnSettings{.Ftp = false, .SSH = p == 1};
    policies.push_back(
        {std::make_shared<const types::Policy>(pol), types::DevicePolicyConnection{}});
  }
  for (int i = 0; i < kSite; ++i) {
    // The index is written as six hexadecimal digits, which keeps IDs unique and equally long:
    // 2499 gives ACCC8E0009C3.
    auto d = Device(fmt::format("ACCC8E{:06X}", i));
    d.Manufacturer = "Tarn";
    d.ModelName = "P3265-LVE";
    d.ModelDescription = "Dome camera";
    d.FirmwareVersion = "11.8.61";
    d.Name = fmt::format("corridor {:04}", i);
    d.Comment = "installed 2024";
    d.NetworkStatus = types::NetworkStatus::kReachable;
    d.CredentialsStatus = true;
    d.IsPartOfSite = true;
    d.FirmwareInformation =
        types::FirmwareInformation{.Track = types::FirmwareTrack{"LTS 2024", true, "11.8.61"},
                                   .IsLatest = true,
                                   .LatestVersion = "11.8.61"};
    d.Warranty = types::Warranty{
        .WarrantyStartDate = "2022-01-01", .WarrantyDate = "2027-01-01", .WarrantyYears = 5};
    d.InstalledApplications =
        std::vector<types::InstalledApplication>{{.Name = "vmd",
                                                  .NiceName = "Motion Guard",
                                                  .Version = "4.5",
                                                  .ID = 1,
                                                  .Status = types::ApplicationStatus::kRunning},
                                                 {.Name = "lpr",
                                                  .NiceName = "Plate Reader",
                                                  .Version = "2.1",
                                                  .ID = 2,
                                                  .Status = types::ApplicationStatus::kStopped}};
    d.DesiredApplications =
        std::vector<types::DesiredApplication>{{.ID = 1, .Name = "vmd", .Version = "4.6"}};
    d.FirmwareDeploy = types::FirmwareDeploy{.FromVersion = "11.7.57", .ToVersion = "11.8.61"};
    // The policy list is reused for each device, so the connection's device ID and status have to
    // be set before the conversion that follows.
    for (auto& applied : policies) {
      applied.connection.DeviceID = d.DeviceID;
      applied.connection.Status = types::PolicyStatus::kApplied;
    }
    payload->Devices.push_back(r.newGQLDeviceInterface(true, policies, d));
  }
  payload->TotalCount = kSite;
  std::shared_ptr<const DevicesPayload> owner = payload;
  schema->SetResolver("Query", "devices", [owner](const graphql::ResolveParams&) {
    return graphql::RecordValue(owner);
  });
  // Unlike the previous test, this one goes through NewGQLServer with default options, so the
  // limits being tested are the endpoint's defaults.
  auto svc = NewGQLServer(schema, EndpointOptions{});
  graphql::Request req;
  req.query =
      R"({ devices(input: {selectionPartOfSite: {}}) { totalCount factoryDefaultCount devices {
    __typename id name bonjourName moniker comment serial address deviceType manufacturer modelName modelNumber
    modelDescription presentationUrl hostname firmwareVersion isPartOfSite ipViaDHCP present isManaged
    credentialsStatus dailyNetworkLoss status
    ... on TarnDevice {
      firmwareInformation { track { name isLatest latestVersion } isLatest latestVersion isUnknown }
      installedApplications { appId name niceName version status configurationPage operationsBlocked }
      desiredFirmwareVersion
      firmware { policy { rule displayName hasSelectableFirmware } selected { version track category firmwareId }
        selectable { version track category willFactoryDefault firmwareId willRollback }
        hasAvailableRecommendedUpgrade isUnsupported lastUpgradeAt }
      desiredApplications { appId version }
      firmwareDeploy { fromVersion toVersion state stateChanged status statusCategory }
      applicationDeploys { appId fromVersion toVersion state stateChanged status }
      warranty { warrantyStartDate warrantyDate warrantyYears endOfSupport endOfLife state }
      hasDefaultPassword snapshot
      policyConnections { status statusText statusChanged detailedStatus { setting status statusText }
        policy { id name notes tags manual settings { ssh ftp bonjour prumV2 upnp zeroConf httpAuthentication } } }
      isSupported factoryDefaulted isRootPasswordNotSet
      remoteAccessStatus { status pubKey accessPermissions }
      blockDeviceInterfaceStatus httpsStatus } } } })";
  // Works on the body text, so writing out the full answer is part of the test.
  auto got = graphql::Json::parse(svc->ServeText(req, std::any()).body);
  // Checked before the data, so that an exceeded limit shows its own message and not just a wrong
  // count.
  ASSERT_FALSE(got.contains("errors")) << got["errors"].dump();
  ASSERT_EQ(got["data"]["devices"]["devices"].size(), static_cast<std::size_t>(kSite));
  // Reads the second policy of the last device, which shows that the answer is complete to its
  // end.
  EXPECT_EQ(got["data"]["devices"]["devices"][kSite - 1]["policyConnections"][1]["policy"]["name"],
            "Hardening");
}

}  // namespace
}  // namespace devicemanagement
