#include "terminal_text.h"

#include <cstdint>

bool EscapeDeviceText = false;

namespace {

constexpr char kHex[] = "0123456789abcdef", kUpperHex[] = "0123456789ABCDEF";

void AppendByteEscape(std::string* out, unsigned char byte, VisibleForm form) {
  bool ascii = form == VisibleForm::kAscii;
  switch (byte) {
    case '\r':
      *out += "\\r";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\t':
      if (!ascii) {
        *out += "\\t";
        return;
      }
      break;
    case '\0':
      if (ascii) {
        *out += "\\0";
        return;
      }
      break;
    case '\\':  // escaped in the ASCII form only
      *out += "\\\\";
      return;
  }
  const char* hex = ascii ? kUpperHex : kHex;
  *out += "\\x";
  *out += hex[byte >> 4];
  *out += hex[byte & 0xF];
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at the start of `bytes` (2 to 4) and
// its code point, or 0 when it is not one: overlong forms, surrogates and
// values beyond U+10FFFF are not valid.
std::size_t Utf8Sequence(std::string_view bytes, std::uint32_t* codePoint) {
  unsigned char lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length;
  std::uint32_t value, minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(bytes[i]);
    if (!IsContinuation(next)) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

// Appends the visible form of the character at the start of `bytes`;
// returns how many bytes it took.
std::size_t AppendVisible(std::string_view bytes, VisibleForm form, std::string* out) {
  unsigned char byte = static_cast<unsigned char>(bytes[0]);
  bool ascii = form == VisibleForm::kAscii;
  if (byte >= 0x20 && byte < 0x7F && !(ascii && byte == '\\')) {
    *out += static_cast<char>(byte);
    return 1;
  }
  std::uint32_t codePoint = 0;
  std::size_t length = byte >= 0x80 && !ascii ? Utf8Sequence(bytes, &codePoint) : 0;
  if (length == 0) {
    AppendByteEscape(out, byte, form);
    return 1;
  }
  if (codePoint <= 0x9F) {
    // A C1 control spelled in UTF-8: terminals that decode UTF-8 obey it too.
    *out += "\\u00";
    *out += kHex[codePoint >> 4];
    *out += kHex[codePoint & 0xF];
  } else {
    out->append(bytes.substr(0, length));
  }
  return length;
}

}  // namespace

std::string VisibleText(std::string_view bytes, VisibleForm form, std::size_t limit) {
  std::string out;
  out.reserve(bytes.size() < limit ? bytes.size() : limit);
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (out.size() >= limit) {
      out += "... (" + std::to_string(bytes.size()) + " bytes)";
      break;
    }
    i += AppendVisible(bytes.substr(i), form, &out);
  }
  return out;
}

std::size_t CharactersLength(std::string_view bytes, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < count && i < bytes.size(); ++taken) {
    std::uint32_t codePoint = 0;
    std::size_t length = static_cast<unsigned char>(bytes[i]) >= 0x80
                             ? Utf8Sequence(bytes.substr(i), &codePoint)
                             : 0;
    i += length > 0 ? length : 1;
  }
  return i;
}

std::string EscapeInvalidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char byte = static_cast<unsigned char>(bytes[i]);
    std::uint32_t codePoint = 0;
    std::size_t length = byte < 0x80 ? 1 : Utf8Sequence(bytes.substr(i), &codePoint);
    if (length == 0) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

void WriteDeviceText(std::FILE* out, std::string_view bytes) {
  if (!EscapeDeviceText) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    return;
  }
  std::string visible = VisibleText(bytes);
  std::fwrite(visible.data(), 1, visible.size(), out);
}

std::string FitToColumns(std::string_view text, int columns) {
  int used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end + 1;
    while (next < text.size() && IsContinuation(static_cast<unsigned char>(text[next]))) ++next;
    int width = static_cast<unsigned char>(text[end]) < 0x80 ? 1 : 2;
    if (used + width > columns) break;
    used += width;
    end = next;
  }
  return std::string(text.substr(0, end));
}
