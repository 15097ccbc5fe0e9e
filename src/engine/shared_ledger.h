// The letters of the devices that reply to one local port, kept in a file
// that every process of this user on the host shares, so that a process
// (or a library handle) that takes the port over goes on from where the
// last one left: it never gives a new command a letter still owed to an
// earlier process's frame, and it drops that frame's reply as late.
//
// The file: a header (what it is, its layout version, the size of a
// ledger, the port, the boot its times are from, the process that holds
// it) and a table of slots keyed by device address, each with a checksum:
// a device's letters packed (the fields that are set and the letters that
// hold something), in one slot nearly always, in further slots when the
// packed form is longer. Whatever fails the checks is replaced, never
// trusted, and packed bytes are taken only when they are exactly what
// packing makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "letter_ledger.h"

/// The file of reply port `port` in `folder`, for this process's network namespace.
std::string LedgerPath(const std::string& folder, int port);

/// What is wrong with `size` bytes of a ledger file for `port`, read at
/// `nowMs` on the steady clock of the boot `bootId` names: empty when they
/// are a sound file, else the reason. "another boot" when they are sound
/// but from another boot of the host, whose times mean nothing now.
std::string LedgerFileFault(const unsigned char* bytes, std::size_t size, int port, long long nowMs,
                            const std::string& bootId);

/// "ombrel-exporter, pid 812" from the header of a ledger file for
/// `port`; empty when the bytes name no holder.
std::string HolderNamed(const unsigned char* bytes, std::size_t size, int port);

/// Who holds reply port `port` on this host, as its ledger file says
/// ("ombrel-exporter, pid 812"); empty when no live process is known to.
std::string ReplyPortHolder(int port);

class SharedFile;
struct LedgerSlot;

/// One reply port's ledger file, held (locked and mapped) while open.
class SharedLedger {
 public:
  SharedLedger();
  ~SharedLedger();
  SharedLedger(const SharedLedger&) = delete;
  SharedLedger& operator=(const SharedLedger&) = delete;

  /// Takes the ledger of reply port `port` in `folder` at `nowMs`, with
  /// room for `devices` devices; the file is made anew when missing or
  /// unsound (`warning` then tells why, else it is left empty). False,
  /// with the reason in `warning`, when no ledger can be had.
  bool Open(const std::string& folder, int port, std::size_t devices, long long nowMs,
            std::string* warning);
  /// Copies the stored letters of the device at `ip` into `ledger`; leaves
  /// it as it is when none are stored.
  void Load(std::uint32_t ip, LetterLedger* ledger) const;
  /// Stores `ledger` as the letters of the device at `ip`, the table
  /// rebuilt larger when full. False, with the reason in `warning`, when
  /// no room can be had.
  bool Save(std::uint32_t ip, const LetterLedger& ledger, long long nowMs, std::string* warning);
  /// Lets the file go, naming no holder any more.
  void Close();
  /// True while the file is held.
  bool IsOpen() const;

 private:
  std::string SoundTable(long long nowMs);
  void Put(const LedgerSlot& slot, std::size_t at);
  bool Rebuild(std::size_t devices, long long nowMs, std::string* warning);
  void WriteHeader();
  void Drop();
  std::unique_ptr<SharedFile> file_;
  int port_ = 0;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};
