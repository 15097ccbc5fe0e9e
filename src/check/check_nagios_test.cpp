// check_ombrel run by the real Nagios 4 on a configuration of the test's
// own: one host, a service for each verdict, each result read back from
// the status file Nagios writes.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const char* const kNagios = "/usr/sbin/nagios4";

/// The main configuration: everything in `dir`, checks run as soon as
/// Nagios starts and every second, the status written every second.
std::string MainConfiguration(const std::string& dir) {
  const passwd* user = getpwuid(getuid());
  const group* group = getgrgid(getgid());
  std::string text;
  for (const char* name : {"log_file=nagios.log", "cfg_file=objects.cfg",
                           "object_cache_file=objects.cache", "precached_object_file=objects.precache",
                           "status_file=status.dat", "lock_file=nagios.lock", "temp_file=nagios.tmp",
                           "state_retention_file=retention.dat", "check_result_path=results"}) {
    std::string line = name;
    text += line.substr(0, line.find('=') + 1) + dir + "/" + line.substr(line.find('=') + 1) + "\n";
  }
  return text + "temp_path=" + dir + "\n" +
         "nagios_user=" + (user != nullptr ? user->pw_name : "root") + "\n" +
         "nagios_group=" + (group != nullptr ? group->gr_name : "root") + "\n" +
         "status_update_interval=1\n"
         "interval_length=1\n"
         "service_inter_check_delay_method=n\n"
         "host_inter_check_delay_method=n\n"
         "check_result_reaper_frequency=1\n"
         "retain_state_information=0\n"
         "check_external_commands=0\n"
         "enable_notifications=0\n"
         "use_syslog=0\n"
         "illegal_macro_output_chars=`~$&|'\"<>\n";
}

/// The objects: a time period, a contact who is never told, a host, and
/// one service for each `services` entry, DESCRIPTION to check_ombrel's
/// arguments.
std::string Objects(const std::string& plugin,
                    const std::vector<std::pair<std::string, std::string>>& services) {
  std::string text =
      "define timeperiod {\n  timeperiod_name always\n  alias always\n";
  for (const char* day : {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday",
                          "saturday"})
    text += std::string("  ") + day + " 00:00-24:00\n";
  text +=
      "}\n"
      "define command {\n  command_name tell_nobody\n  command_line /bin/true\n}\n"
      "define contact {\n  contact_name nobody\n  host_notifications_enabled 0\n"
      "  service_notifications_enabled 0\n  host_notification_period always\n"
      "  service_notification_period always\n  host_notification_options n\n"
      "  service_notification_options n\n  host_notification_commands tell_nobody\n"
      "  service_notification_commands tell_nobody\n}\n"
      "define host {\n  host_name site-a\n  address 127.0.0.2\n  max_check_attempts 1\n"
      "  check_period always\n  notification_period always\n  contacts nobody\n}\n"
      "define command {\n  command_name check_ombrel\n  command_line " + plugin + " $ARG1$\n}\n";
  for (const auto& [description, args] : services)
    text += "define service {\n  host_name site-a\n  service_description " + description +
            "\n  check_command check_ombrel!" + args +
            "\n  max_check_attempts 1\n  check_interval 1\n  retry_interval 1\n"
            "  check_period always\n  notification_period always\n  contacts nobody\n}\n";
  return text;
}

/// The services' entries in Nagios' status file, by description, once each
/// has been checked; empty while one has not.
std::map<std::string, std::map<std::string, std::string>> CheckedServices(const std::string& path,
                                                                          std::size_t count) {
  std::ifstream file(path);
  std::map<std::string, std::map<std::string, std::string>> services;
  std::map<std::string, std::string> entry;
  bool inService = false;
  for (std::string line; std::getline(file, line);) {
    if (line == "servicestatus {") {
      inService = true;
      entry.clear();
    } else if (inService && line.find('}') != std::string::npos) {
      inService = false;
      if (entry["has_been_checked"] == "1") services[entry["service_description"]] = entry;
    } else if (inService && line.find('=') != std::string::npos) {
      std::size_t start = line.find_first_not_of('\t');
      std::size_t equals = line.find('=');
      entry[line.substr(start, equals - start)] = line.substr(equals + 1);
    }
  }
  if (services.size() < count) services.clear();
  return services;
}

TEST(CheckNagiosTest, ServicesRunThePlugin) {
  if (access(kNagios, X_OK) != 0) GTEST_SKIP() << kNagios << " is not installed";
  if (!ProgramLauncher().empty()) GTEST_SKIP() << "Nagios runs this machine's programs only";
  TempDir dir;
  // sim-1 and sim-3 answer, sim-2 is silent; another simulator, on ports
  // of its own, answers slowly.
  SimulatedFleet sim(dir, 3, {"--silent-every", "2"});
  TempDir slowDir;
  SimulatedFleet slow(slowDir, 1, {"--delay", "300"});
  std::string devlist = "-f " + dir.path() + "/devlist.txt";
  std::vector<std::pair<std::string, std::string>> services{
      {"live", devlist + " -H sim-1 -e OMBREL-SIM -w 30 -c 60"},
      {"silent", devlist + " -H sim-2 -t 1"},
      {"slow", "-f " + slowDir.path() + "/devlist.txt -H sim -w 0.1 -c 30"},
      {"wrong-payload", devlist + " -H sim-3 -e V9.9"},
      {"unknown", devlist + " -H nosuch"},
  };
  std::filesystem::create_directories(dir.path() + "/results");
  dir.Write("nagios.cfg", MainConfiguration(dir.path()));
  dir.Write("objects.cfg", Objects(CHECK_OMBREL_PATH, services));
  RunResult verify = RunWithArgs(kNagios, dir.path(), {"-v", dir.path() + "/nagios.cfg"});
  ASSERT_EQ(verify.exit.status, 0) << verify.output;

  ChildProcess nagios(kNagios, dir.path(), {dir.path() + "/nagios.cfg"});
  std::map<std::string, std::map<std::string, std::string>> status;
  Clock::time_point deadline = Clock::now() + seconds(60);
  while (status.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(200));
    status = CheckedServices(dir.path() + "/status.dat", services.size());
  }
  nagios.Kill();
  ASSERT_EQ(status.size(), services.size()) << "not every service was checked";
  struct Expected {
    const char* service;
    const char* state;
    std::string output;       // a regular expression
    std::string performance;  // a regular expression
  } expected[] = {
      {"live", "0", "OMBREL OK - sim-1 answered \"OMBREL-SIM [0-9.]+\" in [0-9.]+ s",
       "time=[0-9.]+s;30;60;0;"},
      {"silent", "2", "OMBREL CRITICAL - sim-2: no reply within 1 s", ""},
      // The simulator's delay is the least the reply can take.
      {"slow", "1",
       "OMBREL WARNING - sim answered \"OMBREL-SIM [0-9.]+\" in 0\\.[3-9][0-9]* s, slower than 0.1 s",
       "time=0\\.[3-9][0-9]*s;0.1;30;0;"},
      {"wrong-payload", "2",
       "OMBREL CRITICAL - sim-3 answered \"OMBREL-SIM [0-9.]+\", which does not hold \"V9.9\"",
       "time=[0-9.]+s;;;0;"},
      {"unknown", "3", "OMBREL UNKNOWN - no device in '" + dir.path() + "/devlist.txt' is named 'nosuch'",
       ""},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.service);
    std::map<std::string, std::string>& entry = status[e.service];
    EXPECT_EQ(entry["current_state"], e.state);
    EXPECT_TRUE(std::regex_match(entry["plugin_output"], std::regex(e.output)))
        << entry["plugin_output"];
    EXPECT_TRUE(std::regex_match(entry["performance_data"], std::regex(e.performance)))
        << entry["performance_data"];
  }
  EXPECT_EQ(status["silent"]["long_plugin_output"], "ERROR: UDP reply timeout reached");
}

}  // namespace
