// libombrel through its C interface, the real shared library, against the
// real simulator on loopback: answers and their checks, silence, cut
// payloads, bad arguments, device lists, and fleets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_side.h"
#include "ombrel.h"
#include "test_support.h"

namespace {

using std::chrono::seconds;

const std::string kSimVersion = std::string("OMBREL-SIM ") + OMBREL_VERSION;

// ombrel-sim on DeviceAddress() onward with free ports, writing its device
// list to devlist.txt in `dir`.
class Simulator {
 public:
  Simulator(const TempDir& dir, std::vector<std::string> options = {}) {
    // Both ports from the tests' own range: the library binds RPORT here
    // too, and a port the system chose could be another test's already.
    std::vector<std::string> args{"--address", DeviceAddress(),
                                  "--rport",   std::to_string(FreeUdpPort()),
                                  "--wport",   std::to_string(FreeUdpPort()),
                                  "--devlist", "devlist.txt",
                                  "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(SimulatorPath(), dir.path(), args);
    // It lists its devices before it says it listens.
    if (!process_->ReadUntil("listening on", kStartLimit))
      throw std::runtime_error("ombrel-sim did not start");
    devlist_ = dir.path() + "/devlist.txt";
  }
  const char* devlist() const { return devlist_.c_str(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string devlist_;
};

struct Query {
  int status = 0;
  std::string payload;
  ombrel_reply reply{};
};

Query Ask(ombrel_device* device, const char* command, int timeoutMs, std::size_t size = 256) {
  Query query;
  std::vector<char> buffer(size + 1, 'X');
  query.status = ombrel_query(device, command, timeoutMs, size ? buffer.data() : nullptr, size,
                              &query.reply);
  if (size) query.payload = buffer.data();
  return query;
}

// A device handle closed when the test ends.
using DeviceHandle = std::unique_ptr<ombrel_device, decltype(&ombrel_close)>;

DeviceHandle OpenListed(const char* devlist, const char* name) {
  ombrel_device* device = nullptr;
  int status = ombrel_open_listed(devlist, name, &device);
  EXPECT_EQ(status, OMBREL_OK) << ombrel_last_error();
  return DeviceHandle(device, &ombrel_close);
}

TEST(LibraryQueryTest, TheSimulatorAnswersWithItsChecks) {
  // A reply under another letter is held while one under the frame's may
  // still come: it answers at the end of the wait, and says so in its status.
  struct Case {
    std::vector<std::string> faults;
    int status;
    int letterOk;
    int checksumOk;
    int timeoutMs;
  } cases[] = {{{}, OMBREL_OK, 1, 1, 10000},
               {{"--bad-checksum"}, OMBREL_OK, 1, 0, 10000},
               {{"--lower-case"}, OMBREL_OK, 1, 0, 10000},
               {{"--wrong-letter"}, OMBREL_LETTER_MISMATCH, 0, 1, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults.empty() ? "no fault" : c.faults[0]);
    TempDir dir;
    Simulator sim(dir, c.faults);
    DeviceHandle device = OpenListed(sim.devlist(), "sim");
    // Two in a row: the second frame takes the next letter and is answered too.
    for (int i = 0; i < 2; ++i) {
      Query query = Ask(device.get(), "RXR", c.timeoutMs);
      ASSERT_EQ(query.status, c.status) << ombrel_last_error();
      EXPECT_EQ(query.payload, kSimVersion);
      EXPECT_EQ(query.reply.length, kSimVersion.size());
      EXPECT_EQ(query.reply.letter_ok, c.letterOk);
      EXPECT_EQ(query.reply.checksum_ok, c.checksumOk);
      EXPECT_GE(query.reply.elapsed_ms, 0);
    }
  }
}

// The letter rules hold across a handle's queries: each frame takes the
// next letter, and a reply that comes after its query gave up never
// passes for the next query's.
TEST(LibraryQueryTest, ALateReplyIsNeverTheNextQuerysAnswer) {
  FakeDevice device(
      [](FakeDevice& self, std::string_view datagram, int index) {
        FrameView frame;
        // The first frame goes unanswered; the others are answered with their command.
        if (index > 0 && ParseFrame(datagram, &frame) == FrameStatus::kGood)
          self.Send(BuildReply(frame.letter, std::string(frame.command) + "-ANSWER"));
      },
      FreeUdpPort());
  ombrel_device* opened = nullptr;
  ASSERT_EQ(ombrel_open(DeviceAddress(), device.rport(), device.wport(), &opened), OMBREL_OK)
      << ombrel_last_error();
  DeviceHandle handle(opened, &ombrel_close);
  EXPECT_EQ(Ask(opened, "FIRST", 100).status, OMBREL_ERR_TIMEOUT);
  ASSERT_TRUE(device.WaitHandled(1, seconds(10)));
  device.Send(BuildReply('a', "FIRST-LATE"));
  for (const char* command : {"SECOND", "THIRD"}) {
    Query query = Ask(opened, command, 10000);
    ASSERT_EQ(query.status, OMBREL_OK) << ombrel_last_error();
    EXPECT_EQ(query.payload, std::string(command) + "-ANSWER");
    EXPECT_EQ(query.reply.letter_ok, 1);
  }
  EXPECT_EQ(device.frames(), (std::vector<std::string>{FrameFor('a', "FIRST"),
                                                       FrameFor('b', "SECOND"),
                                                       FrameFor('c', "THIRD")}));
}

// Handles one after another on one reply port, as programs in a row are:
// a handle lets the port go when its query ends, the next goes on from the
// letters it left, and a reply still on its way to the first is dropped.
TEST(LibraryQueryTest, HandlesOneAfterAnotherNeverTakeEachOthersReplies) {
  auto unanswered = std::make_shared<std::string>();
  FakeDevice device(
      [unanswered](FakeDevice& self, std::string_view datagram, int index) {
        FrameView frame;
        if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
        std::string reply = BuildReply(frame.letter, std::string(frame.command) + "-ANSWER");
        // The first frame's reply comes only with the second's, just before it.
        if (index == 0) {
          *unanswered = reply;
          return;
        }
        if (index == 1) self.Send(*unanswered);
        self.Send(reply);
      },
      FreeUdpPort());
  ombrel_device* first = nullptr;
  ASSERT_EQ(ombrel_open(DeviceAddress(), device.rport(), device.wport(), &first), OMBREL_OK)
      << ombrel_last_error();
  DeviceHandle firstHandle(first, &ombrel_close);
  EXPECT_EQ(Ask(first, "FIRST", 100).status, OMBREL_ERR_TIMEOUT);
  // The first handle stays open, its port let go: a second one takes it.
  ombrel_device* second = nullptr;
  ASSERT_EQ(ombrel_open(DeviceAddress(), device.rport(), device.wport(), &second), OMBREL_OK)
      << ombrel_last_error();
  {
    DeviceHandle secondHandle(second, &ombrel_close);
    Query query = Ask(second, "SECOND", 10000);
    ASSERT_EQ(query.status, OMBREL_OK) << ombrel_last_error();
    EXPECT_EQ(query.payload, "SECOND-ANSWER");
  }
  Query third = Ask(first, "THIRD", 10000);
  ASSERT_EQ(third.status, OMBREL_OK) << ombrel_last_error();
  EXPECT_EQ(third.payload, "THIRD-ANSWER");
  EXPECT_EQ(device.frames(), (std::vector<std::string>{FrameFor('a', "FIRST"),
                                                       FrameFor('b', "SECOND"),
                                                       FrameFor('c', "THIRD")}));
}

TEST(LibraryQueryTest, APayloadLargerThanTheBufferIsCutAndItsLengthKept) {
  TempDir dir;
  Simulator sim(dir, {"--payload-size", "1000"});
  DeviceHandle device = OpenListed(sim.devlist(), "sim");
  struct Case {
    std::size_t size;
    std::string payload;
  } cases[] = {{10, "012345678"}, {1, ""}, {0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Query query = Ask(device.get(), "RXR", 10000, c.size);
    ASSERT_EQ(query.status, OMBREL_OK) << ombrel_last_error();
    EXPECT_EQ(query.payload, c.payload);
    EXPECT_EQ(query.reply.length, 1000u);
  }
}

TEST(LibraryQueryTest, ASilentDeviceTimesOutWithItsText) {
  ombrel_device* device = nullptr;
  ASSERT_EQ(ombrel_open(DeviceAddress(), FreeUdpPort(DeviceAddress()), FreeUdpPort(), &device),
            OMBREL_OK)
      << ombrel_last_error();
  DeviceHandle closer(device, &ombrel_close);
  Query query = Ask(device, "RXR", 300);
  EXPECT_EQ(query.status, OMBREL_ERR_TIMEOUT);
  EXPECT_STREQ(ombrel_strerror(query.status), "no reply in time");
  EXPECT_STRNE(ombrel_last_error(), "");
  EXPECT_EQ(query.payload, "");
  EXPECT_EQ(query.reply.length, 0u);
  EXPECT_GE(query.reply.elapsed_ms, 300);
}

TEST(LibraryQueryTest, BadArgumentsAreRefusedWithAReason) {
  ombrel_device* device = nullptr;
  int rport = FreeUdpPort(), wport = FreeUdpPort();
  ASSERT_EQ(ombrel_open(DeviceAddress(), rport, wport, &device), OMBREL_OK);
  DeviceHandle closer(device, &ombrel_close);
  ombrel_device* other = reinterpret_cast<ombrel_device*>(1);
  char buffer[8];
  ombrel_reply reply;
  std::string longest(OMBREL_MAX_COMMAND, 'C'), tooLong(OMBREL_MAX_COMMAND + 1, 'C');
  struct Case {
    const char* what;
    int status;
  } cases[] = {
      {"no ip", ombrel_open(nullptr, 1, 2, &other)},
      {"no handle place", ombrel_open("127.0.0.1", 1, 2, nullptr)},
      {"rport 0", ombrel_open("127.0.0.1", 0, 2, &other)},
      {"wport 65536", ombrel_open("127.0.0.1", 1, 65536, &other)},
      {"host name", ombrel_open("localhost", 1, 2, &other)},
      {"no device", ombrel_query(nullptr, "RXR", 100, buffer, sizeof buffer, &reply)},
      {"no command", ombrel_query(device, nullptr, 100, buffer, sizeof buffer, &reply)},
      {"too long", ombrel_query(device, tooLong.c_str(), 100, buffer, sizeof buffer, &reply)},
      {"timeout 0", ombrel_query(device, "RXR", 0, buffer, sizeof buffer, &reply)},
      {"timeout above an hour", ombrel_query(device, "RXR", 3600001, buffer, sizeof buffer, &reply)},
      {"no buffer", ombrel_query(device, "RXR", 100, nullptr, 8, &reply)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, OMBREL_ERR_ARGUMENT) << c.what;
  }
  EXPECT_EQ(other, nullptr);
  // What a refused open leaves behind: the reason in one line.
  ombrel_open("127.0.0.1", 70000, 2, &other);
  EXPECT_STREQ(ombrel_last_error(), "RPORT 70000 is out of range 1-65535");
  // A name of 10 MB is cut in the line, which stays short.
  std::string huge(10 << 20, 'N');
  ombrel_open(huge.c_str(), 1, 2, &other);
  std::string error = ombrel_last_error();
  EXPECT_LT(error.size(), static_cast<std::size_t>(OMBREL_ERROR_SIZE));
  EXPECT_EQ(error, "'" + std::string(197, 'N') + "...' is not a dotted-decimal IPv4 address");
  EXPECT_EQ(ombrel_open_listed(huge.c_str(), huge.c_str(), &other), OMBREL_ERR_DEVLIST);
  error = ombrel_last_error();
  EXPECT_LT(error.size(), static_cast<std::size_t>(OMBREL_ERROR_SIZE));
  EXPECT_EQ(error.substr(error.size() - 3), "...");
  // The longest command still goes out (and gets no reply here).
  EXPECT_EQ(ombrel_query(device, longest.c_str(), 50, buffer, sizeof buffer, &reply),
            OMBREL_ERR_TIMEOUT);
  ombrel_close(nullptr);
}

// A second handle beside an open one: the same device shares it, a
// device whose replies could not be told from the open one's is refused
// with the device list's line, and so is a reply port another program holds.
TEST(LibraryOpenTest, ASecondHandleSharesTheDeviceOrIsRefusedWithTheReason) {
  int rport = FreeUdpPort(), wport = FreeUdpPort(), held = FreeUdpPort();
  const std::string ip = DeviceAddress();
  int holder = BoundUdpSocket("0.0.0.0", held);
  ASSERT_GE(holder, 0);
  ombrel_device* first = nullptr;
  ASSERT_EQ(ombrel_open(ip.c_str(), rport, wport, &first), OMBREL_OK) << ombrel_last_error();
  struct Case {
    const char* what;
    int rport, wport;
    int status;
    std::string error;  ///< how the last error begins
  } cases[] = {
      {"the same device", rport, wport, OMBREL_OK, ""},
      {"another RPORT at the same reply address", rport + 1, wport, OMBREL_ERR_PORT,
       "devices '" + ip + "' and '" + ip + "'"},
      {"a reply port another program holds", rport, held, OMBREL_ERR_PORT,
       "cannot open reply port " + std::to_string(held) + " (WPORT of '" + ip + "'): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ombrel_device* second = nullptr;
    EXPECT_EQ(ombrel_open(ip.c_str(), c.rport, c.wport, &second), c.status);
    EXPECT_EQ(std::string(ombrel_last_error()).substr(0, c.error.size()), c.error)
        << ombrel_last_error();
    EXPECT_EQ(second != nullptr, c.status == OMBREL_OK);
    ombrel_close(second);
  }
  CloseUdpSocket(holder);
  ombrel_close(first);
}

// Every device of a list shares its RPORT and WPORT: all open at once,
// queried from several threads at once, each gets its own answers.
TEST(LibraryOpenTest, EveryDeviceOfAListIsOpenAtOnceFromSeveralThreads) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();  // the fleet's devices are on consecutive addresses
  TempDir dir;
  const int kDevices = 4;
  SimulatedFleet sim(dir, kDevices);
  std::string list = dir.path() + "/devlist.txt";
  std::vector<DeviceHandle> devices;
  for (const std::string& name : sim.names()) devices.push_back(OpenListed(list.c_str(), name.c_str()));
  std::vector<int> answered(kDevices, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kDevices; ++t)
    threads.emplace_back([&, t] {
      // Two threads on each handle.
      for (int i = 0; i < 25 && devices[t]; ++i) {
        answered[t] += Ask(devices[t].get(), "RXR", 10000).payload == kSimVersion;
        answered[t] += Ask(devices[(t + 1) % kDevices].get(), "RXR", 10000).status == OMBREL_OK;
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kDevices; ++t) EXPECT_EQ(answered[t], 50) << sim.names()[t];
}

TEST(LibraryDeviceListTest, ListsThatNameNoUsableDeviceAreRefused) {
  TempDir dir;
  dir.Write("list.txt", "pump-1 127.0.0.2 5000 5001\nshort 127.0.0.2 5000\n");
  dir.Write("ports.txt", "bad 127.0.0.2 0 5001\n");
  dir.Write("clash.txt", "a 127.0.0.2 5000 5001\nb 127.0.0.2 6000 5001\n");
  std::string list = dir.path() + "/list.txt";
  std::string clash = dir.path() + "/clash.txt";
  const char* twins =
      "devices 'a' and 'b' are both at 127.0.0.2 with replies to port 5001: their replies could "
      "not be told apart";
  struct Case {
    std::string path;
    const char* name;
    int status;
    const char* reason;  // a part of the last error
  } cases[] = {
      {dir.path() + "/none.txt", "pump-1", OMBREL_ERR_DEVLIST, "cannot read"},
      {list, "pump-2", OMBREL_ERR_NOT_FOUND, "is named 'pump-2'"},
      {list, "pump-*", OMBREL_ERR_NOT_FOUND, "is named 'pump-*'"},
      {list, "short", OMBREL_ERR_DEVLIST, "lacks IP ADDRESS, RPORT or WPORT"},
      {dir.path() + "/ports.txt", "bad", OMBREL_ERR_DEVLIST,
       "ports.txt:1: device 'bad': RPORT '0' is not a port number (1 to 65535)"},
      // A device whose replies could be another's is not opened, whichever it is.
      {clash, "a", OMBREL_ERR_DEVLIST, twins},
      {clash, "b", OMBREL_ERR_DEVLIST, twins},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ombrel_device* device = reinterpret_cast<ombrel_device*>(1);
    EXPECT_EQ(ombrel_open_listed(c.path.c_str(), c.name, &device), c.status);
    EXPECT_NE(std::strstr(ombrel_last_error(), c.reason), nullptr) << ombrel_last_error();
    EXPECT_EQ(device, nullptr);
  }
  ombrel_fleet* fleet = nullptr;
  EXPECT_EQ(ombrel_fleet_start(clash.c_str(), "*", "RXR", 100, &fleet), OMBREL_ERR_DEVLIST);
  EXPECT_STREQ(ombrel_last_error(), twins);
  EXPECT_EQ(fleet, nullptr);
}

// Takes every outcome of a fleet, by device name.
struct Taken {
  int status;
  std::string payload;
  std::string error;
};
std::map<std::string, Taken> TakeAll(ombrel_fleet* fleet) {
  std::map<std::string, Taken> taken;
  for (int i = 0; i < ombrel_fleet_size(fleet); ++i) {
    ombrel_outcome outcome;
    char payload[256], error[256], name[64];
    int status = ombrel_fleet_next(fleet, -1, &outcome, payload, sizeof payload, error,
                                   sizeof error);
    EXPECT_EQ(status, OMBREL_OK) << ombrel_last_error();
    if (status != OMBREL_OK) break;
    EXPECT_EQ(ombrel_fleet_device_name(fleet, outcome.device, name, sizeof name), OMBREL_OK);
    taken[name] = {outcome.status, payload, error};
  }
  return taken;
}

TEST(LibraryFleetTest, EveryDeviceThePatternNamesGivesOneOutcome) {
  TempDir dir;
  Simulator sim(dir);
  // Beside the simulator's record, one where nothing answers, and one the pattern leaves out.
  std::ifstream written(sim.devlist());
  std::string list((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  list += std::string("sim-mute ") + DeviceAddress() + " " +
          std::to_string(FreeUdpPort(DeviceAddress())) + " " + std::to_string(FreeUdpPort()) +
          "\nother 127.0.0.1 1 2\n";
  dir.Write("devlist.txt", list);
  ombrel_fleet* fleet = nullptr;
  ASSERT_EQ(ombrel_fleet_start(sim.devlist(), "sim*", "RXR", 500, &fleet), OMBREL_OK)
      << ombrel_last_error();
  ASSERT_EQ(ombrel_fleet_size(fleet), 2);
  std::map<std::string, Taken> taken = TakeAll(fleet);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken["sim"].status, OMBREL_OK);
  EXPECT_EQ(taken["sim"].payload, kSimVersion);
  EXPECT_EQ(taken["sim"].error, "");
  EXPECT_EQ(taken["sim-mute"].status, OMBREL_ERR_TIMEOUT);
  EXPECT_EQ(taken["sim-mute"].payload, "");
  EXPECT_EQ(taken["sim-mute"].error, "no reply");
  ombrel_outcome outcome;
  for (int wait : {0, -1})
    EXPECT_EQ(ombrel_fleet_next(fleet, wait, &outcome, nullptr, 0, nullptr, 0), OMBREL_ERR_DONE);
  char name[5];
  EXPECT_EQ(ombrel_fleet_device_name(fleet, 1, name, sizeof name), OMBREL_OK);
  EXPECT_STREQ(name, "sim-");  // cut to the buffer
  EXPECT_EQ(ombrel_fleet_device_name(fleet, 2, name, sizeof name), OMBREL_ERR_ARGUMENT);
  ombrel_fleet_close(fleet);
}

// A device whose reply port another program holds ends with the port
// named as its field of the device's record, without the warning word.
TEST(LibraryFleetTest, ADeviceWhoseReplyPortIsHeldEndsWithThePortNamed) {
  TempDir dir;
  int wport = FreeUdpPort();
  int holder = BoundUdpSocket("0.0.0.0", wport);
  ASSERT_GE(holder, 0);
  dir.Write("list.txt", std::string("held ") + DeviceAddress() + " " +
                            std::to_string(FreeUdpPort(DeviceAddress())) + " " +
                            std::to_string(wport) + "\n");
  std::string list = dir.path() + "/list.txt";
  ombrel_fleet* fleet = nullptr;
  ASSERT_EQ(ombrel_fleet_start(list.c_str(), "held", "RXR", 500, &fleet), OMBREL_OK)
      << ombrel_last_error();
  std::map<std::string, Taken> taken = TakeAll(fleet);
  ombrel_fleet_close(fleet);
  CloseUdpSocket(holder);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken["held"].status, OMBREL_ERR_PORT);
  EXPECT_EQ(taken["held"].error.rfind(
                "cannot open reply port " + std::to_string(wport) + " (WPORT of 'held'): ", 0),
            0u)
      << taken["held"].error;
}

// A device list in `dir` of one device, "mute", where nothing answers; its path.
std::string MuteList(const TempDir& dir) {
  dir.Write("list.txt", std::string("mute ") + DeviceAddress() + " " +
                            std::to_string(FreeUdpPort(DeviceAddress())) + " " +
                            std::to_string(FreeUdpPort()) + "\n");
  return dir.path() + "/list.txt";
}

TEST(LibraryFleetTest, AFleetClosedWhileItsDevicesAreSilentEndsAtOnce) {
  TempDir dir;
  std::string list = MuteList(dir);
  ombrel_fleet* fleet = nullptr;
  // An hour's timeout: only the close can end it.
  ASSERT_EQ(ombrel_fleet_start(list.c_str(), "mute", "RXR", 3600000, &fleet), OMBREL_OK)
      << ombrel_last_error();
  ombrel_outcome outcome;
  EXPECT_EQ(ombrel_fleet_next(fleet, 0, &outcome, nullptr, 0, nullptr, 0), OMBREL_ERR_PENDING);
  ombrel_fleet_close(fleet);
  ombrel_fleet_close(nullptr);
}

// A fleet closed while other threads wait for its outcomes: they return
// OMBREL_ERR_STOPPED, and the close returns once they have.
TEST(LibraryFleetTest, AFleetClosedWhileThreadsWaitInNextEndsTheirWaits) {
  TempDir dir;
  std::string list = MuteList(dir);
  ombrel_fleet* fleet = nullptr;
  ASSERT_EQ(ombrel_fleet_start(list.c_str(), "mute", "RXR", 3600000, &fleet), OMBREL_OK)
      << ombrel_last_error();
  std::atomic<int> started{0};
  int statuses[3] = {0, 0, 0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < 3; ++t)
    waiters.emplace_back([&, t] {
      ombrel_outcome outcome;
      ++started;
      statuses[t] = ombrel_fleet_next(fleet, -1, &outcome, nullptr, 0, nullptr, 0);
    });
  // Each waits without end: only the close can end them (a thread that
  // had not begun its wait would see the close at its start, the same status).
  while (started < 3) std::this_thread::yield();
  ombrel_fleet_close(fleet);
  for (std::thread& waiter : waiters) waiter.join();
  for (int status : statuses) EXPECT_EQ(status, OMBREL_ERR_STOPPED);
}

TEST(LibraryFleetTest, NullBuffersOfASizeAreRefused) {
  TempDir dir;
  std::string list = MuteList(dir);
  ombrel_fleet* fleet = nullptr;
  ASSERT_EQ(ombrel_fleet_start(list.c_str(), "mute", "RXR", 50, &fleet), OMBREL_OK);
  ombrel_outcome outcome;
  char buffer[16];
  EXPECT_EQ(ombrel_fleet_device_name(fleet, 0, nullptr, 10), OMBREL_ERR_ARGUMENT);
  EXPECT_STREQ(ombrel_last_error(), "no name buffer (null) of a size above 0");
  EXPECT_EQ(ombrel_fleet_next(fleet, -1, &outcome, nullptr, 10, buffer, sizeof buffer),
            OMBREL_ERR_ARGUMENT);
  EXPECT_EQ(ombrel_fleet_next(fleet, -1, &outcome, buffer, sizeof buffer, nullptr, 10),
            OMBREL_ERR_ARGUMENT);
  // Nothing was taken by the refused calls; a success clears the last error.
  EXPECT_EQ(ombrel_fleet_next(fleet, -1, &outcome, nullptr, 0, buffer, sizeof buffer), OMBREL_OK);
  EXPECT_STREQ(ombrel_last_error(), "");
  EXPECT_EQ(outcome.status, OMBREL_ERR_TIMEOUT);
  EXPECT_STREQ(buffer, "no reply");
  EXPECT_EQ(ombrel_fleet_device_name(fleet, 0, buffer, sizeof buffer), OMBREL_OK);
  EXPECT_STREQ(buffer, "mute");
  ombrel_fleet_close(fleet);
}

// Different handles work from different threads at once.
TEST(LibraryThreadTest, HandlesOnTwoThreadsQueryAtOnce) {
  TempDir first, second;
  Simulator one(first), two(second);
  Query answers[2];
  std::thread threads[2];
  const Simulator* sims[2] = {&one, &two};
  for (int t = 0; t < 2; ++t)
    threads[t] = std::thread([&answers, &sims, t] {
      DeviceHandle device = OpenListed(sims[t]->devlist(), "sim");
      for (int i = 0; i < 20 && device; ++i) answers[t] = Ask(device.get(), "RXR", 10000);
    });
  for (std::thread& thread : threads) thread.join();
  for (const Query& answer : answers) {
    EXPECT_EQ(answer.status, OMBREL_OK);
    EXPECT_EQ(answer.payload, kSimVersion);
  }
}

// A query that waits long on one thread keeps no other thread's query of
// another device waiting: whichever thread runs the engine, each returns
// when its own exchange ends.
TEST(LibraryThreadTest, AQueryEndsAtItsOwnReplyWhileAnotherWaitsOnASlowDevice) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeDevice answering(FakeDevice::Answering("FAST"), FreeUdpPort());
  // Answers only once the test lets it.
  FakeDevice slow(
      [released](FakeDevice& self, std::string_view datagram, int) {
        FrameView frame;
        if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
        released.wait();
        self.Send(BuildReply(frame.letter, "SLOW"));
      },
      FreeUdpPort());
  ombrel_device* fast = nullptr;
  ombrel_device* late = nullptr;
  ASSERT_EQ(ombrel_open(DeviceAddress(), answering.rport(), answering.wport(), &fast), OMBREL_OK);
  ASSERT_EQ(ombrel_open(DeviceAddress(), slow.rport(), slow.wport(), &late), OMBREL_OK);
  DeviceHandle fastHandle(fast, &ombrel_close), lateHandle(late, &ombrel_close);
  std::atomic<bool> slowDone{false};
  std::thread waiter([&] {
    Query query = Ask(late, "RXR", 60000);
    EXPECT_EQ(query.payload, "SLOW");
    slowDone = true;
  });
  // Its frame has come: its thread, or the fast queries', runs the engine.
  while (ReceivedCommands(slow).empty()) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) {
    Query query = Ask(fast, "RXR", 10000);
    EXPECT_EQ(query.status, OMBREL_OK) << ombrel_last_error();
    EXPECT_EQ(query.payload, "FAST");
  }
  EXPECT_FALSE(slowDone) << "the slow query ended before it was answered";
  release.set_value();
  waiter.join();
  EXPECT_TRUE(slowDone);
}

// A reply port no exchange uses is let go for the host's other programs
// while the handle stays open, and taken again by the next query.
TEST(LibraryThreadTest, AnIdleReplyPortIsLetGoAndTakenAgain) {
  FakeDevice device(FakeDevice::Answering("V1"), FreeUdpPort());
  DeviceHandle handle(nullptr, &ombrel_close);
  {
    ombrel_device* opened = nullptr;
    ASSERT_EQ(ombrel_open(DeviceAddress(), device.rport(), device.wport(), &opened), OMBREL_OK);
    handle.reset(opened);
  }
  ASSERT_EQ(Ask(handle.get(), "RXR", 10000).status, OMBREL_OK);
  // Bounded: the port goes 2 s after the query; 30 s is far past that.
  int holder = -1;
  auto limit = std::chrono::steady_clock::now() + seconds(30);
  while (holder < 0 && std::chrono::steady_clock::now() < limit) {
    holder = BoundUdpSocket("0.0.0.0", device.wport());
    if (holder < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(holder, 0) << "the reply port was never let go";
  Query held = Ask(handle.get(), "RXR", 200);
  EXPECT_EQ(held.status, OMBREL_ERR_PORT);
  CloseUdpSocket(holder);
  EXPECT_EQ(Ask(handle.get(), "RXR", 10000).status, OMBREL_OK) << ombrel_last_error();
}

TEST(LibraryStatusTest, EveryStatusHasATextOfItsOwn) {
  std::map<std::string, int> seen;
  for (int status = OMBREL_LETTER_MISMATCH; status >= OMBREL_ERR_INTERNAL; --status) {
    std::string text = ombrel_strerror(status);
    EXPECT_TRUE(seen.emplace(text, status).second) << text;
    EXPECT_NE(text, "unknown status");
  }
  EXPECT_STREQ(ombrel_strerror(-1000), "unknown status");
  EXPECT_STREQ(ombrel_version(), OMBREL_VERSION);
}

}  // namespace
