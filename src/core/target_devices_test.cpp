#include "target_devices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

// Each device of a pick as "NAME IP:RPORT>WPORT", or its fault's text.
std::string Summary(const TargetPick& pick) {
  if (pick.fault != PickFault::kNone) return "fault: " + pick.error;
  std::string text;
  for (const TargetDevice& device : pick.devices)
    text += (text.empty() ? "" : ", ") + device.name + " " + device.Address() + ":" +
            std::to_string(device.rport) + ">" + std::to_string(device.wport);
  return text;
}

DeviceList ListOf(std::vector<DeviceEntry> entries) {
  DeviceList list;
  list.entries = std::move(entries);
  return list;
}

PickRules Rules(NamePick names) {
  PickRules rules;
  rules.names = names;
  return rules;
}

// A device gives back its address byte for byte as the record wrote it,
// the dotted-decimal form it was read from or any other text, through
// copies and moves, and a record is the same as another only with the
// same text.
TEST(TargetDeviceTest, KeepsTheAddressAsTheRecordWroteIt) {
  struct Case {
    std::string address;
    bool known;
    unsigned char bytes[4];  // the address in the order it is sent, when known
  };
  const Case cases[] = {
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"10.128.0.1", true, {10, 128, 0, 1}},
      {"010.0.0.1", false, {}},
      {"1.2.3", false, {}},
      {"1.2.3.4.", false, {}},
      {"host.example", false, {}},
      {"", false, {}},
      {std::string("10.0.0.1\0", 9), false, {}},
      {std::string(300, 'h'), false, {}},
  };
  std::vector<TargetDevice> grown;  // moved as it grows
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.address + "'");
    auto made = std::make_unique<TargetDevice>(MakeTargetDevice("dev", c.address, 5000, 5001));
    EXPECT_EQ(made->Address(), c.address);
    ASSERT_EQ(made->addressKnown, c.known);
    std::uint32_t ip = 0;
    std::memcpy(&ip, c.bytes, sizeof ip);
    if (c.known) {
      EXPECT_EQ(made->ip, ip);
    }
    TargetDevice copied(*made);
    TargetDevice assigned = MakeTargetDevice("other", "other.example", 1, 2);
    assigned = *made;
    made.reset();  // the copies hold texts of their own
    TargetDevice& same = assigned;
    assigned = same;
    TargetDevice moved(std::move(copied));
    TargetDevice moveAssigned = MakeTargetDevice("other", "other.example", 1, 2);
    moveAssigned = std::move(assigned);
    for (const TargetDevice* device : {&moved, &moveAssigned}) {
      EXPECT_EQ(device->Address(), c.address);
      EXPECT_EQ(device->name, "dev");
      EXPECT_EQ(device->rport, 5000);
      EXPECT_EQ(device->wport, 5001);
    }
    grown.push_back(moved);
  }
  ASSERT_EQ(grown.size(), std::size(cases));
  for (std::size_t i = 0; i < grown.size(); ++i) {
    EXPECT_EQ(grown[i].Address(), cases[i].address);
    for (std::size_t j = 0; j < grown.size(); ++j)
      EXPECT_EQ(SameRecord(grown[i], MakeTargetDevice("dev", cases[j].address, 5000, 5001)),
                i == j)
          << "'" << cases[i].address << "' and '" << cases[j].address << "'";
  }
  // Another name or port is another record, whatever the address.
  const TargetDevice named = MakeTargetDevice("dev", "host.example", 5000, 5001);
  EXPECT_FALSE(SameRecord(named, MakeTargetDevice("dev2", "host.example", 5000, 5001)));
  EXPECT_FALSE(SameRecord(named, MakeTargetDevice("dev", "host.example", 5002, 5001)));
  EXPECT_FALSE(SameRecord(named, MakeTargetDevice("dev", "host.example", 5000, 5002)));
  EXPECT_EQ(TargetDevice().Address(), "");
}

// The first record of a name alone, in the list's order; a name with
// pattern characters names itself even where the pattern would not match
// it; a key that picks nothing says so in the way it picks.
TEST(PickTargetsTest, FirstRecordOfEachNameThatTheKeyPicks) {
  const DeviceList list = ListOf({{"lab-1", "10.0.0.1", "5000", "5001"},
                                  {"lab-2", "10.0.0.2", "05000", "5001"},
                                  {"lab-1", "10.0.0.9", "5000", "5001"},
                                  {"dev[1]", "10.0.0.3", "5000", "5002"},
                                  {"pump", "10.0.0.4", "6000", "6001"}});
  struct Case {
    const char* key;
    NamePick names;
    std::string summary;
  } cases[] = {
      {"lab-*", NamePick::kPattern, "lab-1 10.0.0.1:5000>5001, lab-2 10.0.0.2:5000>5001"},
      {"lab-*", NamePick::kExact, "fault: no device in 'list.txt' is named 'lab-*'"},
      {"lab-1", NamePick::kExact, "lab-1 10.0.0.1:5000>5001"},
      {"dev[1]", NamePick::kPattern, "dev[1] 10.0.0.3:5000>5002"},
      {"dev[1]", NamePick::kExact, "dev[1] 10.0.0.3:5000>5002"},
      {"*", NamePick::kPattern,
       "lab-1 10.0.0.1:5000>5001, lab-2 10.0.0.2:5000>5001, dev[1] 10.0.0.3:5000>5002, "
       "pump 10.0.0.4:6000>6001"},
      {"nothing*", NamePick::kPattern, "fault: no device in 'list.txt' matches 'nothing*'"},
      {"", NamePick::kExact, "fault: no device in 'list.txt' is named ''"},
  };
  for (const Case& c : cases) {
    TargetPick pick = PickTargets(list, "list.txt", c.key, Rules(c.names));
    EXPECT_EQ(Summary(pick), c.summary) << c.key;
    EXPECT_EQ(pick.fault == PickFault::kNoDevice, c.summary.rfind("fault: no device", 0) == 0)
        << c.key;
  }
}

// A bad record costs only itself: a name picks it as a fault with the
// record's own line; a pattern keeps it apart from the devices it picks,
// and is a fault only when it picks nothing else, each with its place among
// them. A bad record is no device, so no other device is refused as its twin.
TEST(PickTargetsTest, BadRecordsAreKeptApartFromTheDevices) {
  DeviceEntry bad{"lab-2", "10.0.0.1", "5x0", "5001"};
  bad.fault = "list.txt:2: device 'lab-2': RPORT '5x0' is not a port number (1 to 65535)";
  DeviceEntry later{"lab-2", "10.0.0.7", "5000", "5001"};
  const DeviceList list = ListOf({{"lab-1", "10.0.0.1", "5000", "5001"}, bad, later,
                                  {"lab-3", "10.0.0.3", "5000", "5001"}});
  struct Case {
    const char* key;
    NamePick names;
    std::string summary;
    std::size_t bad;
    std::vector<std::size_t> places;  // good records before each bad one
  } cases[] = {
      {"lab-2", NamePick::kExact, "fault: " + bad.fault, 1, {0}},
      {"lab-2", NamePick::kPattern, "fault: " + bad.fault, 1, {0}},
      {"lab-1", NamePick::kExact, "lab-1 10.0.0.1:5000>5001", 0, {}},
      {"lab-*", NamePick::kPattern, "lab-1 10.0.0.1:5000>5001, lab-3 10.0.0.3:5000>5001", 1, {1}},
      {"lab-[13]", NamePick::kPattern, "lab-1 10.0.0.1:5000>5001, lab-3 10.0.0.3:5000>5001", 0,
       {}},
  };
  for (const Case& c : cases) {
    TargetPick pick = PickTargets(list, "list.txt", c.key, Rules(c.names));
    EXPECT_EQ(Summary(pick), c.summary) << c.key;
    EXPECT_EQ(pick.fault == PickFault::kBadRecord, c.summary.rfind("fault: ", 0) == 0) << c.key;
    ASSERT_EQ(pick.badRecords.size(), c.bad) << c.key;
    EXPECT_EQ(pick.badPlaces, c.places) << c.key;
    if (c.bad > 0) {
      EXPECT_EQ(pick.badRecords[0].fault, bad.fault);
    }
  }
}

// Two devices whose replies come from one address to one port cannot be
// told apart: a pattern is refused when it picks both, a name when any
// other device of the list is such a twin; the line names both in list order.
TEST(PickTargetsTest, DevicesWhoseRepliesCannotBeToldApartAreRefused) {
  const DeviceList list = ListOf({{"a", "10.0.0.1", "5000", "7000"},
                                  {"b", "10.0.0.1", "5001", "7000"},  // a's twin
                                  {"a", "10.0.0.5", "5000", "7000"},  // not a device
                                  {"c", "10.0.0.5", "5002", "7000"},
                                  {"d", "10.0.0.1", "5000", "7001"},  // another reply port
                                  {"e", "ombrel-e", "5000", "7000"},  // address unknown
                                  {"f", "ombrel-e", "5000", "7000"},
                                  {"g", "10.0.0.7", "5000", "7000"},
                                  {"h", "10.0.0.7", "5000", ""}});  // short: no device yet
  const std::string ab =
      "fault: devices 'a' and 'b' are both at 10.0.0.1 with replies to port 7000: "
      "their replies could not be told apart";
  struct Case {
    const char* key;
    NamePick names;
    std::string summary;
  } cases[] = {
      {"a", NamePick::kExact, ab},
      {"b", NamePick::kExact, ab},  // the twin before it
      {"[ab]", NamePick::kPattern, ab},
      {"[bcd]", NamePick::kPattern,
       "b 10.0.0.1:5001>7000, c 10.0.0.5:5002>7000, d 10.0.0.1:5000>7001"},
      {"c", NamePick::kExact, "c 10.0.0.5:5002>7000"},
      {"d", NamePick::kExact, "d 10.0.0.1:5000>7001"},
      {"e", NamePick::kExact, "e ombrel-e:5000>7000"},
      {"[ef]", NamePick::kPattern, "e ombrel-e:5000>7000, f ombrel-e:5000>7000"},
      {"g", NamePick::kExact, "g 10.0.0.7:5000>7000"},
      {"h", NamePick::kExact,
       "fault: the record of 'h' in 'list.txt' lacks IP ADDRESS, RPORT or WPORT"},
      {"[gh]", NamePick::kPattern,
       "fault: the record of 'h' in 'list.txt' lacks IP ADDRESS, RPORT or WPORT"},
  };
  for (const Case& c : cases) {
    TargetPick pick = PickTargets(list, "list.txt", c.key, Rules(c.names));
    EXPECT_EQ(Summary(pick), c.summary) << c.key;
  }
  // Asked not to refuse, or for the records alone, a pick takes the twins.
  PickRules allow = Rules(NamePick::kPattern);
  allow.refuseClash = false;
  EXPECT_EQ(Summary(PickTargets(list, "list.txt", "[ab]", allow)),
            "a 10.0.0.1:5000>7000, b 10.0.0.1:5001>7000");
  PickRules records = Rules(NamePick::kPattern);
  records.devices = false;
  TargetPick listed = PickTargets(list, "list.txt", "[abh]", records);
  EXPECT_EQ(listed.fault, PickFault::kNone);
  ASSERT_EQ(listed.records.size(), 3u);
  EXPECT_EQ(listed.records[2].rport, "5000");
  EXPECT_TRUE(listed.devices.empty());
}

// Of the pairs at one known address and reply port, the one whose second
// device comes first, with the first device at that address: whatever
// order the addresses sort in, and however many devices share one.
TEST(FirstReplyClashTest, ThePairWhoseSecondComesFirst) {
  struct Place {
    const char* address;
    int wport;
  };
  struct Case {
    const char* what;
    bool found;
    std::size_t first, second;
    std::vector<Place> places;
  } cases[] = {
      {"no devices", false, 0, 0, {}},
      {"one device", false, 0, 0, {{"10.0.0.1", 7000}}},
      {"each at an address of its own", false, 0, 0,
       {{"10.0.0.1", 7000}, {"10.0.0.2", 7000}, {"10.0.0.1", 7001}}},
      {"addresses unknown, however alike", false, 0, 0,
       {{"name", 7000}, {"name", 7000}, {"10.0.0.1", 7000}}},
      {"two of many", true, 0, 2, {{"10.0.0.1", 7000}, {"10.0.0.2", 7000}, {"10.0.0.1", 7000}}},
      {"the later of two addresses sorts first", true, 0, 2,
       {{"10.0.0.9", 7000}, {"10.0.0.1", 7000}, {"10.0.0.9", 7000}, {"10.0.0.1", 7000}}},
      {"a lower address's pair ends later", true, 1, 2,
       {{"10.0.0.1", 7000}, {"10.0.0.9", 7000}, {"10.0.0.9", 7000}, {"10.0.0.1", 7000}}},
      {"three at one address: the first two", true, 0, 1,
       {{"10.0.0.5", 7000}, {"10.0.0.5", 7000}, {"10.0.0.5", 7000}}},
      {"the third at one address before the second at another", true, 0, 2,
       {{"10.0.0.5", 7000}, {"10.0.0.6", 7000}, {"10.0.0.5", 7000}, {"10.0.0.5", 7000},
        {"10.0.0.6", 7000}}},
  };
  for (const Case& c : cases) {
    std::vector<TargetDevice> devices;
    for (const Place& place : c.places)
      devices.push_back(
          MakeTargetDevice("d" + std::to_string(devices.size()), place.address, 5000, place.wport));
    ReplyClash clash;
    ASSERT_EQ(FirstReplyClash(devices, &clash), c.found) << c.what;
    if (!c.found) continue;
    EXPECT_EQ(clash.first, c.first) << c.what;
    EXPECT_EQ(clash.second, c.second) << c.what;
  }
}

// The texts quote names and paths escaped for a terminal or a log, or as
// they are written for a pipe that takes the bytes.
TEST(PickTargetsTest, TextsQuoteNamesVisiblyOrAsWritten) {
  const std::string odd = "lab\x1b[2J";
  const DeviceList list = ListOf({{odd, "10.0.0.1", "5000", "7000"},
                                  {"twin", "10.0.0.1", "5000", "7000"},
                                  {"short\t", "10.0.0.2", "", ""}});
  struct Case {
    std::string key;
    NamePick names;
    TextForm form;
    std::string error;
  } cases[] = {
      {odd, NamePick::kExact, TextForm::kVisible,
       "devices 'lab\\x1b[2J' and 'twin' are both at 10.0.0.1 with replies to port 7000: "
       "their replies could not be told apart"},
      {odd, NamePick::kExact, TextForm::kAsWritten,
       "devices '" + odd + "' and 'twin' are both at 10.0.0.1 with replies to port 7000: "
       "their replies could not be told apart"},
      {"short\t", NamePick::kExact, TextForm::kVisible,
       "the record of 'short\\t' in 'dir\\n/list' lacks IP ADDRESS, RPORT or WPORT"},
      {"short\t", NamePick::kExact, TextForm::kAsWritten,
       "the record of 'short\t' in 'dir\n/list' lacks IP ADDRESS, RPORT or WPORT"},
      {"no\x07", NamePick::kPattern, TextForm::kVisible,
       "no device in 'dir\\n/list' matches 'no\\x07'"},
      {"no\x07", NamePick::kExact, TextForm::kAsWritten,
       "no device in 'dir\n/list' is named 'no\x07'"},
  };
  for (const Case& c : cases) {
    PickRules rules = Rules(c.names);
    rules.form = c.form;
    EXPECT_EQ(PickTargets(list, "dir\n/list", c.key, rules).error, c.error) << c.key;
  }
}

// A list that cannot be used gives its reader's line and how it failed.
TEST(PickListedTargetsTest, AListThatCannotBeUsedGivesTheReadersReason) {
  TempDir dir;
  dir.Write("bad.txt", "\xFF\xFE" "a");
  dir.Write("good.txt", "a 10.0.0.1 5000 7000\n");
  struct Case {
    std::string path;
    DeviceListFault listFault;
  } cases[] = {
      {dir.path() + "/none.txt", DeviceListFault::kCannotOpen},
      {dir.path() + "/bad.txt", DeviceListFault::kBadEncoding},
      {dir.path(), DeviceListFault::kUnreadable},
  };
  for (const Case& c : cases) {
    TargetPick pick = PickListedTargets(c.path, "a", PickRules{});
    EXPECT_EQ(pick.fault, PickFault::kListUnusable) << c.path;
    EXPECT_EQ(pick.listFault, c.listFault) << c.path;
    EXPECT_EQ(pick.error, ReadDeviceList(c.path).error) << c.path;
    EXPECT_TRUE(pick.devices.empty());
  }
  EXPECT_EQ(Summary(PickListedTargets(dir.path() + "/good.txt", "a", PickRules{})),
            "a 10.0.0.1:5000>7000");
}

// A pattern picks from the file record by record, the list never held
// whole, just as from a list read whole: the first record of each name,
// a later record of a picked name no device and no twin, bad records
// apart with their places, the records as written kept only on request.
TEST(PickListedTargetsTest, APatternPicksRecordByRecord) {
  TempDir dir;
  dir.Write("list.txt",
            "a 10.0.0.1 5000 7000\n"
            "b 10.0.0.2 5x 7000\n"
            "a 10.0.0.2 5000 7000\n"  // not a device
            "c 10.0.0.2 05000 7000\n"
            "d 10.0.0.3 5000 7000\n"
            "e 10.0.0.3 5001 7000\n"  // d's twin
            "f 10.0.0.4 5000\n");     // short
  const std::string path = dir.path() + "/list.txt";
  const std::string bad = path + ":2: device 'b': RPORT '5x' is not a port number (1 to 65535)";
  struct Case {
    const char* key;
    bool records;
    std::string summary;
    std::vector<std::size_t> badPlaces;
    std::size_t kept;  // records kept as written
  } cases[] = {
      {"[abc]", false, "a 10.0.0.1:5000>7000, c 10.0.0.2:5000>7000", {1}, 0},
      {"[abc]", true, "a 10.0.0.1:5000>7000, c 10.0.0.2:5000>7000", {1}, 2},
      {"[cd]", false, "c 10.0.0.2:5000>7000, d 10.0.0.3:5000>7000", {}, 0},
      {"[a-e]", false,
       "fault: devices 'd' and 'e' are both at 10.0.0.3 with replies to port 7000: "
       "their replies could not be told apart",
       {1}, 0},
      {"*", true,
       "fault: the record of 'f' in '" + path + "' lacks IP ADDRESS, RPORT or WPORT", {1}, 5},
      {"b", false, "fault: " + bad, {0}, 0},
      {"z*", false, "fault: no device in '" + path + "' matches 'z*'", {}, 0},
  };
  for (const Case& c : cases) {
    PickRules rules = Rules(NamePick::kPattern);
    rules.records = c.records;
    TargetPick pick = PickListedTargets(path, c.key, rules);
    EXPECT_EQ(Summary(pick), c.summary) << c.key;
    EXPECT_EQ(pick.badPlaces, c.badPlaces) << c.key;
    EXPECT_EQ(pick.records.size(), c.kept) << c.key;
    if (!pick.badRecords.empty()) {
      EXPECT_EQ(pick.badRecords.front().fault, bad) << c.key;
    }
    if (c.kept >= 2) {
      EXPECT_EQ(pick.records[1].rport, "05000") << c.key;  // c's, as written
    }
  }
}

}  // namespace
