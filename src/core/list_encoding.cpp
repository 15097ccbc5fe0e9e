#include "list_encoding.h"

#include <cstdint>

namespace {

constexpr char kSaveAs[] =
    "; save it as UTF-8 (Notepad: Save As, Encoding UTF-8; PowerShell: "
    "Set-Content -Encoding utf8, or Out-File -Encoding ascii)";

bool StartsWith(const std::string& bytes, const char* mark, std::size_t size) {
  return bytes.size() >= size && bytes.compare(0, size, mark, size) == 0;
}

void AppendUtf8(std::string* text, std::uint32_t code) {
  if (code < 0x80) {
    *text += static_cast<char>(code);
  } else if (code < 0x800) {
    *text += static_cast<char>(0xC0 | (code >> 6));
    *text += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *text += static_cast<char>(0xE0 | (code >> 12));
    *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *text += static_cast<char>(0xF0 | (code >> 18));
    *text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The code unit at byte `at`, in the order `bigEndian` says.
std::uint32_t UnitAt(const std::string& bytes, std::size_t at, bool bigEndian) {
  auto byte = [&bytes](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  return bigEndian ? byte(at) << 8 | byte(at + 1) : byte(at + 1) << 8 | byte(at);
}

// UTF-16 after its two-byte mark as UTF-8; false at the byte offset
// `*broken` of a lone half of a surrogate pair or an odd last byte.
bool Utf16ToUtf8(const std::string& bytes, bool bigEndian, std::string* text,
                 std::size_t* broken) {
  text->reserve(bytes.size());
  std::size_t at = 2;
  while (at < bytes.size()) {
    *broken = at;
    if (at + 1 == bytes.size()) return false;
    std::uint32_t unit = UnitAt(bytes, at, bigEndian);
    at += 2;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (at + 1 >= bytes.size()) return false;
      std::uint32_t low = UnitAt(bytes, at, bigEndian);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      at += 2;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(text, unit);
  }
  return true;
}

}  // namespace

ListEncoding DetectListEncoding(const std::string& bytes) {
  if (StartsWith(bytes, "\xFF\xFE\0\0", 4) || StartsWith(bytes, "\0\0\xFE\xFF", 4))
    return ListEncoding::kUtf32;
  if (StartsWith(bytes, "\xFF\xFE", 2)) return ListEncoding::kUtf16Le;
  if (StartsWith(bytes, "\xFE\xFF", 2)) return ListEncoding::kUtf16Be;
  return ListEncoding::kUtf8;
}

std::string DecodeListText(std::string* bytes) {
  ListEncoding encoding = DetectListEncoding(*bytes);
  switch (encoding) {
    case ListEncoding::kUtf8:
      if (StartsWith(*bytes, "\xEF\xBB\xBF", 3)) bytes->erase(0, 3);
      return {};
    case ListEncoding::kUtf32:
      return std::string("UTF-32 text, which a device list may not be") + kSaveAs;
    case ListEncoding::kUtf16Le:
    case ListEncoding::kUtf16Be:
      break;
  }
  bool bigEndian = encoding == ListEncoding::kUtf16Be;
  std::string text;
  std::size_t broken = 0;
  if (!Utf16ToUtf8(*bytes, bigEndian, &text, &broken))
    return std::string("UTF-16 ") + (bigEndian ? "BE" : "LE") +
           " text broken at byte " + std::to_string(broken) + kSaveAs;
  bytes->swap(text);
  return {};
}
