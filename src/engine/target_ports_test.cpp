#include "target_ports.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "device_side.h"
#include "fake_network.h"
#include "udp_channel.h"

namespace {

// The line says which port of which device, as the device list names
// them, and either the system's reason or the program that holds it.
TEST(PortFaultTextTest, NamesThePortItsFieldAndItsDevice) {
  TargetDevice lab = MakeTargetDevice("lab-3", "10.0.0.3", 32248, 32249);
  TargetDevice odd = MakeTargetDevice("x\x1b[2J", "10.0.0.4", 5000, 5001);
  struct Case {
    const TargetDevice* device;
    PortRole role;
    std::string holder;
    std::string text;
  } cases[] = {
      {&lab, PortRole::kReply, "",
       "cannot open reply port 32249 (WPORT of 'lab-3'): port out of range 1-65535"},
      {&lab, PortRole::kSending, "",
       "cannot open sending port 32248 (RPORT of 'lab-3'): port out of range 1-65535"},
      {&lab, PortRole::kReply, "ombrel-exporter, pid 812",
       "reply port 32249 (WPORT of 'lab-3') is held by ombrel-exporter, pid 812"},
      {&odd, PortRole::kSending, "",
       "cannot open sending port 5000 (RPORT of 'x\\x1b[2J'): port out of range 1-65535"},
      {&odd, PortRole::kReply, "a\nb",
       "reply port 5001 (WPORT of 'x\\x1b[2J') is held by a\\nb"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PortFaultText(*c.device, c.role, kUDPBadPort, c.holder), c.text);
  EXPECT_EQ(CannotWaitText(kUDPBadChannel), "cannot wait for replies: no such channel");
}

// The ports are opened device by device up to the first that fails, whose
// line is the reason given; a port that could not be opened ends only the
// exchanges of its own device.
TEST(OpenTargetPortsTest, TheFirstDeviceThatFailsIsNamedAndAloneLeftOut) {
  VirtualClock clock(1000);
  FakeTransport network(&clock, [](const SentFrame& frame) {
    return std::vector<FakeReply>{{5, BuildReply(frame.bytes[1], "OK"), 0, 0}};
  });
  std::vector<TargetDevice> devices = {MakeTargetDevice("a", "127.0.0.2", 5000, 7000),
                                       MakeTargetDevice("b", "127.0.0.3", 5001, 7001),
                                       MakeTargetDevice("c", "127.0.0.4", 5002, 7002)};
  network.FailPort(5001, kUDPBadPort);
  network.FailPort(7002, kUDPBadChannel);
  std::string why;
  EXPECT_EQ(OpenTargetPorts(&network, devices, &why), kUDPBadPort);
  EXPECT_EQ(why, "cannot open sending port 5001 (RPORT of 'b'): port out of range 1-65535");

  ExchangeEngine engine(&network, &clock, EngineSettings{}, nullptr);
  std::map<std::string, ExchangeOutcome> outcomes;
  for (const TargetDevice& device : devices) {
    ExchangeRequest request;
    request.device = engine.AddDevice(device);
    request.command = "RXR";
    request.done = [&outcomes, name = device.name](const ExchangeOutcome& outcome) {
      outcomes[name] = outcome;
    };
    engine.Submit(std::move(request));
  }
  engine.Run();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes["a"].end, ExchangeEnd::kAnswered);
  EXPECT_EQ(outcomes["a"].payload, "OK");
  EXPECT_EQ(outcomes["b"].end, ExchangeEnd::kNoPorts);
  EXPECT_EQ(outcomes["b"].error,
            "cannot open sending port 5001 (RPORT of 'b'): port out of range 1-65535");
  EXPECT_EQ(outcomes["c"].end, ExchangeEnd::kNoPorts);
  EXPECT_EQ(outcomes["c"].error, "cannot open reply port 7002 (WPORT of 'c'): no such channel");
  ASSERT_EQ(network.Sent().size(), 1u);
  EXPECT_EQ(network.Sent()[0].device.name, "a");
}

}  // namespace
