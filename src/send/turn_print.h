// One exchange's texts, one a device, written in device order: each as
// soon as every earlier device's is out. A text done before its turn
// waits in one buffer behind its length, its device's place there in
// eight bytes: a few bytes a device beside the texts themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "send_output.h"

class TurnPrint {
 public:
  /// The texts of `devices` devices, none written yet.
  explicit TurnPrint(std::size_t devices) : devices_(devices) {}
  /// True when `device`'s text is the next to be written.
  bool InTurn(std::size_t device) const { return device == next_; }
  /// Writes `text`, the device in turn's ("" for nothing), to `out`, and passes the turn on.
  void WriteNow(const std::string& text, SendStreams* out);
  /// Keeps `text` of `device`, done before its turn ("" for nothing), until its turn.
  void Keep(std::size_t device, std::string_view text);
  /// Writes to `out` the kept texts now in turn; true once every device's is out.
  bool WriteKept(SendStreams* out);

 private:
  std::size_t devices_;
  std::size_t next_ = 0;               // the device whose text is written next
  std::size_t waiting_ = 0;            // texts kept and not yet written
  std::string kept_;                   // each kept text behind its length, four bytes
  std::vector<std::uint64_t> places_;  // by device: 1 + where its text is in kept_, 0 for none
};
