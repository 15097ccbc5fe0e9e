// The event-loop face through the real shared library, against a device
// on loopback: submitted exchanges taken when the descriptor is ready, a
// cancel that frees the device at once, a handle closed with exchanges
// out, and the handle's own error text.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include "device_side.h"
#include "ombrel.h"
#include "test_support.h"

namespace {

using Handle = std::unique_ptr<ombrel_device, decltype(&ombrel_close)>;

// Whether the descriptor becomes ready within `waitMs`, as an event loop sees it.
bool Ready(intptr_t descriptor, int waitMs) {
#ifdef _WIN32
  return WaitForSingleObject(reinterpret_cast<HANDLE>(descriptor), static_cast<DWORD>(waitMs)) ==
         WAIT_OBJECT_0;
#else
  pollfd entry{static_cast<int>(descriptor), POLLIN, 0};
  return poll(&entry, 1, waitMs) == 1 && (entry.revents & POLLIN) != 0;
#endif
}

// Answers every good frame "ANS-<command>", but never a "MUTE".
FakeDevice::Handler AllButMute() {
  return [](FakeDevice& self, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood || frame.command == "MUTE") return;
    self.Send(BuildReply(frame.letter, "ANS-" + std::string(frame.command)));
  };
}

Handle Open(const FakeDevice& device) {
  ombrel_device* opened = nullptr;
  EXPECT_EQ(ombrel_open(DeviceAddress(), device.rport(), device.wport(), &opened), OMBREL_OK)
      << ombrel_last_error();
  return Handle(opened, &ombrel_close);
}

struct Taken {
  int status = 0;
  std::string payload;
  ombrel_reply reply{};
};

// Takes outcomes as the descriptor says they are ready, until `count` came
// or none came within 10 s; by ticket.
std::map<ombrel_ticket, Taken> TakeReady(ombrel_device* device, std::size_t count) {
  intptr_t descriptor = -1;
  EXPECT_EQ(ombrel_descriptor(device, &descriptor), OMBREL_OK);
  std::map<ombrel_ticket, Taken> taken;
  char payload[64];
  while (taken.size() < count && Ready(descriptor, 10000)) {
    ombrel_result result;
    while (ombrel_take(device, &result, payload, sizeof payload) == OMBREL_OK)
      taken[result.ticket] = {result.status, payload, result.reply};
  }
  return taken;
}

TEST(LibraryEventTest, SubmittedExchangesAreTakenWhenTheDescriptorIsReady) {
  FakeDevice device(AllButMute(), FreeUdpPort());
  Handle handle = Open(device);
  ASSERT_TRUE(handle);
  std::vector<ombrel_ticket> tickets(3);
  const char* commands[] = {"ONE", "TWO", "THREE"};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(ombrel_submit(handle.get(), commands[i], 10000, &tickets[i]), OMBREL_OK);
  EXPECT_NE(tickets[0], 0u);
  EXPECT_LT(tickets[0], tickets[1]);
  std::map<ombrel_ticket, Taken> taken = TakeReady(handle.get(), 3);
  ASSERT_EQ(taken.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(commands[i]);
    const Taken& one = taken[tickets[i]];
    EXPECT_EQ(one.status, OMBREL_OK);
    EXPECT_EQ(one.payload, std::string("ANS-") + commands[i]);
    EXPECT_EQ(one.reply.letter_ok, 1);
    EXPECT_GT(one.reply.elapsed_us, 0);
    EXPECT_LE(one.reply.elapsed_us, one.reply.elapsed_ms * 1000 + 999);
  }
  // Every outcome taken: the descriptor is no longer ready.
  intptr_t descriptor = -1;
  ASSERT_EQ(ombrel_descriptor(handle.get(), &descriptor), OMBREL_OK);
  EXPECT_FALSE(Ready(descriptor, 0));
  ombrel_result result;
  EXPECT_EQ(ombrel_take(handle.get(), &result, nullptr, 0), OMBREL_ERR_PENDING);
  // A blocking query on the same handle goes as well, and a timed out one says so.
  EXPECT_EQ(ombrel_query(handle.get(), "FOUR", 10000, nullptr, 0, nullptr), OMBREL_OK);
  ombrel_ticket mute = 0;
  ASSERT_EQ(ombrel_submit(handle.get(), "MUTE", 50, &mute), OMBREL_OK);
  ASSERT_TRUE(Ready(descriptor, 10000));
  ASSERT_EQ(ombrel_take(handle.get(), &result, nullptr, 0), OMBREL_OK);
  EXPECT_EQ(result.ticket, mute);
  EXPECT_EQ(result.status, OMBREL_ERR_TIMEOUT);
  EXPECT_STREQ(ombrel_last_error(), "no reply") << "the reason of the exchange taken";
}

TEST(LibraryEventTest, ACancelledExchangeFreesTheDeviceAtOnceAndIsNeverTaken) {
  FakeDevice device(AllButMute(), FreeUdpPort());
  Handle handle = Open(device);
  ASSERT_TRUE(handle);
  ombrel_ticket mute = 0, next = 0;
  // An hour's timeout: only the cancel lets the next exchange go.
  ASSERT_EQ(ombrel_submit(handle.get(), "MUTE", 3600000, &mute), OMBREL_OK);
  ASSERT_EQ(ombrel_submit(handle.get(), "NEXT", 3600000, &next), OMBREL_OK);
  ASSERT_TRUE(device.WaitHandled(1, std::chrono::seconds(10)));
  EXPECT_EQ(ombrel_cancel(handle.get(), mute), OMBREL_OK);
  std::map<ombrel_ticket, Taken> taken = TakeReady(handle.get(), 1);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[next].payload, "ANS-NEXT");
  EXPECT_EQ(ombrel_cancel(handle.get(), mute), OMBREL_ERR_ARGUMENT) << "cancelled already";
  EXPECT_EQ(ombrel_cancel(handle.get(), next), OMBREL_ERR_ARGUMENT) << "taken already";
  // Closing a handle with an exchange out ends it: a new handle's goes at once.
  ombrel_ticket left = 0;
  ASSERT_EQ(ombrel_submit(handle.get(), "MUTE", 3600000, &left), OMBREL_OK);
  ASSERT_TRUE(device.WaitHandled(3, std::chrono::seconds(10)));
  handle.reset();
  Handle again = Open(device);
  ASSERT_TRUE(again);
  EXPECT_EQ(ombrel_query(again.get(), "AFTER", 10000, nullptr, 0, nullptr), OMBREL_OK)
      << ombrel_last_error();
}

// What each call refuses, and the handle's error text: kept per handle,
// set by each call on it, cleared by one that succeeds, copied whole or cut.
TEST(LibraryEventTest, BadArgumentsAreRefusedAndTheHandleKeepsItsErrorText) {
  FakeDevice device(AllButMute(), FreeUdpPort());
  Handle handle = Open(device);
  ASSERT_TRUE(handle);
  ombrel_device* dev = handle.get();
  ombrel_ticket ticket = 0;
  ombrel_result result;
  intptr_t descriptor = 0;
  std::string longCommand(80, 'C');
  struct Case {
    const char* what;
    std::function<int()> call;
    int status;
    const char* error;  ///< the last error and the handle's text after the call
  } cases[] = {
      {"a timeout", [&] { return ombrel_submit(dev, "RXR", 0, &ticket); }, OMBREL_ERR_ARGUMENT,
       "timeout 0 ms is out of range 1-3600000"},
      {"a success", [&] { return ombrel_descriptor(dev, &descriptor); }, OMBREL_OK, ""},
      {"a ticket", [&] { return ombrel_submit(dev, "RXR", 10, nullptr); }, OMBREL_ERR_ARGUMENT,
       "no place for the ticket (null)"},
      {"a command", [&] { return ombrel_submit(dev, longCommand.c_str(), 10, &ticket); },
       OMBREL_ERR_ARGUMENT, "the command is 80 bytes long, longer than 73"},
      {"a payload buffer", [&] { return ombrel_take(dev, &result, nullptr, 10); },
       OMBREL_ERR_ARGUMENT, "no payload buffer (null) of a size above 0"},
      {"a ticket of none", [&] { return ombrel_cancel(dev, 12345678); }, OMBREL_ERR_ARGUMENT,
       "ticket 12345678 is no exchange of the device still to be taken"},
      {"a query's buffer", [&] { return ombrel_query(dev, "RXR", 10, nullptr, 5, nullptr); },
       OMBREL_ERR_ARGUMENT, "no payload buffer (null) of a size above 0"},
      {"a query", [&] { return ombrel_query(dev, "RXR", 10000, nullptr, 0, nullptr); }, OMBREL_OK,
       ""},
      {"a silent one", [&] { return ombrel_query(dev, "MUTE", 20, nullptr, 0, nullptr); },
       OMBREL_ERR_TIMEOUT, "no reply"},
  };
  char text[OMBREL_ERROR_SIZE];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.status);
    EXPECT_STREQ(ombrel_last_error(), c.error);
    ASSERT_EQ(ombrel_error_text(dev, text, sizeof text), OMBREL_OK);
    EXPECT_STREQ(text, c.error);
  }
  // Cut to the buffer; null buffers refused, a null handle too.
  ASSERT_EQ(ombrel_error_text(dev, text, 4), OMBREL_OK);
  EXPECT_STREQ(text, "no ");
  EXPECT_EQ(ombrel_error_text(dev, nullptr, 10), OMBREL_ERR_ARGUMENT);
  EXPECT_EQ(ombrel_error_text(nullptr, text, sizeof text), OMBREL_ERR_ARGUMENT);
  EXPECT_EQ(ombrel_submit(nullptr, "RXR", 10, &ticket), OMBREL_ERR_ARGUMENT);
  EXPECT_EQ(ombrel_descriptor(nullptr, &descriptor), OMBREL_ERR_ARGUMENT);
  EXPECT_EQ(ombrel_take(nullptr, &result, nullptr, 0), OMBREL_ERR_ARGUMENT);
  EXPECT_EQ(ombrel_cancel(nullptr, 1), OMBREL_ERR_ARGUMENT);
  // The other handle's failure is not this one's text.
  ASSERT_EQ(ombrel_error_text(dev, text, sizeof text), OMBREL_OK);
  EXPECT_STREQ(text, "no reply");
}

}  // namespace
