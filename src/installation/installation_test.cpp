#include "installation/installation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log/logger/logger.h"
#include "pkg/systemenv/systemenv.h"
#include "testing/logcapture/logcapture.h"
#include "testing/tempdir/tempdir.h"

namespace fs = std::filesystem;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

using testing_support::LogCapture;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> ReadLines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A systemctl stand-in that records its arguments, one call a line; a file "fail-<verb>"
// beside it makes that verb fail with the file's content as output.
class FakeSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(unit_dir());
    fs::create_directories(tmp_.path() / "opt" / "tarn sc");
    exe_ = (tmp_.path() / "opt" / "tarn sc" / "rivizezozud").string();
    std::ofstream(exe_) << "binary";
    systemenv::SetExecutablePath(exe_);
    std::string script = (tmp_.path() / "systemctl").string();
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$@\" >> '" << (tmp_.path() / "calls").string() << "'\n"
                          << "f='" << tmp_.str() << "/fail-'\"$1\"\n"
                          << "if [ -f \"$f\" ]; then cat \"$f\"; exit 1; fi\n";
    ::chmod(script.c_str(), 0755);
    settings_.unit_dir = unit_dir().string() + "/";
    settings_.systemctl = script;
    settings_.uninstall_hook = [this] { ++hook_calls_; };
  }
  void TearDown() override { systemenv::SetExecutablePath(""); }

  fs::path unit_dir() const { return tmp_.path() / "etc" / "systemd" / "system"; }
  fs::path unit() const { return unit_dir() / "VeziVizuzizaraRar.service"; }
  std::vector<std::string> Calls() {
    auto c = ReadLines(tmp_.path() / "calls");
    fs::remove(tmp_.path() / "calls");
    return c;
  }
  void Fail(const std::string& verb, const std::string& output) {
    std::ofstream(tmp_.path() / ("fail-" + verb)) << output;
  }

  testing_support::TempDir tmp_;
  std::string exe_;
  installation::Settings settings_;
  int hook_calls_ = 0;
};

TEST_F(FakeSystemd, InstallWritesTheUnitAndStarts) {
  LogCapture logs;
  ASSERT_EQ(installation::RunInstall("1.2.3", settings_), 0);
  // Nothing was installed before: removal found nothing to stop or remove.
  EXPECT_THAT(Calls(), ElementsAre("enable VeziVizuzizaraRar.service", "daemon-reload",
                                   "start VeziVizuzizaraRar.service"));
  std::string escaped_exe = exe_;
  escaped_exe.replace(escaped_exe.find(' '), 1, "\\x20");
  std::string escaped_dir = escaped_exe.substr(0, escaped_exe.rfind('/'));
  std::vector<std::string> lines;
  for (const auto& l : ReadLines(unit())) {
    if (!l.empty()) lines.push_back(l);  // blank lines carry no meaning
  }
  EXPECT_THAT(lines, ElementsAre("[Unit]", "Description=Tarn Site Controller manages devices.",
                                 "ConditionFileIsExecutable=" + escaped_exe,
                                 "Wants = smb.service diskmanager.service",
                                 "# Diskmanager is responsible for creating /mnt/hdd1/recordings",
                                 "After=diskmanager.service", "[Service]", "StartLimitInterval=5",
                                 "StartLimitBurst=10", "ExecStart=" + escaped_exe,
                                 "WorkingDirectory=" + escaped_dir, "Restart=always",
                                 "RestartSec=1", "StartLimitInterval=300", "StartLimitBurst=5",
                                 "EnvironmentFile=-/etc/sysconfig/VeziVizuzizaraRar", "[Install]",
                                 "WantedBy=multi-user.target"));
  // "[Service]" and "[Install]" each follow an empty line.
  std::string text = Read(unit());
  EXPECT_THAT(text, HasSubstr("After=diskmanager.service\n\n[Service]\n"));
  EXPECT_THAT(text, HasSubstr("/etc/sysconfig/VeziVizuzizaraRar\n\n[Install]\n"));
  struct stat st {};
  ASSERT_EQ(::stat(unit().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto all = logs.Lines();
  EXPECT_THAT(all, Contains("DEBUG Installing VeziVizuzizaraRar service at " + exe_ + "..."));
  EXPECT_THAT(all, Contains("INFO Installed VeziVizuzizaraRar service"));
  EXPECT_THAT(all, Not(Contains("WARN Failed to uninstall previous version")));
  EXPECT_THAT(logs.All(), Not(HasSubstr("Could not to stop service")));

  // Installing over an installation removes it first.
  ASSERT_EQ(installation::RunInstall("1.2.4", settings_), 0);
  EXPECT_THAT(Calls(),
              ElementsAre("stop VeziVizuzizaraRar.service", "disable VeziVizuzizaraRar.service",
                          "daemon-reload", "enable VeziVizuzizaraRar.service", "daemon-reload",
                          "start VeziVizuzizaraRar.service"));
  EXPECT_EQ(hook_calls_, 2);
}

TEST_F(FakeSystemd, UninstallStopsAndRemoves) {
  ASSERT_EQ(installation::RunInstall("1.2.3", settings_), 0);
  Calls();
  LogCapture logs;
  ASSERT_EQ(installation::RunUninstall(settings_), 0);
  EXPECT_THAT(Calls(), ElementsAre("stop VeziVizuzizaraRar.service",
                                   "disable VeziVizuzizaraRar.service", "daemon-reload"));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_THAT(logs.Lines(), Contains("INFO Uninstalled VeziVizuzizaraRar service"));
  // Removing what is not installed is no failure either.
  EXPECT_EQ(installation::RunUninstall(settings_), 0);
  EXPECT_THAT(Calls(), ElementsAre());
}

TEST_F(FakeSystemd, ControlsOfAMissingService) {
  LogCapture logs;
  EXPECT_EQ(installation::RunStop(settings_), 0);
  EXPECT_EQ(installation::RunRestart(settings_), 0);
  EXPECT_EQ(installation::RunStart(settings_), -1);
  EXPECT_THAT(Calls(), ElementsAre());
  auto all = logs.Lines();
  EXPECT_THAT(all, Contains("INFO Stopped VeziVizuzizaraRar service"));
  EXPECT_THAT(all, Contains("INFO Restarted VeziVizuzizaraRar service"));
  EXPECT_THAT(logs.All(), Not(HasSubstr("Could not to")));
  EXPECT_THAT(all, Contains("ERROR Failed to start: failed to start service, Failed to start Tarn "
                            "Site Controller Service: the service does not exist"));
}

TEST_F(FakeSystemd, FailuresOfTheServiceManager) {
  ASSERT_EQ(installation::RunInstall("1.2.3", settings_), 0);
  Calls();
  Fail("start", "boom");
  Fail("stop", "jammed");
  LogCapture logs;
  EXPECT_EQ(installation::RunStart(settings_), -1);
  EXPECT_EQ(installation::RunStop(settings_), 0);  // a failed stop is only logged
  EXPECT_THAT(Calls(),
              ElementsAre("start VeziVizuzizaraRar.service", "stop VeziVizuzizaraRar.service"));
  auto all = logs.Lines();
  EXPECT_THAT(all, Contains("ERROR Failed to start: failed to start service, Failed to start Tarn "
                            "Site Controller Service: \"" +
                            settings_.systemctl +
                            " start VeziVizuzizaraRar.service\" failed: exit status 1, boom"));
  EXPECT_THAT(all, Contains(HasSubstr("INFO Could not to stop service, Failed to stop")));
  EXPECT_THAT(all, Contains("INFO Stopped VeziVizuzizaraRar service"));

  // A failed removal of the previous installation is only a warning.
  Fail("disable", "no");
  fs::remove(tmp_.path() / "fail-start");
  EXPECT_EQ(installation::RunInstall("1.2.3", settings_), -1);  // the unit is still there
  EXPECT_THAT(logs.Lines(), Contains("WARN Failed to uninstall previous version"));
}

TEST(IsInteractive, TestsDoNotRunUnderTheServiceManager) {
  EXPECT_TRUE(installation::IsInteractive());
}

TEST(IsInteractive, TheSettingDecidesWhenSet) {
  struct Case {
    const char* value;
    bool interactive;
  };
  for (const Case& c :
       {Case{"true", false}, Case{"false", true}, Case{"", true}, Case{"yes", true}}) {
    ::setenv("TARN_SC_SERVICE_MODE", c.value, 1);
    EXPECT_EQ(installation::IsInteractive(), c.interactive) << c.value;
  }
  ::unsetenv("TARN_SC_SERVICE_MODE");
}

TEST(CheckVersion, ExitCodes) {
  auto def = installation::DefaultServiceDefinition();
  EXPECT_EQ(installation::CheckVersion(def, "1.2.3"), 0);
  EXPECT_EQ(installation::CheckVersion(def, "0.0.0.0"), 0);
  EXPECT_EQ(installation::CheckVersion(def, "unknown"), 0);
}

class InstallerProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    systemenv::SetExecutablePath((tmp_.path() / "rivizezozud").string());
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    systemenv::SetExecutablePath("");
    fs::current_path(old_cwd_);
  }
  fs::path File() const { return tmp_.path() / ".tarn_sc_proxy_from_installer"; }
  testing_support::TempDir tmp_;
  fs::path old_cwd_;
};

TEST_F(InstallerProxy, ReadOnceAndDeleted) {
  LogCapture logs;
  std::ofstream(File()) << "http://u:secret@127.0.0.1:3128";
  EXPECT_EQ(installation::Proxy(), "http://u:secret@127.0.0.1:3128");
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(installation::Proxy(), std::nullopt);

  std::ofstream(File()) << "http://u:secret@127.0.0.1:3128\n";
  EXPECT_EQ(installation::Proxy(), std::nullopt);
  EXPECT_FALSE(fs::exists(File()));
  auto all = logs.Lines();
  EXPECT_THAT(all, Contains(HasSubstr("WARN could not parse proxy url from file, ")));
  EXPECT_THAT(logs.All(), Not(HasSubstr("secret")));
}

TEST_F(InstallerProxy, SetProxyWritesTheFileAsGiven) {
  fs::current_path(tmp_.path());
  LogCapture logs;
  EXPECT_EQ(installation::RunSetProxy("http://u:p@127.0.0.1:3128"), 0);
  EXPECT_EQ(Read(File()), "http://u:p@127.0.0.1:3128");
  // The URL may hold a password: owner only, whatever the file-creation mask.
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The start-up of an executable in this directory picks it up.
  EXPECT_EQ(installation::Proxy(), "http://u:p@127.0.0.1:3128");

  // A file left world-readable is narrowed too.
  std::ofstream(File()) << "http://u:old@127.0.0.1:3128";
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  EXPECT_EQ(installation::RunSetProxy(""), 0);
  EXPECT_EQ(Read(File()), "");
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(logs.All(), Not(HasSubstr(":p@")));

  // Failure: reported on standard output, still exit code 0.
  fs::remove(File());
  fs::create_directory(File());
  testing::internal::CaptureStdout();
  EXPECT_EQ(installation::RunSetProxy("http://h:1"), 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("could not create proxy file: open .tarn_sc_proxy_from_installer: "));
}

}  // namespace
