// ombrel-send: sends commands to one device or a fleet of them from a
// script, and prints each reply's payload on a line of its own.

#include <memory>
#include <string>
#include <vector>

#include "heap_release.h"
#include "send_batch.h"
#include "send_devices.h"
#include "send_options.h"
#include "send_output.h"
#include "steady_clock.h"
#include "terminal.h"

int main(int argc, char** argv) {
  SetBinaryStdio();
  SendOptions options = ParseOptions(argc, argv);
  if (options.list) return ListMatches(options);
  CheckArguments(options);
  if (options.printFrame) return PrintFrame(options, &StandardStreams());
  long long startUs = NowUs();
  // glibc's own starting threshold, kept: a fleet's vectors pass through
  // every size on their way up, and each would stay behind at a higher one.
  KeepLargeBlocksApart(128 << 10);
  std::size_t badRecords = 0;
  std::vector<TargetDevice> devices = ChooseDevices(options, &badRecords);
  GiveBackFreedMemory();  // what the pick read: the run's memory comes in its place
  SendOutput out{&options, &devices, &StandardStreams(), IsTerminal(StdStream::kOutput),
                 IsTerminal(StdStream::kError), {}};
  std::unique_ptr<UdpTransport> transport = OpenTransportOrFail(
      devices, [&out](const std::string& text) { PrintNotice(out, -1, text); });
  StartReport(&out);
  out.report.badRecords = badRecords;
  SendBatch(&out, transport.get(), &SystemClock(), stdin);
  PrintRunEnd(&out, NowUs() - startUs);
  return ExitStatus(out);
}
