#include "send_batch.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "exchange_series.h"
#include "input_line.h"
#include "send_options.h"
#include "turn_print.h"

namespace {

// The exchanges of one list of commands, printed exchange by exchange and
// device by device as they end, each exchange flushed once every device
// has done it: the commands in turn, -c times over, each device's next
// exchange handed to the engine when the one before is done.
struct Batch {
  SendOutput* out;
  ExchangeEngine* engine;
  const std::vector<std::string>* commands;
  std::size_t perDevice;         // exchanges with each device
  long long firstMs;             // when the first exchange began
  std::deque<TurnPrint> prints;  // by exchange, from `printed` on
  std::size_t printed = 0;       // the exchanges printed at every device
};

void Record(Batch* batch, std::size_t index, const ExchangeOutcome& outcome);

// Exchange `slot` with `device`: with -c, a new letter each time, no
// earlier than its time in the series and done by the next one's time.
ExchangeRequest SlotRequest(Batch* batch, std::size_t device, std::size_t slot) {
  const SendOptions& options = *batch->out->options;
  std::size_t devices = batch->out->devices->size();
  ExchangeRequest request;
  request.device = device;
  request.command = (*batch->commands)[slot % batch->commands->size()];
  if (options.count > 0) {
    // Each waits until the next one's time, the last (and all, back to back) its timeout.
    bool last = slot + 1 == batch->perDevice;
    SeriesSlot times = SeriesSlotAt(batch->firstMs, static_cast<int>(slot), options.periodMs,
                                    last || options.periodMs == 0 ? -1 : options.periodMs);
    request.notBeforeMs = times.notBeforeMs;
    request.deadlineMs = times.deadlineMs;
  }
  // Two words, which std::function holds without allocating.
  request.done = [batch, index = slot * devices + device](const ExchangeOutcome& outcome) {
    Record(batch, index, outcome);
  };
  return request;
}

// Prints what the exchanges from the first not yet printed have in turn:
// the texts of their devices in order up to the first not done, each
// exchange done at every device flushed out.
void PrintInTurn(Batch* batch) {
  while (!batch->prints.empty() && batch->prints.front().WriteKept(batch->out->streams)) {
    batch->out->streams->Flush();
    batch->prints.pop_front();
    ++batch->printed;
  }
}

// Counts the outcome of exchange `index` (exchange by exchange, device by
// device), prints whatever is now in turn, and hands over the device's next.
void Record(Batch* batch, std::size_t index, const ExchangeOutcome& outcome) {
  std::size_t devices = batch->out->devices->size();
  std::size_t slot = index / devices;
  std::size_t device = index % devices;
  if (!batch->out->tallies.empty()) batch->out->tallies[device].Add(outcome);
  std::size_t at = slot - batch->printed;
  while (batch->prints.size() <= at) batch->prints.emplace_back(devices);
  const std::string& command = (*batch->commands)[slot % batch->commands->size()];
  std::string text = OutcomeText(batch->out, device, command, outcome);
  TurnPrint& print = batch->prints[at];
  if (at == 0 && print.InTurn(device)) {
    print.WriteNow(text, batch->out->streams);  // in turn: never kept
    PrintInTurn(batch);
  } else {
    print.Keep(device, text);  // kept, even empty, as done
  }
  if (slot + 1 < batch->perDevice) batch->engine->Submit(SlotRequest(batch, device, slot + 1));
}

// Sends `commands` to every device, each device's in order and at its own
// pace, with -c each that many times over.
void SendAll(SendOutput* out, ExchangeEngine* engine, EngineClock* clock,
             const std::vector<std::string>& commands) {
  std::size_t rounds = out->options->count > 0 ? static_cast<std::size_t>(out->options->count) : 1;
  Batch batch{out, engine, &commands, commands.size() * rounds, clock->NowMs(), {}};
  // Each device's first exchange as the engine has room for it, not all
  // held at once; each next one as the one before is done.
  std::size_t next = 0;
  engine->Supply([&batch, &next, out](ExchangeRequest* request) {
    if (next == out->devices->size()) return false;
    *request = SlotRequest(&batch, next, 0);
    ++next;
    return true;
  });
  engine->Run();
}

// A line of standard input that cannot go out: said on standard error,
// and in JSON an unsent exchange at every device, so that a reader that
// waits for one object a device and line is not left waiting.
void RefuseLine(SendOutput* out, EngineClock* clock, std::size_t number, const std::string& line,
                const std::string& fault) {
  std::string text =
      "line " + std::to_string(number) + " of standard input " + fault + ", not sent";
  PrintNotice(*out, -1, "ERROR: " + text);
  ExchangeOutcome unsent;
  unsent.error = text;
  unsent.endedUnixMs = clock->UnixMs();
  PrintCommand(out, line, std::vector<ExchangeOutcome>(out->devices->size(), unsent));
}

// Commands from `input`, by the console's line rules, each sent to every
// device as soon as it is read and printed before the next is read.
void SendInputLines(SendOutput* out, ExchangeEngine* engine, EngineClock* clock,
                    std::FILE* input) {
  LineBuffer line;
  std::size_t length = 0;
  LineStatus status;
  for (std::size_t number = 1; (status = ReadInputLine(input, line, &length)) != LineStatus::kEnd;
       ++number) {
    std::vector<std::string> command{std::string(line, length)};
    std::string fault = status == LineStatus::kTooLong
                            ? "is longer than " + std::to_string(kMaxLineLength) + " characters"
                            : CommandFault(command[0]);
    if (fault.empty()) {
      SendAll(out, engine, clock, command);
    } else {
      RefuseLine(out, clock, number, command[0], fault);
    }
  }
  if (std::ferror(input)) Fail(kSend, std::string("standard input: ") + std::strerror(errno));
}

}  // namespace

int SendBatch(SendOutput* out, ExchangeTransport* transport, EngineClock* clock,
              std::FILE* input) {
  const SendOptions& options = *out->options;
  if (options.count > 0) out->tallies.resize(out->devices->size());
  ExchangeEngine engine(transport, clock, options.engine,
                        [out](int device, const std::string& text) { PrintNotice(*out, device, text); });
  // The engine reads the devices where they are: one copy of each for the run.
  engine.AddKeptDevices(out->devices->data(), out->devices->size());
  if (options.commandsFromInput) {
    SendInputLines(out, &engine, clock, input);
  } else {
    SendAll(out, &engine, clock, options.commands);
  }
  if (options.count > 0) PrintSummaries(*out);
  return ExitStatus(*out);
}
