// The engine's network on real sockets on loopback: frames out from the
// device's RPORT, replies with their sender and the port they came to, the
// wake-up from another thread, and a port that must take replies but
// cannot, which leaves the devices sending from it their channel.
#include "udp_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "steady_clock.h"
#include "test_support.h"
#include "udp_channel.h"

namespace {

constexpr long long kBoundMs = 10000;  // no wait here should come near it

// What a channel bound by the test receives next, within the bound.
std::string Received(int channel) {
  char buffer[kDatagramBufferSize];
  int size = UDPRead(static_cast<unsigned>(channel), buffer, sizeof buffer - 1,
                     static_cast<int>(kBoundMs), nullptr, nullptr);
  return size < 0 ? "<none>" : std::string(buffer, static_cast<std::size_t>(size));
}

TEST(UdpTransportTest, FramesLeaveForTheDeviceAndRepliesComeWithTheirPort) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  const char* address = "127.0.0.61";
  // A port of the tests' own, bound with address reuse, as a device beside
  // the programs on one host must be.
  int deviceReads = FreeUdpPort();
  int device = BoundUdpSocket(address, deviceReads, true);
  ASSERT_GE(device, 0);
  // Two devices at one address, replies to ports of their own.
  TargetDevice one = MakeTargetDevice("one", address, deviceReads, FreeUdpPort());
  TargetDevice two = MakeTargetDevice("two", address, deviceReads, FreeUdpPort());
  UdpTransport transport;
  ASSERT_EQ(transport.Open(), 0);
  std::string why;
  ASSERT_EQ(transport.OpenPorts(one, &why), 0) << why;
  ASSERT_EQ(transport.OpenPorts(two, &why), 0) << why;
  EXPECT_GE(transport.ReceiveRoom(one.wport), 1);

  ASSERT_EQ(transport.Send(one, "$aRXR#A2\r", 10), 10);
  EXPECT_EQ(Received(device), std::string("$aRXR#A2\r\0", 10));
  SendDatagram(address, "127.0.0.1", two.wport, "aTWO#00");
  ASSERT_EQ(transport.Wait(NowMs() + kBoundMs), 0);
  Datagram datagram;
  ASSERT_EQ(transport.Take(&datagram), 1);
  EXPECT_EQ(std::string(datagram.text), "aTWO#00");
  EXPECT_EQ(datagram.size, 7);
  EXPECT_EQ(datagram.port, two.wport);
  EXPECT_EQ(datagram.sender, two.ip);
  EXPECT_EQ(transport.Take(&datagram), 0) << "one datagram came";
  CloseUdpSocket(device);
}

TEST(UdpTransportTest, AWakeFromAnotherThreadEndsTheWait) {
  UdpTransport transport;
  ASSERT_EQ(transport.Open(), 0);
  long long start = NowMs();
  // Rung before the wait begins or during it: either way the wait ends.
  std::thread ringer([&transport] { transport.Wake(); });
  EXPECT_EQ(transport.Wait(start + kBoundMs), 0);
  ringer.join();
  EXPECT_LT(NowMs() - start, kBoundMs) << "the wait ran to its end";
  Datagram datagram;
  EXPECT_EQ(transport.Take(&datagram), 0) << "the wake-up is no datagram";
}

// A port the devices only sent from is needed for replies, but another
// program shares it: it cannot be had alone. The device that needs it is
// told why, and the device sending from it still sends.
TEST(UdpTransportTest, APortThatCannotTakeRepliesStillSends) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  int shared = FreeUdpPort();
  int other = BoundUdpSocket("0.0.0.0", shared, true);  // another program, reusing the port
  ASSERT_GE(other, 0);
  TargetDevice sender = MakeTargetDevice("sender", "127.0.0.62", shared, FreeUdpPort());
  TargetDevice needsIt = MakeTargetDevice("needs", "127.0.0.63", FreeUdpPort(), shared);
  UdpTransport transport;
  ASSERT_EQ(transport.Open(), 0);
  std::string why;
  ASSERT_EQ(transport.OpenPorts(sender, &why), 0) << why;
  EXPECT_LT(transport.OpenPorts(needsIt, &why), 0);
  EXPECT_EQ(why, "cannot open reply port " + std::to_string(shared) +
                     " (WPORT of 'needs'): Address already in use");
  // The frame goes out on the port's channel, not on a handle left stale.
  int status = transport.Send(sender, "$aRXR#A2\r", 10);
  EXPECT_EQ(status, 10) << UDPStatusText(status);
  CloseUdpSocket(other);
}

// What the transport takes next within the bound: its text and port.
std::string TakenNext(UdpTransport* transport) {
  Datagram datagram;
  if (transport->Wait(NowMs() + kBoundMs) != 0 || transport->Take(&datagram) != 1) return "<none>";
  return std::string(datagram.text) + " on " + std::to_string(datagram.port);
}

// Ports let go stay open while another open device uses them, are free for
// other programs once none does, and serve again when taken again.
TEST(UdpTransportTest, APortLetGoIsFreeForOthersAndServesWhenTakenAgain) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  int shared = FreeUdpPort();
  TargetDevice one = MakeTargetDevice("one", "127.0.0.64", FreeUdpPort(), shared);
  TargetDevice two = MakeTargetDevice("two", "127.0.0.65", FreeUdpPort(), shared);
  int alone = FreeUdpPort();  // a device that sends from its reply port
  TargetDevice same = MakeTargetDevice("same", "127.0.0.66", alone, alone);
  UdpTransport transport;
  ASSERT_EQ(transport.Open(), 0);
  std::string why;
  for (const TargetDevice* device : {&one, &two, &same})
    ASSERT_EQ(transport.OpenPorts(*device, &why), 0) << why;
  std::string onShared = " on " + std::to_string(shared);

  transport.ClosePorts(one);
  SendDatagram("127.0.0.65", "127.0.0.1", shared, "aTWO#00");
  EXPECT_EQ(TakenNext(&transport), "aTWO#00" + onShared) << "still two's";
  transport.ClosePorts(two);
  transport.ClosePorts(same);
  for (int port : {shared, alone, one.rport}) {
    int other = BoundUdpSocket("0.0.0.0", port, false);
    EXPECT_GE(other, 0) << "port " << port << " is still held";
    if (other >= 0) CloseUdpSocket(other);
  }
  EXPECT_LT(transport.Send(one, "$aRXR#A2\r", 10), 0) << "no port to send from";

  ASSERT_EQ(transport.OpenPorts(one, &why), 0) << why;
  SendDatagram("127.0.0.64", "127.0.0.1", shared, "bONE#00");
  EXPECT_EQ(TakenNext(&transport), "bONE#00" + onShared);
  ASSERT_EQ(transport.OpenPorts(same, &why), 0) << why;
  SendDatagram("127.0.0.66", "127.0.0.1", alone, "aSAME#00");
  EXPECT_EQ(TakenNext(&transport), "aSAME#00 on " + std::to_string(alone));
}

// Replies are read from a port many at a time: more than one read holds
// still come each once, in order, with their port beside another port's;
// what was read and not yet taken ends the next wait at once, and goes
// with its port when the port is let go.
TEST(UdpTransportTest, RepliesReadTogetherAreEachTakenOnceWithTheirPort) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  TargetDevice many = MakeTargetDevice("many", "127.0.0.67", FreeUdpPort(), FreeUdpPort());
  TargetDevice few = MakeTargetDevice("few", "127.0.0.68", FreeUdpPort(), FreeUdpPort());
  UdpTransport transport;
  ASSERT_EQ(transport.Open(), 0);
  std::string why;
  ASSERT_EQ(transport.OpenPorts(many, &why), 0) << why;
  ASSERT_EQ(transport.OpenPorts(few, &why), 0) << why;
  constexpr int kMany = 100;  // several reads' worth
  for (int i = 0; i < kMany; ++i)
    SendDatagram("127.0.0.67", "127.0.0.1", many.wport, "m" + std::to_string(i));
  for (int i = 0; i < 3; ++i)
    SendDatagram("127.0.0.68", "127.0.0.1", few.wport, "f" + std::to_string(i));
  std::vector<std::string> fromMany, fromFew;
  for (int pass = 0; pass < 2 * kMany && fromMany.size() + fromFew.size() < kMany + 3; ++pass) {
    ASSERT_EQ(transport.Wait(NowMs() + kBoundMs), 0);
    Datagram datagram;
    while (transport.Take(&datagram) == 1)
      (datagram.port == many.wport ? fromMany : fromFew).push_back(datagram.text);
  }
  ASSERT_EQ(fromMany.size(), static_cast<std::size_t>(kMany));
  for (int i = 0; i < kMany; ++i) EXPECT_EQ(fromMany[i], "m" + std::to_string(i));
  EXPECT_EQ(fromFew, (std::vector<std::string>{"f0", "f1", "f2"}));

  for (const char* text : {"a", "b", "c"}) SendDatagram("127.0.0.67", "127.0.0.1", many.wport, text);
  EXPECT_EQ(TakenNext(&transport), "a on " + std::to_string(many.wport));
  long long start = NowMs();
  EXPECT_EQ(TakenNext(&transport), "b on " + std::to_string(many.wport));
  EXPECT_LT(NowMs() - start, kBoundMs) << "the wait ran on while a reply was read already";
  transport.ClosePorts(many);
  ASSERT_EQ(transport.Wait(NowMs()), 0);
  Datagram datagram;
  EXPECT_EQ(transport.Take(&datagram), 0) << "a reply to a port let go";
}

// Ports reserved before the exchanges are held at once, so that a program
// learns of one it cannot have before its first frame; a device reserved
// and then opened is counted once, so its one close lets its ports go, and
// a close more changes nothing.
TEST(UdpTransportTest, ADeviceReservedThenOpenedCountsOnce) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  TargetDevice device = MakeTargetDevice("one", "127.0.0.69", FreeUdpPort(), FreeUdpPort());
  UdpTransport transport;
  ASSERT_EQ(transport.Open(), 0);
  std::string why;
  ASSERT_EQ(transport.ReservePorts(device, &why), 0) << why;
  auto free = [](int port) {
    int other = BoundUdpSocket("0.0.0.0", port, false);
    if (other >= 0) CloseUdpSocket(other);
    return other >= 0;
  };
  EXPECT_FALSE(free(device.wport)) << "a reserved reply port is not held";
  ASSERT_EQ(transport.OpenPorts(device, &why), 0) << why;
  transport.ClosePorts(device);
  EXPECT_TRUE(free(device.wport)) << "the reply port is still held";
  EXPECT_TRUE(free(device.rport)) << "the sending port is still held";
  transport.ClosePorts(device);
  ASSERT_EQ(transport.OpenPorts(device, &why), 0) << why;
  SendDatagram("127.0.0.69", "127.0.0.1", device.wport, "aONE#00");
  EXPECT_EQ(TakenNext(&transport), "aONE#00 on " + std::to_string(device.wport));
}

}  // namespace
