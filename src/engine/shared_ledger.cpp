#include "shared_ledger.h"

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "shared_file.h"

static_assert(std::is_trivially_copyable_v<LetterLedger>,
              "the ledger file holds a letter ledger's bytes as they are");
static_assert(std::is_standard_layout_v<LetterLedger>, "its fields are checked by their offsets");

namespace {

// Changed whenever the header or a slot changes shape; the size of a
// ledger is stored beside it, so that a changed ledger is another layout too.
constexpr std::uint32_t kLayoutVersion = 1;
constexpr char kMagic[8] = {'O', 'M', 'B', 'R', 'L', 'D', 'G', 'R'};
constexpr std::size_t kNameBytes = 32;
constexpr std::size_t kBootBytes = 40;
// The table's least and greatest room: 100,000 devices on one port, more
// than one port's replies come from, in about 50 MB.
constexpr std::size_t kLeastSlots = 64;
constexpr std::size_t kMostSlots = std::size_t{1} << 17;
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

struct Slot {
  std::uint32_t used;  // 1, or 0 for an empty slot
  std::uint32_t ip;
  std::uint32_t check;  // of the slot, this field 0
  std::uint32_t reserved;
  LetterLedger ledger;
};

static_assert(std::is_trivially_copyable_v<Header> && std::is_trivially_copyable_v<Slot>);

std::uint32_t Fnv(const unsigned char* bytes, std::size_t size, std::uint32_t hash = 2166136261u) {
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

// The check of a stored header or slot: of its bytes as stored, padding
// included, but for those of its `check` field; never 0.
template <typename T>
std::uint32_t CheckAt(const unsigned char* bytes) {
  constexpr std::size_t kAt = offsetof(T, check);
  constexpr std::size_t kAfter = kAt + sizeof(std::uint32_t);
  return Fnv(bytes + kAfter, sizeof(T) - kAfter, Fnv(bytes, kAt)) | 1;
}

// Stores `value` at `bytes` with its check.
template <typename T>
void Store(const T& value, unsigned char* bytes) {
  std::memcpy(bytes, &value, sizeof value);
  std::uint32_t check = CheckAt<T>(bytes);
  std::memcpy(bytes + offsetof(T, check), &check, sizeof check);
}

template <typename T>
bool CheckHolds(const unsigned char* bytes) {
  std::uint32_t check;
  std::memcpy(&check, bytes + offsetof(T, check), sizeof check);
  return check == CheckAt<T>(bytes);
}

std::size_t FileBytes(std::size_t capacity) { return sizeof(Header) + capacity * sizeof(Slot); }

bool IsBool(const unsigned char* ledger, std::size_t offset) { return ledger[offset] <= 1; }

// True when `offsetMs` after `baseMs` is later than a time of this boot
// can be at `nowMs`: written on another boot's clock.
bool FromAnotherBoot(long long baseMs, std::int32_t offsetMs, long long nowMs) {
  return offsetMs != 0 && baseMs + offsetMs > nowMs + kLongestQuarantineMs;
}

// Why a slot's stored ledger cannot be, read at `nowMs`; null when it can.
const char* LedgerFault(const unsigned char* bytes, long long nowMs) {
  if (!IsBool(bytes, offsetof(LetterLedger, anySent)) ||
      !IsBool(bytes, offsetof(LetterLedger, retryPending)) ||
      !IsBool(bytes, offsetof(LetterLedger, awaiting)))
    return "a flag that is neither set nor clear";
  LetterLedger ledger;
  std::memcpy(&ledger, bytes, sizeof ledger);
  if (ledger.letter < 'a' || ledger.letter > 'z') return "a letter that is none";
  if (ledger.answered >> 26 != 0) return "answers under letters that are none";
  if (ledger.copyWindowMs < 0 || ledger.copyWindowMs > kAnswerMemoryMs)
    return "a copy window out of range";
  if (ledger.baseMs > nowMs + kLongestQuarantineMs ||
      ledger.lastCopyMs > nowMs + kLongestQuarantineMs)
    return "another boot";
  for (int i = 0; i < 26; ++i) {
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
  Header header;
  std::memcpy(&header, bytes, sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) return "not a letter ledger";
  if (header.layout != kLayoutVersion || header.ledgerBytes != sizeof(LetterLedger) ||
      header.slotBytes != sizeof(Slot))
    return "another version's letter ledger";
  if (!CheckHolds<Header>(bytes)) return "a damaged header";
  if (header.port != static_cast<std::uint32_t>(port)) return "the ledger of another port";
  if (header.capacity < kLeastSlots || header.capacity > kMostSlots ||
      size != FileBytes(header.capacity))
    return "a table of the wrong size";
  return {};
}

std::size_t HomeOf(std::uint32_t ip, std::size_t capacity) {
  std::uint64_t mixed = static_cast<std::uint64_t>(ip) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>((mixed >> 32) % capacity);
}

// True when a letter of `ledger` is still quarantined at `nowMs`, owed or answered.
bool Quarantined(const LetterLedger& ledger, long long nowMs) {
  for (unsigned char letter = 'a'; letter <= 'z'; ++letter)
    if (StandingOf(ledger, letter, nowMs) != LetterStanding::kFree) return true;
  return false;
}

// The room for `devices` devices: a quarter more than their number.
std::size_t CapacityFor(std::size_t devices) {
  std::size_t capacity = devices + devices / 4 + 1;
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
  Header header;
  std::memcpy(&header, bytes, sizeof header);
  if (FieldText(header.bootId, kBootBytes) != bootId) return "another boot";
  for (std::size_t i = 0; i < header.capacity; ++i) {
    Slot slot;
    std::memcpy(&slot, bytes + FileBytes(i), sizeof slot);
    if (slot.used == 0) continue;
    if (slot.used != 1 || !CheckHolds<Slot>(bytes + FileBytes(i))) return "a damaged slot";
    const char* ledgerFault =
        LedgerFault(bytes + FileBytes(i) + offsetof(Slot, ledger), nowMs);
    if (ledgerFault != nullptr) return ledgerFault;
  }
  return {};
}

std::string HolderNamed(const unsigned char* bytes, std::size_t size, int port) {
  if (size < sizeof(Header)) return {};
  Header header;
  std::memcpy(&header, bytes, sizeof header);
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
  Header header;
  std::memcpy(&header, file_->Data(), sizeof header);
  capacity_ = header.capacity;
  for (std::size_t i = 0; i < capacity_; ++i)
    used_ += file_->Data()[FileBytes(i) + offsetof(Slot, used)];
  return {};
}

void SharedLedger::Load(std::uint32_t ip, LetterLedger* ledger) const {
  std::size_t at = Find(ip);
  if (at == capacity_) return;
  const unsigned char* slot = file_->Data() + FileBytes(at);
  if (slot[offsetof(Slot, used)] == 0) return;
  std::memcpy(ledger, slot + offsetof(Slot, ledger), sizeof *ledger);
}

bool SharedLedger::Save(std::uint32_t ip, const LetterLedger& ledger, long long nowMs,
                        std::string* warning) {
  if (!IsOpen()) return false;
  std::size_t at = Find(ip);
  if (at == capacity_ || file_->Data()[FileBytes(at) + offsetof(Slot, used)] == 0) {
    if (used_ + 1 > capacity_ - capacity_ / 5) {
      if (!Rebuild(used_ + 1, nowMs, warning)) {
        Drop();
        return false;
      }
      at = Find(ip);
    }
    ++used_;
  }
  Slot slot{};
  slot.used = 1;
  slot.ip = ip;
  slot.ledger = ledger;
  Store(slot, file_->Data() + FileBytes(at));
  return true;
}

void SharedLedger::Close() {
  if (!IsOpen()) return;
  Header header;
  std::memcpy(&header, file_->Data(), sizeof header);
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

// The slot that holds `ip`, or the empty one where it would go;
// capacity_ when the table is full without it.
std::size_t SharedLedger::Find(std::uint32_t ip) const {
  if (capacity_ == 0) return capacity_;
  std::size_t at = HomeOf(ip, capacity_);
  for (std::size_t probe = 0; probe < capacity_; ++probe) {
    std::uint32_t head[2];  // the slot's `used` and `ip`
    std::memcpy(head, file_->Data() + FileBytes(at), sizeof head);
    if (head[0] == 0 || head[1] == ip) return at;
    if (++at == capacity_) at = 0;
  }
  return capacity_;
}

// Makes the table room for `devices` and this process its holder, keeping
// the slots whose letters still matter at `nowMs` (any still quarantined).
bool SharedLedger::Rebuild(std::size_t devices, long long nowMs, std::string* warning) {
  std::vector<Slot> kept;
  for (std::size_t i = 0; i < capacity_; ++i) {
    Slot slot;
    std::memcpy(&slot, file_->Data() + FileBytes(i), sizeof slot);
    if (slot.used != 0 && Quarantined(slot.ledger, nowMs)) kept.push_back(slot);
  }
  // Room for twice the devices, so that growing costs a rebuild now and
  // then; at the most room, as much as there is.
  std::size_t needed = CapacityFor(std::max(devices, kept.size()));
  if (needed > kMostSlots) {
    *warning = "the ledger of port " + std::to_string(port_) + " has no room for more devices";
    return false;
  }
  std::size_t wanted =
      std::min(kMostSlots, std::max(capacity_, CapacityFor(2 * std::max(devices, kept.size()))));
  if (file_->Resize(FileBytes(wanted), warning) != 0) return false;
  std::memset(file_->Data(), 0, FileBytes(wanted));
  capacity_ = wanted;
  used_ = 0;
  WriteHeader();
  for (const Slot& slot : kept) {
    std::size_t at = Find(slot.ip);
    std::memcpy(file_->Data() + FileBytes(at), &slot, sizeof slot);
    ++used_;
  }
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
