// ombrel-exporter: a Prometheus prober exporter for Ombrel devices. Each
// GET /probe?target=NAME is one exchange with the device NAME of the device
// list, answered as metrics; /metrics holds the exporter's own.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "basic_auth.h"
#include "command_line.h"
#include "duration_text.h"
#include "frame_protocol.h"
#include "http_server.h"
#include "device_directory.h"
#include "probe_handler.h"
#include "probe_request.h"
#include "stop_signal.h"
#include "target_ports.h"
#include "terminal_text.h"
#include "udp_channel.h"
#include "udp_transport.h"
#include "web_config.h"

namespace {

// Outside 9100-9999, which the list of Prometheus exporters' ports has
// allocated in full, and not a port of a well-known service.
constexpr char kDefaultListenAddress[] = ":18470";
// Descriptors kept for reply ports and the process's own files.
constexpr int kDescriptorReserve = 256;

// The defaults and ranges are written out by hand here: they live in ExporterOptions and kNumbers,
// so a change to either needs the same change in this text.
constexpr char kUsage[] =
    "usage: ombrel-exporter [OPTIONS]\n"
    "A Prometheus exporter for Ombrel devices: GET /probe?target=NAME&command=CMD\n"
    "sends CMD (default RXR) to the device NAME of the device list and answers\n"
    "the outcome as metrics; &count=N (1-100) makes it N exchanges, with their\n"
    "loss and round trips; &debug=true gives the probe's log in text instead.\n"
    "GET /metrics gives the exporter's own metrics; /-/healthy and /-/ready answer.\n"
    "\n"
    "  --devlist FILE                 the device list, read again when it changes\n"
    "                                 (default devlist.txt)\n"
    "  --web.listen-address HOST:PORT where to serve (default :18470, every address;\n"
    "                                 localhost: loopback)\n"
    "  --allow COMMAND                a command probes may send; repeatable\n"
    "                                 (default RXR alone)\n"
    "  --web.request-timeout SECONDS  time a client has for each request's line\n"
    "                                 and headers, and between requests (default 10)\n"
    "  --web.config.file FILE         TLS and basic auth, in the Prometheus exporter\n"
    "                                 toolkit's format (default: neither)\n"
    "  --web.max-bcrypt-cost N        the costliest bcrypt hash the file may hold\n"
    "                                 (4-31, default 14: about a second a check)\n"
    "  --web.first-request-timeout SECONDS\n"
    "                                 time a new connection has to send its first\n"
    "                                 request line (default 3)\n"
    "  --web.max-connections N        connections open at once (default 4096); when\n"
    "                                 all are taken, an idle one makes room\n"
    "  --web.max-connections-per-address N\n"
    "                                 connections open at once from one client\n"
    "                                 address (default 1536)\n"
    "  --probe.max-timeout SECONDS    the longest scrape timeout a probe is given,\n"
    "                                 whatever its header asks (default 30)\n"
    "  --probe.client-queue N         probes of one device that one client address\n"
    "                                 may have open at once (default 32); more get 429\n"
    "  --probe.port-idle SECONDS      a reply port no probe used for this long is\n"
    "                                 let go for the host's other programs (default 2;\n"
    "                                 0: kept)\n"
    "  --help                         show this help\n"
    "  --version                      show the version\n"
    "\n"
    "A probe with a command not allowed gets 403 and nothing is sent. Probes of\n"
    "one device go one exchange at a time, the client addresses that ask taking\n"
    "turns, a series yielding the device between its exchanges.\n"
    "SIGTERM or SIGINT stop it.\n";

// Starts out with the defaults, so an option not given leaves its member as it is. The number
// options are written through the member pointers in kNumbers, which is why they are all plain
// unsigned.
struct ExporterOptions {
  std::string devlist = "devlist.txt";
  std::string listenAddress = kDefaultListenAddress;
  // Empty until an --allow comes; ParseOptions then tells "none given" by that. As a set, it keeps
  // a repeated command once.
  std::set<std::string> allowed;
  unsigned requestSeconds = 10;
  std::string webConfig;  // empty: plain HTTP, no auth
  unsigned maxBcryptCost = kDefaultMaxBcryptCost;
  unsigned firstRequestSeconds = 3;
  unsigned maxConnections = 4096;
  unsigned maxPerAddress = 1536;
  unsigned maxTimeoutSeconds = static_cast<unsigned>(kDefaultMaxScrapeTimeoutSeconds);
  unsigned clientQueue = 32;
  // The constant is in milliseconds and only its whole seconds are kept; HandlerSettings turns
  // them back into milliseconds.
  unsigned portIdleSeconds = static_cast<unsigned>(kSharedPortIdleMs / 1000);
};

constexpr Program kExporter{"ombrel-exporter", kUsage};

// Refuses a bad command while the options are read, before any port or thread is opened.
void AllowCommand(ExporterOptions* options, const std::string& command) {
  if (command.empty()) UsageFail(kExporter, "--allow: the command is empty");
  // A command of exactly kMaxCommandLength characters still passes.
  if (command.size() > kMaxCommandLength)
    UsageFail(kExporter, "--allow: '" + VisibleText(command) + "' is longer than " +
               std::to_string(kMaxCommandLength) + " characters");
  options->allowed.insert(command);
}

// The values tie the rows of kOptions to kNumbers and to the switch in ApplyExporterOption. They
// must differ from kHelpOption and kVersionOption, which stand in the same option table.
enum {
  kDevlist = 1,
  kListen,
  kAllow,
  kRequestTimeout,
  kFirstRequestTimeout,
  kMaxConnections,
  kMaxPerAddress,
  kMaxTimeout,
  kClientQueue,
  kPortIdle,
  kWebConfig,
  kMaxBcryptCost
};

// The options that take a number: where it goes, and its range.
struct NumberSetting {
  int choice;
  // With its dashes, unlike the name in kOptions, as the option readers are handed it the way a
  // user types it.
  const char* name;
  // A pointer to member, so that one assignment in ApplyExporterOption serves every number option.
  unsigned ExporterOptions::*into;
  // In the option's own unit, seconds for a time. Each limit must fit an unsigned, as the value is
  // cast to one when it is stored.
  long long min, max;
  bool seconds;  ///< a time: whole seconds, bare or with a unit ("2s", "1m")
};
// A new number option needs a row here, a value in the enum, a row in kOptions and its lines in
// kUsage. Without the row here, ApplyExporterOption finds neither row nor case and returns false.
const NumberSetting kNumbers[] = {
    {kRequestTimeout, "--web.request-timeout", &ExporterOptions::requestSeconds, 1, 3600, true},
    {kFirstRequestTimeout, "--web.first-request-timeout", &ExporterOptions::firstRequestSeconds, 1,
     3600, true},
    {kMaxConnections, "--web.max-connections", &ExporterOptions::maxConnections, 16, 1000000,
     false},
    {kMaxPerAddress, "--web.max-connections-per-address", &ExporterOptions::maxPerAddress, 1,
     1000000, false},
    {kMaxTimeout, "--probe.max-timeout", &ExporterOptions::maxTimeoutSeconds, 1, 86400, true},
    {kClientQueue, "--probe.client-queue", &ExporterOptions::clientQueue, 1, 100000, false},
    {kPortIdle, "--probe.port-idle", &ExporterOptions::portIdleSeconds, 0, 3600, true},
    {kMaxBcryptCost, "--web.max-bcrypt-cost", &ExporterOptions::maxBcryptCost, 4, 31, false},
};

// The value of a number option, or of a time one in whole seconds.
long long SettingValue(const NumberSetting& number, const char* value) {
  // A bare count needs no conversion: its limits go to the reader as they stand in the table.
  if (!number.seconds) return NumberOption(kExporter, number.name, value, number.min, number.max);
  constexpr long long kSecondUs = 1000000;
  // The limits are scaled to microseconds: 0 to 3600 seconds for --probe.port-idle become 0 to
  // 3,600,000,000, more than a 32-bit int holds, hence the long long throughout.
  DurationRules rules{kSecondUs, kSecondUs, number.min * kSecondUs, number.max * kSecondUs};
  // Back to whole seconds: "1m" is 60,000,000 microseconds and gives 60.
  return DurationOption(kExporter, number.name, value, rules) / kSecondUs;
}

// Applies one option; false when there is no such option.
bool ApplyExporterOption(ExporterOptions* options, int choice, const char* value) {
  // The number options are settled from the table first, so the switch below needs cases only for
  // those that take text.
  for (const NumberSetting& number : kNumbers)
    if (number.choice == choice) {
      options->*number.into = static_cast<unsigned>(SettingValue(number, value));
      return true;
    }
  switch (choice) {
    case kDevlist:
      options->devlist = value;
      return true;
    case kListen:
      options->listenAddress = value;
      return true;
    case kAllow:
      AllowCommand(options, value);
      return true;
    case kWebConfig:
      options->webConfig = value;
      return true;
    default:
      return false;
  }
}

// RunOptions hands each option to the lambda, which fills `options`; what depends on the whole
// command line, such as leftover arguments and the default command, is settled after it returns.
ExporterOptions ParseOptions(int argc, char** argv) {
  // With a null flag in each row, getopt_long reports the row's last value, which is the `choice`
  // passed on. The row of nulls ends the table and must stay last.
  static const option kOptions[] = {
      {"devlist", required_argument, nullptr, kDevlist},
      {"web.listen-address", required_argument, nullptr, kListen},
      {"allow", required_argument, nullptr, kAllow},
      {"web.request-timeout", required_argument, nullptr, kRequestTimeout},
      {"web.config.file", required_argument, nullptr, kWebConfig},
      {"web.max-bcrypt-cost", required_argument, nullptr, kMaxBcryptCost},
      {"web.first-request-timeout", required_argument, nullptr, kFirstRequestTimeout},
      {"web.max-connections", required_argument, nullptr, kMaxConnections},
      {"web.max-connections-per-address", required_argument, nullptr, kMaxPerAddress},
      {"probe.max-timeout", required_argument, nullptr, kMaxTimeout},
      {"probe.client-queue", required_argument, nullptr, kClientQueue},
      {"probe.port-idle", required_argument, nullptr, kPortIdle},
      {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersionOption},
      {nullptr, 0, nullptr, 0},
  };
  ExporterOptions options;
  optind = RunOptions(kExporter, argc, argv, "", kOptions, [&options](int choice, const char* value) {
    return ApplyExporterOption(&options, choice, value);
  });
  // The exporter takes options alone: in "ombrel-exporter foo", "foo" is left over and refused
  // here.
  if (optind < argc) UsageFail(kExporter, std::string("unexpected argument '") + argv[optind] + "'");
  // The default goes in only when no --allow was given. So "--allow X" permits X alone, and
  // keeping the default command beside it takes an --allow of its own.
  if (options.allowed.empty()) options.allowed.insert(kDefaultProbeCommand);
  return options;
}

// The stop signals are held before any thread starts, so that none takes them.
void HoldStopSignalsOrFail() {
  int status = HoldStopSignals();
  // The status is a negated errno, so it is negated again for strerror.
  if (status < 0) Fail(kExporter, std::string("cannot hold the stop signals: ") + std::strerror(-status));
}

// The TLS and basic auth of --web.config.file; a bad file ends the program.
// Before the probes start, so that a bad file leaves nothing behind; after
// the signals are held, as the gate's thread must not take them.
HttpSecurity WebSecurity(const ExporterOptions& options) {
  HttpSecurity security;
  if (options.webConfig.empty()) return security;
  WebConfig config;
  std::string error;
  // The bcrypt limit goes along with the reading, so a hash above it is refused at the start, not
  // at a client's first login.
  if (ReadWebConfig(options.webConfig, &config, &error, static_cast<int>(options.maxBcryptCost)) < 0)
    Fail(kExporter, "--web.config.file: " + error);
  // Warnings do not stop the start; only the failures around them do.
  for (const std::string& warning : config.warnings) Report(kExporter, "--web.config.file: " + warning);
  security.certificatePem = std::move(config.certificatePem);
  security.keyPem = std::move(config.keyPem);
  security.tlsPriorities = std::move(config.tlsPriorities);
  // An empty text means the TLS settings can be used.
  error = HttpSecurityUnsupported(security);
  if (!error.empty()) Fail(kExporter, "--web.config.file: " + error);
  // A file with TLS alone is valid: the gate stays null and no password is asked.
  if (config.users.empty()) return security;
  security.gate = MakeBasicAuthGate(std::move(config.users), &error);
  // Going on with a null gate would look just like a file without users, and the server would
  // start with no password asked.
  if (!security.gate) Fail(kExporter, "--web.config.file: " + error);
  return security;
}

// A line on standard error.
void ReportLine(const std::string& line) { Report(kExporter, line); }

// The probes' network, ready to wait for replies; a failure ends the program.
std::unique_ptr<UdpTransport> OpenTransportOrFail() {
  auto transport = std::make_unique<UdpTransport>(ReportLine);
  std::string why;
  if (OpenReplyWait(transport.get(), &why) < 0) {
    // Destroyed by hand before Fail, which ends the program, so that the transport's destructor
    // has run by then.
    transport.reset();
    Fail(kExporter, why);
  }
  return transport;
}

ProbeHandlerSettings HandlerSettings(const ExporterOptions& options) {
  ProbeHandlerSettings settings;
  settings.allowed = options.allowed;
  settings.maxTimeoutSeconds = options.maxTimeoutSeconds;
  settings.clientQueue = options.clientQueue;
  // At most 3600 seconds, so 3,600,000 fits an int. 0 stays 0, which keeps the ports.
  settings.portIdleMs = static_cast<int>(options.portIdleSeconds) * 1000;
  return settings;
}

// Takes `security` by value and moves it on, so the certificate, key and gate have one owner at a
// time.
HttpServerSettings ServerSettings(const ExporterOptions& options, HttpSecurity security) {
  HttpServerSettings server;
  server.listenAddress = options.listenAddress;
  server.requestSeconds = options.requestSeconds;
  // One option sets both times: the wait for a request's head and the idle time between requests.
  server.idleTimeoutSeconds = options.requestSeconds;
  server.firstRequestSeconds = options.firstRequestSeconds;
  server.maxConnections = options.maxConnections;
  server.maxPerAddress = options.maxPerAddress;
  server.security = std::move(security);
  // Each connection and each reply port holds a descriptor: connections
  // stop where the limit would refuse the next port.
  int limit = UDPRaiseChannelLimit();
  // With a limit of 1024, 1024 - 256 leaves 768 connections of the default 4096. With 200 the
  // difference is -56; the floor of 16 is taken before the cast, which would otherwise turn it
  // into a huge unsigned. A limit of 0 or a negative status leaves the option's value alone.
  if (limit > 0)
    server.maxConnections = std::min(
        server.maxConnections, static_cast<unsigned>(std::max(limit - kDescriptorReserve, 16)));
  return server;
}

// Serves HTTP through `handler` and says where; a failure ends the program.
void ServeOrFail(const ExporterOptions& options, HttpSecurity security, ProbeHandler* handler) {
  // The handler is captured as a bare pointer, so it must outlive the server; main owns it and
  // stops the server before it goes.
  std::string error;
  auto handle = [handler](const HttpRequest& request, const std::shared_ptr<HttpReply>& reply) {
    handler->Handle(request, reply);
  };
  if (StartHttpServer(ServerSettings(options, std::move(security)), handle, &error) < 0) {
    // The handler was started before the server, so it has to be stopped here too before the
    // program ends.
    handler->Stop();
    Fail(kExporter, error);
  }
  std::printf("listening on %s\n", HttpServerAddress().c_str());
  // Standard output into a pipe is buffered in full: without the flush, a program waiting for this
  // line would not see it while the exporter runs.
  std::fflush(stdout);
}

// A failed wait is reported and then returns like a signal, so main shuts down in the same order
// and still exits with 0.
void WaitForStop() {
  int signal = WaitForStopSignal();
  if (signal < 0)
    Report(kExporter, std::string("cannot wait for a stop signal: ") + std::strerror(-signal));
}

// Probes still waiting are answered first, so that no connection is left
// suspended when the server stops.
void Stop(ProbeHandler* handler) {
  handler->Stop();
  StopHttpServer();
}

}  // namespace

// The order matters both ways. The signals are held before the directory starts its reader thread,
// as a thread inherits the signal mask of the one that creates it. On return the locals are
// destroyed in reverse, so the handler goes before the directory and the transport it holds
// pointers to.
int main(int argc, char** argv) {
  ExporterOptions options = ParseOptions(argc, argv);
  HoldStopSignalsOrFail();
  HttpSecurity security = WebSecurity(options);
  std::unique_ptr<UdpTransport> transport = OpenTransportOrFail();
  DeviceDirectory directory(options.devlist);
  ProbeHandler handler(transport.get(), &SystemClock(), &directory, HandlerSettings(options),
                       ReportLine);
  // Started before the server, so that the first request already finds it running.
  handler.Start();
  ServeOrFail(options, std::move(security), &handler);
  WaitForStop();
  Stop(&handler);
  return 0;
}
