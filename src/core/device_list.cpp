#include "device_list.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "udp_channel.h"

namespace {

// The C locale's whitespace, whatever locale the program runs in.
bool IsSpace(int c) { return c != EOF && c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr; }

// Skips whitespace; returns the first other character, or EOF.
int SkipSpace(std::FILE* file) {
  int c;
  do {
    c = getc(file);
  } while (IsSpace(c));
  return c;
}

// Reads one token whose first character `c` has been read already; the
// whitespace that ends it is put back for the next skip.
void ReadToken(std::FILE* file, int c, std::string* token) {
  token->clear();
  while (c != EOF && !IsSpace(c)) {
    token->push_back(static_cast<char>(c));
    c = getc(file);
  }
  if (c != EOF) ungetc(c, file);
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool IsSimulatorName(const std::string& name) {
  return name == "sim" || (name.rfind("sim-", 0) == 0 && AllDigits(name.substr(4)));
}

}  // namespace

int ReadDeviceRecord(std::FILE* file, DeviceEntry* entry) {
  std::string* fields[] = {&entry->name, &entry->ipAddress, &entry->rport, &entry->wport};
  for (std::string* field : fields) field->clear();
  int count = 0;
  for (std::string* field : fields) {
    int c = SkipSpace(file);
    if (c == EOF) return count;
    ReadToken(file, c, field);
    ++count;
  }
  int c = SkipSpace(file);
  if (c != EOF) ungetc(c, file);
  return count;
}

int PortNumber(const std::string& token) {
  std::size_t i = 0;
  while (i < token.size() && IsSpace(static_cast<unsigned char>(token[i]))) ++i;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  long long value = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    value = value * 10 + (token[i] - '0');
    if (value > INT_MAX) {
      value = static_cast<long long>(INT_MAX) + 1;  // saturate; clamped below
    }
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int ReadDeviceList(const char* path, std::vector<DeviceEntry>* entries) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return errno;
  DeviceEntry entry;
  int error = 0;
  while (!std::feof(file)) {
    int tokens = ReadDeviceRecord(file, &entry);
    // A read error is not the end of the file: a directory opens, then fails.
    if (std::ferror(file)) {
      error = errno != 0 ? errno : EIO;
      break;
    }
    if (tokens > 0) entries->push_back(entry);
  }
  std::fclose(file);
  return error;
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
  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) return errno;
  for (const DeviceEntry& entry : entries)
    std::fprintf(file, "%s %s %s %s\n", entry.name.c_str(), entry.ipAddress.c_str(),
                 entry.rport.c_str(), entry.wport.c_str());
  if (std::fclose(file) != 0) return errno != 0 ? errno : EIO;
  return 0;
}
