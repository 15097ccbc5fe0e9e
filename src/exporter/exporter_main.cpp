// ombrel-exporter: a Prometheus prober exporter for Ombrel devices. Each
// GET /probe?target=NAME is one exchange with the device NAME of the device
// list, answered as metrics; /metrics holds the exporter's own.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "basic_auth.h"
#include "command_line.h"
#include "connection_guard.h"
#include "frame_protocol.h"
#include "http_server.h"
#include "probe_exchange.h"
#include "probe_exposition.h"
#include "probe_handover.h"
#include "probe_request.h"
#include "steady_clock.h"
#include "stop_signal.h"
#include "terminal_text.h"
#include "udp_channel.h"
#include "web_config.h"

namespace {

// Outside 9100-9999, which the list of Prometheus exporters' ports has
// allocated in full, and not a port of a well-known service.
constexpr char kDefaultListenAddress[] = ":18470";
// Descriptors kept for reply ports and the process's own files.
constexpr int kDescriptorReserve = 256;

constexpr char kUsage[] =
    "usage: ombrel-exporter [OPTIONS]\n"
    "A Prometheus exporter for Ombrel devices: GET /probe?target=NAME&command=CMD\n"
    "sends CMD (default RXR) to the device NAME of the device list and answers\n"
    "the outcome as metrics; &count=N (1-100) makes it N exchanges, with their\n"
    "loss and round trips. GET /metrics gives the exporter's own metrics.\n"
    "\n"
    "  --devlist FILE                 the device list, read again when it changes\n"
    "                                 (default devlist.txt)\n"
    "  --web.listen-address HOST:PORT where to serve (default :18470, every address)\n"
    "  --allow COMMAND                a command probes may send; repeatable\n"
    "                                 (default RXR alone)\n"
    "  --web.request-timeout SECONDS  time a client has for each request's line\n"
    "                                 and headers, and between requests (default 10)\n"
    "  --web.config.file FILE         TLS and basic auth, in the Prometheus exporter\n"
    "                                 toolkit's format (default: neither)\n"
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
    "  --help                         show this help\n"
    "  --version                      show the version\n"
    "\n"
    "A probe with a command not allowed gets 403 and nothing is sent. Probes of\n"
    "one device go one at a time, the client addresses that ask taking turns.\n"
    "SIGTERM or SIGINT stop it.\n";

struct ExporterOptions {
  std::string devlist = "devlist.txt";
  std::string listenAddress = kDefaultListenAddress;
  std::set<std::string> allowed;
  unsigned requestSeconds = 10;
  std::string webConfig;  // empty: plain HTTP, no auth
  unsigned firstRequestSeconds = 3;
  unsigned maxConnections = 4096;
  unsigned maxPerAddress = 1536;
  unsigned maxTimeoutSeconds = static_cast<unsigned>(kDefaultMaxScrapeTimeoutSeconds);
  unsigned clientQueue = 32;
};

ExporterOptions Options;

// Probes by outcome, for /metrics.
std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(ProbeCount::kCount)> Counts{};

void Count(ProbeCount outcome) { ++Counts[static_cast<std::size_t>(outcome)]; }

// Probes held to a bound, for /metrics.
std::atomic<std::uint64_t> RefusedClientQueue{0};
std::atomic<std::uint64_t> DroppedClientGone{0};
std::atomic<std::uint64_t> TimeoutsCapped{0};

constexpr Program kExporter{"ombrel-exporter", kUsage};

void AllowCommand(const std::string& command) {
  if (command.empty()) UsageFail(kExporter, "--allow: the command is empty");
  if (command.size() > kMaxCommandLength)
    UsageFail(kExporter, "--allow: '" + VisibleText(command) + "' is longer than " +
               std::to_string(kMaxCommandLength) + " characters");
  Options.allowed.insert(command);
}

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
  kWebConfig
};

// The options that take a number: where it goes, and its range.
struct NumberSetting {
  int choice;
  const char* name;
  unsigned* into;
  long long min, max;
};
const NumberSetting kNumbers[] = {
    {kRequestTimeout, "--web.request-timeout", &Options.requestSeconds, 1, 3600},
    {kFirstRequestTimeout, "--web.first-request-timeout", &Options.firstRequestSeconds, 1, 3600},
    {kMaxConnections, "--web.max-connections", &Options.maxConnections, 16, 1000000},
    {kMaxPerAddress, "--web.max-connections-per-address", &Options.maxPerAddress, 1, 1000000},
    {kMaxTimeout, "--probe.max-timeout", &Options.maxTimeoutSeconds, 1, 86400},
    {kClientQueue, "--probe.client-queue", &Options.clientQueue, 1, 100000},
};

// Applies one option; false when there is no such option.
bool ApplyOption(int choice, const char* value) {
  for (const NumberSetting& number : kNumbers)
    if (number.choice == choice) {
      *number.into = static_cast<unsigned>(
          NumberOption(kExporter, number.name, value, number.min, number.max));
      return true;
    }
  switch (choice) {
    case kDevlist:
      Options.devlist = value;
      return true;
    case kListen:
      Options.listenAddress = value;
      return true;
    case kAllow:
      AllowCommand(value);
      return true;
    case kWebConfig:
      Options.webConfig = value;
      return true;
    default:
      return false;
  }
}

void ParseOptions(int argc, char** argv) {
  static const option kOptions[] = {
      {"devlist", required_argument, nullptr, kDevlist},
      {"web.listen-address", required_argument, nullptr, kListen},
      {"allow", required_argument, nullptr, kAllow},
      {"web.request-timeout", required_argument, nullptr, kRequestTimeout},
      {"web.config.file", required_argument, nullptr, kWebConfig},
      {"web.first-request-timeout", required_argument, nullptr, kFirstRequestTimeout},
      {"web.max-connections", required_argument, nullptr, kMaxConnections},
      {"web.max-connections-per-address", required_argument, nullptr, kMaxPerAddress},
      {"probe.max-timeout", required_argument, nullptr, kMaxTimeout},
      {"probe.client-queue", required_argument, nullptr, kClientQueue},
      {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersionOption},
      {nullptr, 0, nullptr, 0},
  };
  optind = RunOptions(kExporter, argc, argv, "", kOptions, ApplyOption);
  if (optind < argc) UsageFail(kExporter, std::string("unexpected argument '") + argv[optind] + "'");
  if (Options.allowed.empty()) Options.allowed.insert(kDefaultProbeCommand);
}

HttpResponse TextResponse(int status, const std::string& body) {
  HttpResponse response;
  response.status = status;
  response.body = body + "\n";
  return response;
}

// The format a request's Accept header asks for.
ExpositionFormat AskedFormat(const HttpRequest& request) {
  return FormatFor(FindHeader(request, "Accept"));
}

HttpResponse Exposition(const ProbeResult& result, ExpositionFormat format) {
  HttpResponse response;
  response.contentType = ContentTypeOf(format);
  response.body = ProbeExposition(result.outcome, result.seconds,
                                  result.isSeries ? &result.series : nullptr, format);
  return response;
}

// The answer to a probe once it is done.
HttpResponse ProbeResponse(const std::string& target, const ProbeResult& result,
                           ExpositionFormat format) {
  Count(CountOf(result));
  int status = ProbeHttpStatus(result.status);
  if (result.status == ProbeStatus::kNotSent) {
    // Not the device's doing: the device list or the scrape timeout needs a look.
    Report(kExporter, "probe of '" + VisibleText(target) + "' not sent: " + VisibleText(result.error));
  } else if (status == 500) {
    Report(kExporter, "probe of '" + VisibleText(target) + "': " + VisibleText(result.error));
  }
  if (status == 200) return Exposition(result, format);
  if (result.status == ProbeStatus::kUnknownTarget)
    return TextResponse(status, "unknown target '" + VisibleText(target) + "'");
  return TextResponse(status, result.error);
}

// Checks a probe's parameters; sends nothing for a refused one.
void Probe(const HttpRequest& request, const std::shared_ptr<HttpReply>& reply) {
  ProbeAsked asked;
  ProbeRefusal refusal = CheckProbe(request, Options.allowed, Options.maxTimeoutSeconds, &asked);
  if (refusal.status != 0) {
    Count(refusal.count);
    return reply->Send(TextResponse(refusal.status, refusal.why));
  }
  if (asked.budget.capped) ++TimeoutsCapped;
  ProbeRequest probe;
  // Rounded up to the millisecond, so that the wait is never shorter than
  // the budget; none left is none.
  probe.arrivedUs = NowUs();
  probe.deadlineMs = asked.budget.ms > 0 ? (probe.arrivedUs + 999) / 1000 + asked.budget.ms
                                         : probe.arrivedUs / 1000;
  probe.target = asked.target;
  probe.command = asked.command;
  probe.count = asked.plan.count;
  probe.spacingMs = asked.plan.spacingMs;
  probe.waitMs = asked.plan.waitMs;
  probe.done = [reply, name = asked.target, format = AskedFormat(request)](const ProbeResult& result) {
    reply->Send(ProbeResponse(name, result, format));
  };
  std::uint64_t id = SubmitInTurn(request.client, std::move(probe));
  if (id == 0) {
    ++RefusedClientQueue;
    return reply->Send(TextResponse(
        429, "too many probes of '" + VisibleText(asked.target) + "' open from " +
                 request.client + " (at most " + std::to_string(Options.clientQueue) + ")"));
  }
  // A client gone before its turn: nothing is sent for it.
  reply->WhenGone([id] {
    if (CancelWaitingProbe(id)) ++DroppedClientGone;
  });
}

HttpResponse OwnMetrics(ExpositionFormat format) {
  ExporterFigures figures;
  for (std::size_t i = 0; i < figures.probes.size(); ++i) figures.probes[i] = Counts[i];
  figures.dropped = ProbeDropCounts();
  figures.waiting = ProbesWaiting() + ProbesWaitingTurn();
  figures.refusedClientQueue = RefusedClientQueue;
  figures.droppedClientGone = DroppedClientGone;
  figures.timeoutsCapped = TimeoutsCapped;
  ConnectionFigures connections = ConnectionCounts();
  figures.connectionsOpen = connections.open;
  figures.connectionsRefused = {connections.refusedTotal, connections.refusedAddress};
  figures.connectionsCut = {connections.cutSilent, connections.cutSlow, connections.evicted,
                            connections.hungUp};
  HttpResponse response;
  response.contentType = ContentTypeOf(format);
  response.body = ExporterExposition(figures, format);
  return response;
}

HttpResponse LandingPage() {
  HttpResponse response;
  response.contentType = "text/html; charset=utf-8";
  response.body =
      "<!DOCTYPE html>\n<html><head><title>ombrel-exporter</title></head><body>\n"
      "<h1>ombrel-exporter " OMBREL_VERSION
      "</h1>\n"
      "<p>Probes Ombrel devices of the device list over UDP.</p>\n"
      "<ul>\n<li><a href=\"/probe?target=NAME\">/probe?target=NAME</a>: one exchange with "
      "the device NAME</li>\n"
      "<li><a href=\"/metrics\">/metrics</a>: the exporter's own metrics</li>\n</ul>\n"
      "</body></html>\n";
  return response;
}

void Handle(const HttpRequest& request, const std::shared_ptr<HttpReply>& reply) {
  if (request.method != "GET") {
    HttpResponse refused = TextResponse(405, "only GET is served");
    refused.headers.emplace_back("Allow", "GET");
    return reply->Send(std::move(refused));
  }
  if (request.path == "/probe") return Probe(request, reply);
  if (request.path == "/metrics") return reply->Send(OwnMetrics(AskedFormat(request)));
  if (request.path == "/") return reply->Send(LandingPage());
  reply->Send(TextResponse(404, "not found: '" + VisibleText(request.path) + "'"));
}

// The TLS and basic auth of --web.config.file; a bad file ends the program.
HttpSecurity WebSecurity() {
  HttpSecurity security;
  if (Options.webConfig.empty()) return security;
  WebConfig config;
  std::string error;
  if (ReadWebConfig(Options.webConfig, &config, &error) < 0)
    Fail(kExporter, "--web.config.file: " + error);
  security.certificatePem = std::move(config.certificatePem);
  security.keyPem = std::move(config.keyPem);
  security.tlsPriorities = std::move(config.tlsPriorities);
  error = HttpSecurityUnsupported(security);
  if (!error.empty()) Fail(kExporter, "--web.config.file: " + error);
  if (!config.users.empty()) security.gate = MakeBasicAuthGate(std::move(config.users));
  return security;
}

HttpServerSettings ServerSettings(HttpSecurity security) {
  HttpServerSettings server;
  server.listenAddress = Options.listenAddress;
  server.requestSeconds = Options.requestSeconds;
  server.idleTimeoutSeconds = Options.requestSeconds;
  server.firstRequestSeconds = Options.firstRequestSeconds;
  server.maxConnections = Options.maxConnections;
  server.maxPerAddress = Options.maxPerAddress;
  server.security = std::move(security);
  // Each connection and each reply port holds a descriptor: connections
  // stop where the limit would refuse the next port.
  int limit = UDPRaiseChannelLimit();
  if (limit > 0)
    server.maxConnections = std::min(
        server.maxConnections, static_cast<unsigned>(std::max(limit - kDescriptorReserve, 16)));
  return server;
}

void Start() {
  int status = HoldStopSignals();
  if (status < 0) Fail(kExporter, std::string("cannot hold the stop signals: ") + std::strerror(-status));
  // Before the probes start, so that a bad file leaves nothing behind; after
  // the signals are held, as the gate's thread must not take them.
  HttpSecurity security = WebSecurity();
  ProbeSettings settings;
  settings.devlistPath = Options.devlist;
  std::string error;
  if (StartProbeExchange(settings, &error) < 0) Fail(kExporter, error);
  StartProbeTurns(Options.clientQueue);
  HttpServerSettings server = ServerSettings(std::move(security));
  if (StartHttpServer(server, Handle, &error) < 0) {
    StopProbeExchange();
    Fail(kExporter, error);
  }
  std::printf("listening on %s\n", HttpServerAddress().c_str());
  std::fflush(stdout);
}

void WaitForStop() {
  int signal = WaitForStopSignal();
  if (signal < 0)
    Report(kExporter, std::string("cannot wait for a stop signal: ") + std::strerror(-signal));
}

// Probes still waiting are answered first, so that no connection is left
// suspended when the server stops.
void Stop() {
  StopProbeExchange();
  StopHttpServer();
}

}  // namespace

int main(int argc, char** argv) {
  ParseOptions(argc, argv);
  Start();
  WaitForStop();
  Stop();
  return 0;
}
