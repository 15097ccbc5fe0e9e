// A device list kept in memory in proportion to its file: every record's
// name (and its address, when it is not the dotted-decimal form of the
// IPv4 address it names) in one block of text, its ports and address in
// twelve bytes, and an open-addressed index of names, each a few large
// blocks that go back to the system with the table. Looked up by name;
// the first record of a name is the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "target_devices.h"

/// What Find gives for a name.
enum class TableHit {
  kNone,   ///< no record of that name
  kFound,  ///< the device is filled in
  kShort,  ///< its first record lacks fields
  kBad,    ///< its first record is bad; the fault is kept beside the table
};

class DeviceTable {
 public:
  /// Adds a record; false, and nothing kept, when a record of the name is
  /// there already. `bad`: the record is kept as bad, its ports aside.
  bool Add(std::string_view name, std::string_view address, int rport, int wport, bool bad);
  /// Looks `name` up, filling `device` when found.
  TableHit Find(std::string_view name, TargetDevice* device) const;
  /// Looks up the record added `number`th (from 0), as Find does.
  TableHit At(std::size_t number, TargetDevice* device) const;
  /// The records kept.
  std::size_t size() const { return records_.size(); }
  /// Gives back the room kept for more records.
  void Seal();
  /// Gives back the index of names, for a table read from now on only by
  /// At: Find finds nothing after it, and Add is not to be called.
  void DropNames();
  /// The bytes its blocks take.
  std::size_t Bytes() const;

 private:
  struct Record {
    std::uint32_t at;  // where its name begins in text_
    std::uint32_t ip;  // network byte order, when its address is dotted-decimal IPv4
    std::uint16_t rport;
    std::uint16_t wport;  // 0: a short record
  };
  std::size_t Slot(std::string_view name, std::size_t hash) const;
  std::string_view NameAt(std::uint32_t at) const;
  void Grow();

  std::string text_;  // per record: a flags byte, the name's length and name, maybe the address's
  std::vector<Record> records_;
  std::vector<std::uint32_t> index_;  // record number + 1 by the name's hash, 0: empty
  // Beside each slot, the top byte of its name's hash: a probe past
  // another name reads one byte, not that name's record and text.
  std::vector<std::uint8_t> tags_;
};
