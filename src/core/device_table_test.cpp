#include "device_table.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

TEST(DeviceTable, GivesBackEachRecordAsTheListWroteIt) {
  struct Case {
    const char* what;
    const char* name;
    const char* address;
    int rport, wport;
    bool bad;
    TableHit hit;
  };
  const Case cases[] = {
      {"dotted-decimal: kept as four bytes", "plc-1", "10.1.2.3", 5000, 5001, false,
       TableHit::kFound},
      {"leading zeros: kept as written", "plc-2", "010.001.002.003", 5000, 5001, false,
       TableHit::kFound},
      {"a host name: kept as written", "named", "device.example", 1, 65535, false,
       TableHit::kFound},
      {"the highest address", "top", "255.255.255.255", 7, 8, false, TableHit::kFound},
      {"a name of 200 bytes", "n", "192.168.0.1", 5000, 5001, false, TableHit::kFound},
      {"a short record", "short", "10.0.0.9", 5000, 0, false, TableHit::kShort},
      {"a bad record", "odd", "10.0.0.8", 0, 0, true, TableHit::kBad},
  };
  DeviceTable table;
  std::string longName(200, 'x');
  auto nameOf = [&](const Case& c) {
    return std::string(c.name) == "n" ? longName : std::string(c.name);
  };
  for (const Case& c : cases) EXPECT_TRUE(table.Add(nameOf(c), c.address, c.rport, c.wport, c.bad));
  table.Seal();
  EXPECT_EQ(table.size(), 7u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // By name, and by its place among the records added.
    TargetDevice byName;
    TargetDevice byNumber;
    ASSERT_EQ(table.Find(nameOf(c), &byName), c.hit);
    ASSERT_EQ(table.At(static_cast<std::size_t>(&c - cases), &byNumber), c.hit);
    if (c.hit != TableHit::kFound) continue;
    TargetDevice want = MakeTargetDevice(nameOf(c), c.address, c.rport, c.wport);
    for (const TargetDevice& device : {byName, byNumber}) {
      EXPECT_TRUE(SameRecord(device, want)) << device.name << " " << device.Address() << ":"
                                            << device.rport << ">" << device.wport;
      EXPECT_EQ(device.addressKnown, want.addressKnown);
      EXPECT_EQ(device.ip, want.ip);
    }
  }
  TargetDevice none;
  EXPECT_EQ(table.Find("nobody", &none), TableHit::kNone);
  EXPECT_EQ(table.Find("plc", &none), TableHit::kNone);
  EXPECT_EQ(DeviceTable().Find("plc-1", &none), TableHit::kNone);
}

TEST(DeviceTable, TheFirstRecordOfANameWins) {
  DeviceTable table;
  EXPECT_TRUE(table.Add("dev", "10.0.0.1", 5000, 5001, false));
  EXPECT_FALSE(table.Add("dev", "10.0.0.2", 6000, 6001, false));
  EXPECT_FALSE(table.Add("dev", "10.0.0.3", 0, 0, true));
  TargetDevice device;
  ASSERT_EQ(table.Find("dev", &device), TableHit::kFound);
  EXPECT_EQ(device.Address(), "10.0.0.1");
  EXPECT_EQ(device.rport, 5000);
  EXPECT_EQ(table.size(), 1u);
}

// A device filled again holds the new record alone, whichever way each
// address was kept.
TEST(DeviceTable, ADeviceFilledAgainHoldsTheNewRecordAlone) {
  DeviceTable table;
  EXPECT_TRUE(table.Add("named", "device.example", 5000, 5001, false));
  EXPECT_TRUE(table.Add("dotted", "10.0.0.1", 6000, 6001, false));
  const char* order[] = {"named", "dotted", "named"};
  const char* addresses[] = {"device.example", "10.0.0.1", "device.example"};
  TargetDevice device;
  for (std::size_t i = 0; i < std::size(order); ++i) {
    ASSERT_EQ(table.Find(order[i], &device), TableHit::kFound);
    EXPECT_EQ(device.name, order[i]);
    EXPECT_EQ(device.Address(), addresses[i]) << order[i];
    EXPECT_EQ(device.addressKnown, i == 1) << order[i];
  }
}

TEST(DeviceTable, AHundredThousandRecordsInAboutTheBytesOfTheirLines) {
  DeviceTable table;
  std::size_t lineBytes = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string name = "dev-" + std::to_string(i);
    std::string address = "10.1." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
    lineBytes += name.size() + address.size() + std::string(" 5000 5001\n ").size();
    ASSERT_TRUE(table.Add(name, address, 5000, 5001, false));
  }
  table.Seal();
  for (int i = 0; i < 100000; i += 997) {
    TargetDevice device;
    ASSERT_EQ(table.Find("dev-" + std::to_string(i), &device), TableHit::kFound);
    EXPECT_EQ(device.Address(), "10.1." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255));
  }
  EXPECT_LE(table.Bytes(), lineBytes * 2);
}
