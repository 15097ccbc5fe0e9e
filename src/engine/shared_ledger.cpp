#include "shared_ledger.h"

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "packed_ledger.h"
#include "shared_file.h"

// A device's letters, packed, take one slot (its head) while they fit in
// its body, as nearly always; a longer form goes on in further parts, each
// a slot of its own keyed by the address and the part's number, every part
// but the last full. A part no longer needed stays in the table until a rebuild.
struct LedgerSlot {
  std::uint32_t ip;
  std::uint32_t check;  // of the slot, this field 0
  std::uint8_t part;    // 0: an empty slot; 1: the head; 2 on: the parts after it
  std::uint8_t parts;   // the head's: the parts that hold its letters, itself counted
  std::uint8_t count;   // the packed bytes in this slot's body
  unsigned char body[37];  // the packed form's bytes, from part 1 on
};

namespace {

// Changed whenever the header or a slot changes shape; the size of a
// ledger is stored beside it, so that a changed ledger is another layout too.
constexpr std::uint32_t kLayoutVersion = 3;
constexpr char kMagic[8] = {'O', 'M', 'B', 'R', 'L', 'D', 'G', 'R'};
constexpr std::size_t kNameBytes = 32;
constexpr std::size_t kBootBytes = 40;
// The table's least and greatest room in slots: 200,000 devices on one
// port, more than one port's replies come from, in about 13 MB.
constexpr std::size_t kLeastSlots = 64;
constexpr std::size_t kMostSlots = std::size_t{1} << 18;
// The longest quarantine a ledger holds: a reply timeout of an hour.
constexpr long long kLongestQuarantineMs = 3'600'000 + 2 * kLateMarginMs;

struct Header {
  char magic[8];
  std::uint32_t layout;
  std::uint32_t ledgerBytes;
  std::uint32_t slotBytes;
  std::uint32_t capacity;
  std::uint32_t port;
  std::uint32_t holderPid;  // 0: no process holds the file
  char holderName[kNameBytes];
  char bootId[kBootBytes];
  std::uint32_t check;  // of the header, this field 0
  std::uint32_t reserved;
};

constexpr std::size_t kBodyBytes = sizeof(LedgerSlot::body);
constexpr int kMostParts =
    static_cast<int>((PackedLedger::kMostBytes + kBodyBytes - 1) / kBodyBytes);

using Slot = LedgerSlot;

static_assert(std::is_trivially_copyable_v<Header> && std::is_trivially_copyable_v<Slot>);
static_assert(sizeof(Header) % 8 == 0 && sizeof(Slot) % 8 == 0, "checked a word at a time");
static_assert(sizeof(Slot) == 48 && kMostParts <= UINT8_MAX);
static_assert(sizeof(LetterLedger) == 392, "store and check every field of the ledger");

// 64-bit FNV-1a over 8-byte words, folded to 32 bits; never 0. It only
// tells damage: a changed word always changes the 64-bit hash.
template <typename T>
std::uint32_t Checksum(T value) {
  value.check = 0;
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof value);
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t at = 0; at < sizeof(T); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, sizeof word);
    hash = (hash ^ word) * 1099511628211ull;
  }
  return static_cast<std::uint32_t>(hash ^ (hash >> 32)) | 1;
}

// Stores `value` at `bytes` with its check.
template <typename T>
void Store(T value, unsigned char* bytes) {
  value.check = Checksum(value);
  std::memcpy(bytes, &value, sizeof value);
}

template <typename T>
T Read(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

std::size_t FileBytes(std::size_t capacity) { return sizeof(Header) + capacity * sizeof(Slot); }

Slot SlotAt(const unsigned char* table, std::size_t i) { return Read<Slot>(table + FileBytes(i)); }

bool Holds(const Slot& slot, std::uint32_t ip, int part) {
  return slot.part == part && slot.ip == ip;
}

std::size_t HomeOf(std::uint32_t ip, int part, std::size_t capacity) {
  std::uint64_t key = (static_cast<std::uint64_t>(part) << 32) | ip;
  std::uint64_t mixed = key * 0x9E3779B97F4A7C15ull;
  // The mixed high half scaled to the table, without a division: capacity < 2^32.
  return static_cast<std::size_t>(((mixed >> 32) * capacity) >> 32);
}

// The slot of `table` that holds part `part` of `ip`, or the empty one
// where it would go; `capacity` when the table is full without it.
std::size_t FindIn(const unsigned char* table, std::size_t capacity, std::uint32_t ip, int part) {
  if (capacity == 0) return capacity;
  std::size_t at = HomeOf(ip, part, capacity);
  for (std::size_t probe = 0; probe < capacity; ++probe) {
    unsigned char head[sizeof(Slot::ip) + sizeof(Slot::check) + 1];  // the slot's ip and part
    std::memcpy(head, table + FileBytes(at), sizeof head);
    std::uint32_t slotIp;
    std::memcpy(&slotIp, head, sizeof slotIp);
    std::uint8_t slotPart = head[offsetof(Slot, part)];
    if (slotPart == 0 || (slotIp == ip && slotPart == part)) return at;
    if (++at == capacity) at = 0;
  }
  return capacity;
}

// The slots that hold one device's letters, the head first.
struct DeviceSlots {
  Slot slot[kMostParts];
  std::size_t count = 0;
};

// The slots that hold `ledger` of `ip`: its packed form, a body at a time.
void SlotsOf(std::uint32_t ip, const LetterLedger& ledger, DeviceSlots* slots) {
  PackedLedger packed;
  packed.Pack(ledger);
  std::size_t size = packed.Size();
  slots->count = size == 0 ? 1 : (size + kBodyBytes - 1) / kBodyBytes;
  for (std::size_t n = 0; n < slots->count; ++n) {
    Slot& slot = slots->slot[n];
    slot = Slot{};
    slot.ip = ip;
    slot.part = static_cast<std::uint8_t>(n + 1);
    std::size_t from = n * kBodyBytes;
    slot.count = static_cast<std::uint8_t>(std::min(kBodyBytes, size - from));
    if (slot.count != 0) std::memcpy(slot.body, packed.Bytes() + from, slot.count);
  }
  slots->slot[0].parts = static_cast<std::uint8_t>(slots->count);
}

// The ledger `head` of a table begins; false when a part it names is
// missing or short, or their bytes are no packed ledger.
bool Assemble(const unsigned char* table, std::size_t capacity, const Slot& head,
              LetterLedger* ledger) {
  unsigned char bytes[kMostParts * kBodyBytes];
  if (head.count > kBodyBytes || head.parts > kMostParts) return false;
  std::size_t size = head.count;
  std::memcpy(bytes, head.body, head.count);
  for (int part = 2; part <= head.parts; ++part) {
    std::size_t at = FindIn(table, capacity, head.ip, part);
    if (at == capacity || size != (part - 1) * kBodyBytes) return false;
    Slot slot = SlotAt(table, at);
    if (slot.part != part || slot.count == 0 || slot.count > kBodyBytes) return false;
    std::memcpy(bytes + size, slot.body, slot.count);
    size += slot.count;
  }
  PackedLedger packed;
  if (!packed.FromBytes(bytes, size)) return false;
  packed.Unpack(ledger);
  return true;
}

// True when `offsetMs` after `baseMs` is later than a time of this boot
// can be at `nowMs`: written on another boot's clock.
bool FromAnotherBoot(long long baseMs, std::int32_t offsetMs, long long nowMs) {
  return offsetMs != 0 && baseMs + offsetMs > nowMs + kLongestQuarantineMs;
}

// Why a slot in use cannot be as stored, whatever the others hold; null when it can.
const char* SlotFault(const Slot& slot) {
  if (slot.part > kMostParts || Checksum(slot) != slot.check) return "a damaged slot";
  if (slot.count > kBodyBytes) return "a damaged slot";
  if (slot.part == 1 && (slot.parts < 1 || slot.parts > kMostParts)) return "a damaged slot";
  return nullptr;
}

// Why a stored ledger cannot be, read at `nowMs`; null when it can.
const char* LedgerFault(const LetterLedger& ledger, long long nowMs) {
  if (ledger.letter < 'a' || ledger.letter > 'z') return "a letter that is none";
  if (ledger.answered >> 26 != 0) return "answers under letters that are none";
  if (ledger.copyWindowMs < 0 || ledger.copyWindowMs > kAnswerMemoryMs)
    return "a copy window out of range";
  if (ledger.baseMs > nowMs + kLongestQuarantineMs ||
      ledger.lastCopyMs > nowMs + kLongestQuarantineMs)
    return "another boot";
  for (int i = 0; i < kLetterCount; ++i) {
    if (ledger.quarantineEnds[i] < 0 || ledger.answeredAt[i] < 0)
      return "a time before the ledger's base";
    if (FromAnotherBoot(ledger.baseMs, ledger.quarantineEnds[i], nowMs) ||
        FromAnotherBoot(ledger.baseMs, ledger.answeredAt[i], nowMs))
      return "another boot";
  }
  return nullptr;
}

std::string FieldText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

void CopyField(char* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The header's fault, empty when sound.
std::string HeaderFault(const unsigned char* bytes, std::size_t size, int port) {
  Header header = Read<Header>(bytes);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) return "not a letter ledger";
  if (header.layout != kLayoutVersion || header.ledgerBytes != sizeof(LetterLedger) ||
      header.slotBytes != sizeof(Slot))
    return "another version's letter ledger";
  if (Checksum(header) != header.check) return "a damaged header";
  if (header.port != static_cast<std::uint32_t>(port)) return "the ledger of another port";
  if (header.capacity < kLeastSlots || header.capacity > kMostSlots ||
      size != FileBytes(header.capacity))
    return "a table of the wrong size";
  return {};
}

// The fault of a table whose header is sound, read at `nowMs`; empty when none.
std::string TableFault(const unsigned char* bytes, std::size_t capacity, long long nowMs) {
  for (std::size_t i = 0; i < capacity; ++i) {
    Slot slot = SlotAt(bytes, i);
    if (slot.part == 0) continue;
    const char* fault = SlotFault(slot);
    if (fault != nullptr) return fault;
  }
  for (std::size_t i = 0; i < capacity; ++i) {
    Slot slot = SlotAt(bytes, i);
    if (slot.part != 1) continue;
    LetterLedger ledger;
    if (!Assemble(bytes, capacity, slot, &ledger)) return "a damaged slot";
    const char* fault = LedgerFault(ledger, nowMs);
    if (fault != nullptr) return fault;
  }
  return {};
}

// True when a letter of `ledger` is still quarantined at `nowMs`, owed or answered.
bool Quarantined(const LetterLedger& ledger, long long nowMs) {
  for (unsigned char letter = 'a'; letter <= 'z'; ++letter)
    if (StandingOf(ledger, letter, nowMs) != LetterStanding::kFree) return true;
  return false;
}

// The room for `slots` slots: a quarter more than their number.
std::size_t CapacityFor(std::size_t slots) {
  std::size_t capacity = slots + slots / 4 + 1;
  return capacity < kLeastSlots ? kLeastSlots : capacity;
}

}  // namespace

std::string LedgerPath(const std::string& folder, int port) {
  // The same port number in another network namespace is another port.
  static const std::string space = ThisNetworkSpace();
  std::string name = "ledger-" + (space.empty() ? "" : space + "-") + std::to_string(port);
#ifdef _WIN32
  return folder + "\\" + name;
#else
  return folder + "/" + name;
#endif
}

std::string LedgerFileFault(const unsigned char* bytes, std::size_t size, int port, long long nowMs,
                            const std::string& bootId) {
  if (size == 0) return "empty";
  if (size < sizeof(Header)) return "a file of the wrong size";
  std::string fault = HeaderFault(bytes, size, port);
  if (!fault.empty()) return fault;
  Header header = Read<Header>(bytes);
  if (FieldText(header.bootId, kBootBytes) != bootId) return "another boot";
  return TableFault(bytes, header.capacity, nowMs);
}

std::string HolderNamed(const unsigned char* bytes, std::size_t size, int port) {
  if (size < sizeof(Header)) return {};
  Header header = Read<Header>(bytes);
  // Only the header was read: the table's size is taken on trust.
  if (!HeaderFault(bytes, FileBytes(header.capacity), port).empty() || header.holderPid == 0)
    return {};
  return FieldText(header.holderName, kNameBytes) + ", pid " + std::to_string(header.holderPid);
}

std::string ReplyPortHolder(int port) {
  std::string folder;
  std::string why;
  if (SharedFileFolder(&folder, &why) != 0) return {};
  Header header;
  long got = ReadHeldSharedFile(LedgerPath(folder, port), &header, sizeof header);
  if (got != static_cast<long>(sizeof header)) return {};
  return HolderNamed(reinterpret_cast<const unsigned char*>(&header), sizeof header, port);
}

SharedLedger::SharedLedger() : file_(std::make_unique<SharedFile>()) {}

SharedLedger::~SharedLedger() { Close(); }

bool SharedLedger::IsOpen() const { return file_->IsOpen(); }

bool SharedLedger::Open(const std::string& folder, int port, std::size_t devices, long long nowMs,
                        std::string* warning) {
  Close();
  warning->clear();
  port_ = port;
  std::string path = LedgerPath(folder, port);
  std::string replaced;
  int status = file_->OpenLocked(path, &replaced, warning);
  if (status == kSharedFileBusy) *warning = path + " is locked by another process";
  if (status != 0) return false;
  std::string fault = SoundTable(nowMs);
  if (!replaced.empty()) fault = replaced;
  // A file from another boot is no fault, only old: it is made anew without a word.
  if (!fault.empty() && fault != "another boot" && fault != "empty")
    *warning = "replaced " + path + " (" + fault + ")";
  if (capacity_ >= CapacityFor(devices)) {
    WriteHeader();
    return true;
  }
  std::string why;
  if (Rebuild(devices, nowMs, &why)) return true;
  Drop();
  *warning = why;
  return false;
}

// Maps the file and takes its table when it is sound, else leaves the
// table empty; the fault, empty when none.
std::string SharedLedger::SoundTable(long long nowMs) {
  capacity_ = 0;
  used_ = 0;
  std::size_t size = file_->Size();
  if (size == 0) return "empty";
  // Too large to be a table: never mapped, for its room would be taken on the disk.
  if (size > FileBytes(kMostSlots)) return "a file of the wrong size";
  std::string why;
  if (file_->Map(&why) != 0) return why;
  std::string fault = LedgerFileFault(file_->Data(), size, port_, nowMs, ThisBootId());
  if (!fault.empty()) return fault;
  capacity_ = Read<Header>(file_->Data()).capacity;
  for (std::size_t i = 0; i < capacity_; ++i)
    used_ += file_->Data()[FileBytes(i) + offsetof(Slot, part)] != 0 ? 1 : 0;
  return {};
}

void SharedLedger::Load(std::uint32_t ip, LetterLedger* ledger) const {
  std::size_t at = FindIn(file_->Data(), capacity_, ip, 1);
  if (at == capacity_) return;
  Slot head = SlotAt(file_->Data(), at);
  if (head.part == 0) return;
  Assemble(file_->Data(), capacity_, head, ledger);  // sound when the file was taken
}

bool SharedLedger::Save(std::uint32_t ip, const LetterLedger& ledger, long long nowMs,
                        std::string* warning) {
  if (!IsOpen()) return false;
  DeviceSlots slots;
  SlotsOf(ip, ledger, &slots);
  std::size_t at[kMostParts];
  std::size_t added = 0;
  for (std::size_t n = 0; n < slots.count; ++n) {
    at[n] = FindIn(file_->Data(), capacity_, ip, slots.slot[n].part);
    added += at[n] == capacity_ || file_->Data()[FileBytes(at[n]) + offsetof(Slot, part)] == 0;
  }
  if (used_ + added > capacity_ - capacity_ / 5) {
    if (!Rebuild(used_ + added, nowMs, warning)) {
      Drop();
      return false;
    }
    for (std::size_t n = 0; n < slots.count; ++n) at[n] = capacity_;
  }
  for (std::size_t n = 0; n < slots.count; ++n) {
    // An empty slot found before may since hold another part of the same chain.
    if (at[n] == capacity_ || !Holds(SlotAt(file_->Data(), at[n]), ip, slots.slot[n].part))
      at[n] = FindIn(file_->Data(), capacity_, ip, slots.slot[n].part);
    Put(slots.slot[n], at[n]);
  }
  return true;
}

// Stores `slot` at `at`, where it is or would go in a table with room for it.
void SharedLedger::Put(const LedgerSlot& slot, std::size_t at) {
  used_ += file_->Data()[FileBytes(at) + offsetof(Slot, part)] == 0 ? 1 : 0;
  Store(slot, file_->Data() + FileBytes(at));
}

void SharedLedger::Close() {
  if (!IsOpen()) return;
  Header header = Read<Header>(file_->Data());
  header.holderPid = 0;
  std::memset(header.holderName, 0, sizeof header.holderName);
  Store(header, file_->Data());
  Drop();
}

// Lets the file go as it is.
void SharedLedger::Drop() {
  file_->Close();
  capacity_ = 0;
  used_ = 0;
}

// Makes the table room for `slots` slots and this process its holder,
// keeping the ledgers whose letters still matter at `nowMs` (any still quarantined).
bool SharedLedger::Rebuild(std::size_t slots, long long nowMs, std::string* warning) {
  std::vector<Slot> kept;  // the slots of every device kept, each device's in a row
  for (std::size_t i = 0; i < capacity_; ++i) {
    Slot head = SlotAt(file_->Data(), i);
    LetterLedger ledger;
    if (head.part != 1 || !Assemble(file_->Data(), capacity_, head, &ledger) ||
        !Quarantined(ledger, nowMs))
      continue;
    DeviceSlots device;
    SlotsOf(head.ip, ledger, &device);
    kept.insert(kept.end(), device.slot, device.slot + device.count);
  }
  std::size_t keptSlots = kept.size();
  // Room for twice the slots, so that growing costs a rebuild now and
  // then; at the most room, as much as there is.
  std::size_t needed = CapacityFor(std::max(slots, keptSlots));
  if (needed > kMostSlots) {
    *warning = "the ledger of port " + std::to_string(port_) + " has no room for more devices";
    return false;
  }
  std::size_t wanted =
      std::min(kMostSlots, std::max(capacity_, CapacityFor(2 * std::max(slots, keptSlots))));
  if (file_->Resize(FileBytes(wanted), warning) != 0) return false;
  std::memset(file_->Data(), 0, FileBytes(wanted));
  capacity_ = wanted;
  used_ = 0;
  WriteHeader();
  for (const Slot& slot : kept) Put(slot, FindIn(file_->Data(), capacity_, slot.ip, slot.part));
  return true;
}

void SharedLedger::WriteHeader() {
  Header header;
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.layout = kLayoutVersion;
  header.ledgerBytes = sizeof(LetterLedger);
  header.slotBytes = sizeof(Slot);
  header.capacity = static_cast<std::uint32_t>(capacity_);
  header.port = static_cast<std::uint32_t>(port_);
  header.holderPid = static_cast<std::uint32_t>(ThisProcessId());
  CopyField(header.holderName, sizeof header.holderName, ThisProgramName());
  CopyField(header.bootId, sizeof header.bootId, ThisBootId());
  Store(header, file_->Data());
}
