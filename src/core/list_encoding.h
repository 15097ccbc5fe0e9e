// The encodings a device list is saved in: UTF-8 or ASCII as most tools
// write it, UTF-8 with a byte order mark as Notepad and many editors do,
// and UTF-16 with its mark as Windows PowerShell 5.1's '>' does. Every one
// is read as UTF-8 text; a file that claims an encoding it breaks is
// refused with one line that names the encoding and says how to save it.
#pragma once

#include <string>

/// Where the bytes of a file say how they are encoded.
enum class ListEncoding {
  kUtf8,     ///< no byte order mark, or UTF-8's
  kUtf16Le,  ///< FF FE
  kUtf16Be,  ///< FE FF
  kUtf32,    ///< FF FE 00 00 or 00 00 FE FF: refused
};

/// The encoding `bytes` begin by announcing.
ListEncoding DetectListEncoding(const std::string& bytes);

/// Turns `bytes` (a whole file) into UTF-8 text in place, its byte order
/// mark dropped. Returns empty, or the reason it cannot be read, one line
/// ending in how to save the file instead.
std::string DecodeListText(std::string* bytes);
