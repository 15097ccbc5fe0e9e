// What ombrel-send prints: each exchange's payload line or JSON object,
// its warnings, the summaries of -c, and the exit status the exchanges
// come to. It writes through SendStreams, so that what it prints is
// checked byte for byte in process.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "exchange_engine.h"
#include "exchange_series.h"
#include "send_options.h"
#include "send_report.h"

/// Where ombrel-send's lines go.
class SendStreams {
 public:
  virtual ~SendStreams() = default;
  /// Writes `text` to standard output, byte for byte.
  virtual void Out(const std::string& text) = 0;
  /// Writes `text` to standard error, byte for byte.
  virtual void Err(const std::string& text) = 0;
  /// Flushes standard output; a failure ends the program with status 1.
  virtual void Flush() = 0;
};

/// The process's standard output and standard error.
SendStreams& StandardStreams();

/// The printing of one run, and what its exchanges came to.
struct SendOutput {
  const SendOptions* options;
  const std::vector<TargetDevice>* devices;
  SendStreams* streams;
  bool escapeOut;  ///< standard output is a terminal: bytes shown in a visible form
  bool escapeErr;  ///< the same for standard error
  std::vector<SeriesTally> tallies;  ///< with -c, one a device
  RunReport report = {};             ///< the whole run, for its end
};

/// "WHO: TEXT" on standard error, WHO the device `device` or, when -1, the
/// program; with -q a device's notices are not printed.
void PrintNotice(const SendOutput& out, int device, const std::string& text);

/// Makes ready to count the run: a tally a device when its end needs them.
void StartReport(SendOutput* out);

/// At the end of the run: -a's and -u's names on standard output, -s's
/// counts on standard error, and the firewall hint when no reply came at
/// all (standard error a terminal, plain output only).
void PrintRunEnd(SendOutput* out, long long elapsedUs);

/// --print-frame: the datagram of the command, letter a, written as printf
/// and socat take it ("$aRXR#A2\r\0"). Returns the exit status.
int PrintFrame(const SendOptions& options, SendStreams* streams);

/// Counts `outcome` of `command` at `device` for the exit status and the
/// run's end, and gives what it prints on standard output ("" for nothing).
std::string OutcomeText(SendOutput* out, std::size_t device, const std::string& command,
                        const ExchangeOutcome& outcome);

/// Prints the outcomes of `command` at every device, in device order, and flushes them out.
void PrintCommand(SendOutput* out, const std::string& command,
                  const std::vector<ExchangeOutcome>& outcomes);

/// -c: each device's summary, in fping's -c layout on standard error, or
/// as one JSON object each on standard output.
void PrintSummaries(const SendOutput& out);

/// 0 every exchange answered and checked, 1 some got no reply or were not
/// sent, 2 there were exchanges and none went out, 3 all answered and some
/// failed a check.
int ExitStatus(const SendOutput& out);
