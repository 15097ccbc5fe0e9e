// The devices the programs send to, picked from a device list: a record
// made a device, devices picked by name or by pattern, and devices whose
// replies could not be told apart, with one text for each way a pick fails.
// ombrel-send, check_ombrel, the exporter, the console and the library all
// pick through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "device_list.h"

/// One device, as a device-list record gives it; made by MakeTargetDevice.
/// A fleet keeps one for each of its devices for the whole run, so the
/// address's text is kept only when it is not the dotted-decimal form of
/// `ip`: 56 bytes a device, a name of up to 15 bytes within them.
struct TargetDevice {
  std::string name;
  int rport = 0;              ///< the port it reads frames on, and the local port they leave from
  int wport = 0;              ///< the port it writes replies to, and the local port they come to
  std::uint32_t ip = 0;       ///< network byte order, when known
  bool addressKnown = false;  ///< the address is dotted-decimal IPv4

  /// The address as written in the device list, byte for byte.
  std::string Address() const;

 private:
  friend TargetDevice MakeTargetDevice(const std::string& name, const std::string& address,
                                       int rport, int wport);

  // A text behind one pointer, copied with its owner, none by default.
  class KeptText {
   public:
    KeptText() = default;
    explicit KeptText(const std::string& text) : text_(std::make_unique<std::string>(text)) {}
    KeptText(const KeptText& other)
        : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
    KeptText(KeptText&&) noexcept = default;
    KeptText& operator=(const KeptText& other) {
      KeptText copy(other);  // first, so that a copy of itself keeps its text
      text_.swap(copy.text_);
      return *this;
    }
    KeptText& operator=(KeptText&&) noexcept = default;
    ~KeptText() = default;
    const std::string* get() const { return text_.get(); }

   private:
    std::unique_ptr<std::string> text_;
  };

  KeptText written_;  // the address, when it is not dotted decimal; none when it is
};

// Devices are moved, not copied, when a fleet's vector grows.
static_assert(std::is_nothrow_move_constructible<TargetDevice>::value &&
                  std::is_nothrow_move_assignable<TargetDevice>::value,
              "a device moves without throwing");
// A 32-bit build keeps smaller strings and pointers.
static_assert(sizeof(void*) != 8 || sizeof(TargetDevice) <= 56,
              "a device takes at most 56 bytes on a 64-bit build");

/// What replies are told apart by: the address they come from (IPv4,
/// network byte order) and the local port they come to, a device's WPORT.
std::uint64_t ReplyAddressKey(std::uint32_t ip, int port);

/// Whether `one` and `other` are the same record: name, address and ports.
bool SameRecord(const TargetDevice& one, const TargetDevice& other);

/// Fills a device from a device-list record's address and port tokens.
TargetDevice MakeTargetDevice(const std::string& name, const std::string& address, int rport,
                              int wport);

/// A device at the dotted-decimal address `ip` (network byte order), parsed already.
TargetDevice MakeTargetDevice(std::string name, std::uint32_t ip, int rport, int wport);

/// Two devices whose replies could not be told apart, by their places.
struct ReplyClash {
  std::size_t first = 0;   ///< the first device at the reply address
  std::size_t second = 0;  ///< the next device there, after `first`
};

/// Finds, of the devices at the same known address with the same reply
/// port, the pair whose second comes first in `devices`; false when every
/// device is at a reply address of its own.
bool FirstReplyClash(const std::vector<TargetDevice>& devices, ReplyClash* clash);

/// How a key picks names.
enum class NamePick {
  kExact,    ///< the name itself
  kPattern,  ///< a shell pattern; a name with pattern characters in it still names itself
};

/// How the texts of a pick write the names and paths they quote.
enum class TextForm {
  kVisible,    ///< escaped as VisibleText escapes them, for a terminal or a log
  kAsWritten,  ///< as they stand in the list, for a pipe that takes the bytes
};

/// Why a pick gave no devices.
enum class PickFault {
  kNone,
  kListUnusable,  ///< the list cannot be used; `listFault` says how
  kNoDevice,      ///< no name is the key, or matches it
  kShortRecord,   ///< the record of a picked name lacks fields
  kBadRecord,     ///< the record of the name, or of every name a pattern picks, is bad
  kReplyClash,    ///< a picked device's replies could not be told from another device's
};

/// What a pick found.
struct TargetPick {
  /// The first record of each name picked, in list order, bad ones aside;
  /// kept only when the rules ask for them.
  std::vector<DeviceEntry> records;
  std::vector<TargetDevice> devices;  ///< the same records made devices; none on a fault
  PickFault fault = PickFault::kNone;
  DeviceListFault listFault = DeviceListFault::kNone;  ///< with kListUnusable
  std::string error;                                   ///< with a fault, one line saying why
  /// The bad records a pattern picks, each with its fault, in list order:
  /// they cost only themselves. With kBadRecord, every record picked.
  std::vector<DeviceEntry> badRecords;
  /// For each of `badRecords`, how many good records picked (`records`, when
  /// kept) come before it in the list.
  std::vector<std::size_t> badPlaces;
};

/// What a pick asks for.
struct PickRules {
  NamePick names = NamePick::kExact;
  /// Whole records made devices; else only `records` is filled.
  bool devices = true;
  /// With `devices`, a device whose replies could not be told apart is a
  /// fault: for a pattern, from another device it picks; for a name, from
  /// any other device the list names, whose late replies another program
  /// (or an earlier run) may have asked for.
  bool refuseClash = true;
  TextForm form = TextForm::kVisible;
  /// Keep `records`; else a pick keeps only the devices and the bad
  /// records, and a pattern's costs little more than its devices.
  bool records = true;
};

/// Picks from `list`, read from `path`, what `key` names under `rules`.
TargetPick PickTargets(const DeviceList& list, const std::string& path, const std::string& key,
                       const PickRules& rules);

/// Reads the device list at `path` and picks from it as PickTargets does.
TargetPick PickListedTargets(const std::string& path, const std::string& key,
                             const PickRules& rules);

/// "no device in 'PATH' is named 'KEY'", or "... matches 'KEY'" for a pattern.
std::string NoDeviceText(const std::string& path, const std::string& key, NamePick names,
                         TextForm form = TextForm::kVisible);

/// "the record of 'NAME' in 'PATH' lacks IP ADDRESS, RPORT or WPORT".
std::string ShortRecordText(const std::string& name, const std::string& path,
                            TextForm form = TextForm::kVisible);

/// "devices 'A' and 'B' are both at IP with replies to port N: their
/// replies could not be told apart", `first` before `second` in the list.
std::string ReplyClashText(const TargetDevice& first, const TargetDevice& second,
                           TextForm form = TextForm::kVisible);
