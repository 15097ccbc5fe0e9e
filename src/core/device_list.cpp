#include "device_list.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "file_system.h"
#include "list_encoding.h"
#include "steady_clock.h"
#include "terminal_text.h"
#include "udp_channel.h"

namespace {

constexpr char kStopped[] = "stopped before the end";

// The C locale's whitespace, whatever locale the program runs in.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool IsSimulatorName(const std::string& name) {
  return name == "sim" || (name.rfind("sim-", 0) == 0 && AllDigits(name.substr(4)));
}

// Hands out the tokens of device-list text one by one, with the line each
// stands on, skipping comment lines: those whose first token begins with '#'.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  /// The next token, or false at the end of the text. `*first` tells
  /// whether it is the first token of its line.
  bool Next(std::string_view* token, std::size_t* line, bool* first) {
    for (;;) {
      SkipSpace();
      if (at_ == text_.size()) return false;
      std::size_t start = at_;
      while (at_ < text_.size() && !IsSpace(text_[at_])) ++at_;
      *first = line_ != lastTokenLine_;
      lastTokenLine_ = line_;
      if (*first && text_[start] == '#') {
        SkipLine();
        continue;
      }
      *token = text_.substr(start, at_ - start);
      *line = line_;
      return true;
    }
  }

  /// Gives back the token just handed out, to be handed out again.
  void Unread(std::string_view token) {
    at_ = static_cast<std::size_t>(token.data() - text_.data());
    lastTokenLine_ = 0;
  }

 private:
  void SkipSpace() {
    while (at_ < text_.size() && IsSpace(text_[at_])) {
      if (text_[at_] == '\n') ++line_;
      ++at_;
    }
  }

  void SkipLine() {
    std::size_t end = text_.find('\n', at_);
    at_ = end == std::string_view::npos ? text_.size() : end;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::size_t lastTokenLine_ = 0;  // the line of the last token handed out, 0 for none
};

// What a token shows of itself in an error: one line, never a screenful.
std::string Shown(std::string_view token) { return VisibleText(token, VisibleForm::kTerminal, 64); }

// Empty when `token` (the field `field` of the record named `name`, on
// `line`) is a port, else why not.
std::string PortFault(const std::string& path, std::size_t line, std::string_view name,
                      const char* field, std::string_view token) {
  if (PortValue(token) != 0) return {};
  return path + ":" + std::to_string(line) + ": device '" + Shown(name) + "': " + field + " '" +
         Shown(token) + "' is not a port number (1 to 65535)";
}

// The fault of a record that ends short before `token`, a later line's
// first token that cannot be its `field`.
std::string EndedShortFault(const std::string& path, std::size_t nameLine, std::string_view name,
                            const char* field, std::size_t line, std::string_view token) {
  return path + ":" + std::to_string(nameLine) + ": device '" + Shown(name) + "': no " + field +
         " (line " + std::to_string(line) + "'s '" + Shown(token) + "' is not a port number)";
}

// Reads one record from `tokens`, its NAME `name` on `nameLine`, into `entry`.
void ReadRecord(Tokens* tokens, const std::string& path, std::string_view name,
                std::size_t nameLine, DeviceEntry* entry) {
  static constexpr const char* kFields[] = {"NAME", "IP ADDRESS", "RPORT", "WPORT"};
  std::string* fields[] = {&entry->name, &entry->ipAddress, &entry->rport, &entry->wport};
  entry->name.assign(name);
  std::string_view token;
  std::size_t line = 0;
  bool first = false;
  for (int field = 1; field < 4 && tokens->Next(&token, &line, &first); ++field) {
    if (field >= 2 && entry->fault.empty()) {
      entry->fault = PortFault(path, line, name, kFields[field], token);
      if (!entry->fault.empty() && first && line != nameLine) {
        // A token that begins its line and is no port: the record lacks
        // fields, and the token is the next record's NAME.
        entry->fault = EndedShortFault(path, nameLine, name, kFields[field], line, token);
        tokens->Unread(token);
        return;
      }
    }
    fields[field]->assign(token);
  }
}

std::string KindText(FileKind kind) {
  switch (kind) {
    case FileKind::kRegular:
      break;
    case FileKind::kDirectory:
      return std::strerror(EISDIR);
    case FileKind::kFifo:
      return "a FIFO, not a regular file";
    case FileKind::kCharacterDevice:
      return "a character device, not a regular file";
    case FileKind::kBlockDevice:
      return "a block device, not a regular file";
    case FileKind::kSocket:
      return "a socket, not a regular file";
    case FileKind::kOther:
      break;
  }
  return "not a regular file";
}

// Why `read` of `path` gave no text: the fault and its line.
DeviceListFault ReadFault(const std::string& path, const FileRead& read, std::string* error) {
  std::string why;
  DeviceListFault fault = DeviceListFault::kUnreadable;
  switch (read.end) {
    case FileReadEnd::kRead:
      return DeviceListFault::kNone;
    case FileReadEnd::kCannotOpen:
      fault = DeviceListFault::kCannotOpen;
      why = std::strerror(read.error);
      break;
    case FileReadEnd::kNotRegular:
      why = KindText(read.stamp.kind);
      break;
    case FileReadEnd::kTooLarge:
      why = std::to_string(read.stamp.size) + " bytes, more than the " +
            std::to_string(kMaxDeviceListBytes) + " a device list may hold";
      break;
    case FileReadEnd::kCannotRead:
      why = std::strerror(read.error);
      break;
    case FileReadEnd::kStopped:
      why = kStopped;
      break;
  }
  *error = "cannot read '" + VisibleText(path) + "': " + why;
  return fault;
}

}  // namespace

int PortValue(std::string_view token) {
  if (token.empty()) return 0;
  long value = 0;
  for (char digit : token) {
    if (digit < '0' || digit > '9') return 0;
    value = value * 10 + (digit - '0');
    if (value > kUDPMaxPort) return 0;
  }
  return static_cast<int>(value);
}

std::string ParseDeviceList(std::string_view text, const std::string& path,
                            std::vector<DeviceEntry>* entries, const std::atomic<bool>* stop) {
  return ParseDeviceRecords(
      text, path, [entries](DeviceEntry* entry) { entries->push_back(std::move(*entry)); }, stop);
}

std::string ParseDeviceRecords(std::string_view text, const std::string& path,
                               const DeviceRecordSink& take, const std::atomic<bool>* stop) {
  Tokens tokens(text);
  std::string_view name;
  std::size_t line = 0;
  bool first = false;
  DeviceEntry entry;  // one for all: its strings keep their room from record to record
  for (std::size_t count = 0; tokens.Next(&name, &line, &first); ++count) {
    // A look at the stop now and then costs nothing beside the records.
    if (stop != nullptr && count % 4096 == 0 && stop->load()) return kStopped;
    entry.fault.clear();
    for (std::string* field : {&entry.ipAddress, &entry.rport, &entry.wport}) field->clear();
    ReadRecord(&tokens, path, name, line, &entry);
    take(&entry);
  }
  return {};
}

DeviceListStamp LookAtDeviceList(const std::string& path) {
  DeviceListStamp stamp;
  long long nowMs = UnixTimeMs();
  stamp.lookError = StampOfFile(path, &stamp.file);
  if (stamp.lookError == 0)
    stamp.settled = nowMs - stamp.file.modifiedNs / 1000000 >= kDeviceListSettleMs;
  return stamp;
}

bool SameDeviceList(const DeviceListStamp& read, const DeviceListStamp& now) {
  if (read.lookError != now.lookError) return false;
  if (read.lookError != 0) return true;
  if (!(read.file == now.file)) return false;
  // Read in the tick it was written in: a second write in that tick would
  // leave the same stamp, so the list is read once more when the tick has
  // passed, and meanwhile used as read (never read again for every look).
  return read.settled || !now.settled;
}

DeviceList ReadDeviceList(const std::string& path, const std::atomic<bool>* stop) {
  std::vector<DeviceEntry> entries;
  DeviceList list = ReadDeviceRecords(
      path, [&entries](DeviceEntry* entry) { entries.push_back(std::move(*entry)); }, stop);
  if (list.fault == DeviceListFault::kNone) list.entries = std::move(entries);
  return list;
}

DeviceList ReadDeviceRecords(const std::string& path, const DeviceRecordSink& take,
                             const std::atomic<bool>* stop) {
  DeviceList list;
  FileRead read = ReadRegularFile(path, kMaxDeviceListBytes, stop);
  list.fault = ReadFault(path, read, &list.error);
  if (list.fault != DeviceListFault::kNone) return list;
  std::string why = DecodeListText(&read.contents);
  if (!why.empty()) {
    list.fault = DeviceListFault::kBadEncoding;
    list.error = "cannot read '" + VisibleText(path) + "': " + why;
    return list;
  }
  if (!ParseDeviceRecords(read.contents, VisibleText(path), take, stop).empty()) {
    list.fault = DeviceListFault::kUnreadable;
    list.error = "cannot read '" + VisibleText(path) + "': " + kStopped;
  }
  return list;
}

std::vector<DeviceEntry> SimulatorDeviceList(const std::vector<std::string>& addresses, int rport,
                                             int wport) {
  std::vector<DeviceEntry> entries;
  std::size_t width = std::to_string(addresses.size()).size();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    std::string name = "sim";
    if (addresses.size() > 1) {
      std::string number = std::to_string(i + 1);
      name += "-" + std::string(width - number.size(), '0') + number;
    }
    entries.push_back({name, addresses[i], std::to_string(rport), std::to_string(wport)});
  }
  return entries;
}

bool IsSimulatorDeviceList(const std::vector<DeviceEntry>& entries) {
  for (const DeviceEntry& entry : entries) {
    std::uint32_t address = 0;
    if (!IsSimulatorName(entry.name) || !UDPParseAddress(entry.ipAddress, &address) ||
        !AllDigits(entry.rport) || !AllDigits(entry.wport))
      return false;
  }
  return true;
}

int WriteDeviceList(const char* path, const std::vector<DeviceEntry>& entries) {
  int fd = OpenToWrite(path);
  if (fd < 0) return -fd;
  std::FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    int error = errno;
    CloseFile(fd);
    return error;
  }
  for (const DeviceEntry& entry : entries)
    std::fprintf(file, "%s %s %s %s\n", entry.name.c_str(), entry.ipAddress.c_str(),
                 entry.rport.c_str(), entry.wport.c_str());
  if (std::fclose(file) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

