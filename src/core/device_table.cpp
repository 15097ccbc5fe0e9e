#include "device_table.h"

#include <functional>

#include "udp_channel.h"

namespace {

constexpr unsigned char kAddressWritten = 1;  // the address's text follows the name
constexpr unsigned char kBadRecord = 2;

// A length, seven bits a byte, the last byte's top bit clear.
void PutLength(std::string* text, std::size_t length) {
  do {
    unsigned char byte = length & 0x7f;
    length >>= 7;
    text->push_back(static_cast<char>(length != 0 ? byte | 0x80 : byte));
  } while (length != 0);
}

std::size_t GetLength(const std::string& text, std::size_t* at) {
  std::size_t length = 0;
  for (int shift = 0;; shift += 7) {
    unsigned char byte = static_cast<unsigned char>(text[(*at)++]);
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return length;
  }
}

}  // namespace

std::string_view DeviceTable::NameAt(std::uint32_t at) const {
  std::size_t from = at + 1;
  std::size_t length = GetLength(text_, &from);
  return std::string_view(text_).substr(from, length);
}

namespace {

std::uint8_t TagOf(std::size_t hash) {
  return static_cast<std::uint8_t>(hash >> (8 * sizeof hash - 8));
}

}  // namespace

// The index slot of `name`, whose hash is `hash`: where its record is, or
// the empty slot where it would go.
std::size_t DeviceTable::Slot(std::string_view name, std::size_t hash) const {
  std::size_t mask = index_.size() - 1;
  std::uint8_t tag = TagOf(hash);
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    std::uint32_t entry = index_[slot];
    if (entry == 0 || (tags_[slot] == tag && NameAt(records_[entry - 1].at) == name)) return slot;
  }
}

// Doubles the index, at most three quarters full after.
void DeviceTable::Grow() {
  std::vector<std::uint32_t> old;
  old.swap(index_);
  index_.assign(old.empty() ? 16 : old.size() * 2, 0);
  tags_.assign(index_.size(), 0);
  for (std::uint32_t entry : old) {
    if (entry == 0) continue;
    std::string_view name = NameAt(records_[entry - 1].at);
    std::size_t hash = std::hash<std::string_view>()(name);
    std::size_t slot = Slot(name, hash);
    index_[slot] = entry;
    tags_[slot] = TagOf(hash);
  }
}

bool DeviceTable::Add(std::string_view name, std::string_view address, int rport, int wport,
                      bool bad) {
  if ((records_.size() + 1) * 4 > index_.size() * 3) Grow();
  std::size_t hash = std::hash<std::string_view>()(name);
  std::size_t slot = Slot(name, hash);
  if (index_[slot] != 0) return false;
  // Only the one dotted-decimal form parses, so a parsed address is written
  // back exactly as it stands: its text need not be kept.
  std::uint32_t ip = 0;
  bool written = !UDPParseAddress(address, &ip);
  Record record{static_cast<std::uint32_t>(text_.size()), ip,
                static_cast<std::uint16_t>(bad ? 0 : rport),
                static_cast<std::uint16_t>(bad ? 0 : wport)};
  text_.push_back(static_cast<char>((written ? kAddressWritten : 0) | (bad ? kBadRecord : 0)));
  PutLength(&text_, name.size());
  text_.append(name);
  if (written) {
    PutLength(&text_, address.size());
    text_.append(address);
  }
  records_.push_back(record);
  index_[slot] = static_cast<std::uint32_t>(records_.size());
  tags_[slot] = TagOf(hash);
  return true;
}

TableHit DeviceTable::Find(std::string_view name, TargetDevice* device) const {
  if (index_.empty()) return TableHit::kNone;
  std::uint32_t entry = index_[Slot(name, std::hash<std::string_view>()(name))];
  if (entry == 0) return TableHit::kNone;
  return At(entry - 1, device);
}

TableHit DeviceTable::At(std::size_t number, TargetDevice* device) const {
  const Record& record = records_[number];
  std::size_t at = record.at;
  unsigned char flags = static_cast<unsigned char>(text_[at++]);
  if (flags & kBadRecord) return TableHit::kBad;
  if (record.wport == 0) return TableHit::kShort;
  std::size_t nameLength = GetLength(text_, &at);
  std::string name = text_.substr(at, nameLength);
  at += nameLength;
  if (flags & kAddressWritten) {
    std::size_t length = GetLength(text_, &at);
    *device = MakeTargetDevice(name, text_.substr(at, length), record.rport, record.wport);
    return TableHit::kFound;
  }
  // The device of a dotted-decimal address, without writing it out and
  // parsing it again: a device gives that text back from its four bytes.
  *device = MakeTargetDevice(std::move(name), record.ip, record.rport, record.wport);
  return TableHit::kFound;
}

void DeviceTable::DropNames() {
  index_ = {};
  tags_ = {};
}

void DeviceTable::Seal() {
  text_.shrink_to_fit();
  records_.shrink_to_fit();
}

std::size_t DeviceTable::Bytes() const {
  return text_.capacity() + records_.capacity() * sizeof(Record) +
         index_.capacity() * sizeof(std::uint32_t) + tags_.capacity();
}
