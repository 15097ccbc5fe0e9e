/*
 * Routes the exporter's HTTP requests and turns finished probes into metrics or plain-text errors.
 * Handle answers the simple pages at once; Probe checks the parameters, submits the probe to
 * handover_ and returns, and the probe's done callback later builds the answer through
 * ProbeResponse. The counters are atomics raised along the way and read by OwnMetrics, while
 * reportLimit_ is used under reportMutex_. A probe that got no reply still answers 200, with a
 * success of 0; error statuses are for requests refused or probes the exporter could not make.
 */
#include "probe_handler.h"

#include <utility>

#include "connection_guard.h"
#include "terminal_text.h"

namespace {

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
      "<li><a href=\"/metrics\">/metrics</a>: the exporter's own metrics</li>\n"
      "<li><a href=\"/-/healthy\">/-/healthy</a> and <a href=\"/-/ready\">/-/ready</a>: "
      "whether it is up and serving</li>\n</ul>\n"
      "</body></html>\n";
  return response;
}

// debug=true: the probe's log, how it ended, and the answer it would have had.
HttpResponse DebugResponse(ProbeLog* log, const ProbeResult& result, const HttpResponse& answer) {
  bool succeeded = result.status == ProbeStatus::kExchanged && result.outcome.answered &&
                   result.outcome.letterOk && result.outcome.checksumOk;
  // The first reason that fits wins: an error before a missing reply, and a wrong letter before a
  // wrong checksum when both are wrong. The text is used only if the probe failed.
  std::string why = !result.error.empty()      ? result.error
                    : !result.outcome.answered ? std::string("no reply")
                    : !result.outcome.letterOk ? std::string("the reply's sequence letter is wrong")
                    : !result.outcome.checksumOk
                        ? std::string("the reply's checksum is wrong")
                        : std::string("no exchange of the series was answered");
  // Added before log->Text() is read below, or the verdict would be missing from the body.
  log->Add(succeeded ? "probe succeeded" : "probe failed: " + VisibleText(why));
  // The status of `answer` is not copied: it appears only in the text, as in "400 unknown target
  // ...".
  HttpResponse response;
  response.contentType = "text/plain; charset=utf-8";
  response.body = "Logs for the probe:\n" + log->Text() + "\n\n\n";
  if (answer.status == 200) {
    response.body += "Metrics that would have been returned:\n" + answer.body;
  } else {
    response.body += "Answer that would have been returned: " + std::to_string(answer.status) +
                     " " + answer.body;
  }
  return response;
}

}  // namespace

// Members are initialised in the order the class declares them, so settings_ and report_ must stay
// declared before exchange_, which reads them; the parameters have been moved from by then.
// handover_ keeps to the end because it is given the address of exchange_.
ProbeHandler::ProbeHandler(ExchangeTransport* transport, EngineClock* clock, DeviceFinder* finder,
                           ProbeHandlerSettings settings, ProbeReport report)
    : settings_(std::move(settings)),
      report_(std::move(report)),
      clock_(clock),
      exchange_(transport, clock, finder, settings_.timeoutMs, settings_.portIdleMs, report_),
      handover_(&exchange_, clock, settings_.clientQueue) {}

// Says `line`, unless it was said within the minute.
void ProbeHandler::Report(const std::string& line) {
  std::string said;
  {
    // The lock covers the limiter alone and is released before report_ runs, so a slow sink does
    // not hold up other threads.
    std::lock_guard<std::mutex> lock(reportMutex_);
    // An empty result means the line is held back. The same line at 0, 1, 2, 59 and 60 s is said
    // at 0 and at 60 s, the second time with "(3 more since the last such line)".
    said = reportLimit_.Take(line, clock_->NowMs());
  }
  if (!said.empty() && report_) report_(said);
}

// The answer to a probe once it is done.
HttpResponse ProbeHandler::ProbeResponse(const std::string& target, const ProbeResult& result,
                                         ExpositionFormat format) {
  // Counts a probe that reached its end; those refused by CheckProbe are counted in Probe, as they
  // have no result.
  Count(CountOf(result));
  int status = ProbeHttpStatus(result.status);
  if (result.status == ProbeStatus::kNotSent) {
    // Not the device's doing: the device list or the scrape timeout needs a look.
    Report("probe of '" + VisibleText(target) + "' not sent: " + VisibleText(result.error));
  } else if (status == 500) {
    Report("probe of '" + VisibleText(target) + "': " + VisibleText(result.error));
  }
  // Reached by failed probes too: one not sent for lack of time was reported above and still gets
  // its metrics.
  if (status == 200) return Exposition(result, format);
  if (result.status == ProbeStatus::kUnknownTarget)
    return TextResponse(status, "unknown target '" + VisibleText(target) + "'");
  return TextResponse(status, result.error);
}

// Checks a probe's parameters; sends nothing for a refused one.
void ProbeHandler::Probe(const HttpRequest& request, const std::shared_ptr<HttpReply>& reply) {
  ProbeAsked asked;
  ProbeRefusal refusal = CheckProbe(request, settings_.allowed, settings_.maxTimeoutSeconds, &asked);
  if (refusal.status != 0) {
    Count(refusal.count);
    return reply->Send(TextResponse(refusal.status, refusal.why));
  }
  // Comes after the refusal, so a capped timeout counts only for a request that passed the checks.
  if (asked.budget.capped) ++timeoutsCapped_;
  ProbeRequest probe;
  // Rounded up to the millisecond, so that the wait is never shorter than
  // the budget; none left is none.
  probe.arrivedUs = clock_->NowUs();
  // Arrival at 100000400 us with 1500 ms to spend gives 100001 + 1500 = 101501 ms. With no budget
  // the division rounds down to 100000, which is not after the arrival, so the deadline has
  // already passed.
  probe.deadlineMs = asked.budget.ms > 0 ? (probe.arrivedUs + 999) / 1000 + asked.budget.ms
                                         : probe.arrivedUs / 1000;
  probe.target = asked.target;
  probe.command = asked.command;
  probe.count = asked.plan.count;
  probe.spacingMs = asked.plan.spacingMs;
  probe.waitMs = asked.plan.waitMs;
  if (asked.debug) {
    probe.log = std::make_shared<ProbeLog>(clock_, probe.arrivedUs);
    probe.log->Add("probe of '" + VisibleText(asked.target) + "' with command '" +
                   VisibleText(asked.command) + "'" +
                   (probe.count > 0 ? ", " + std::to_string(probe.count) + " exchanges" : "") +
                   ", " + std::to_string(asked.budget.ms) + " ms to wait at most");
  }
  // Runs after Probe may have returned, so it holds copies and the shared reply, and the format is
  // worked out now while `request` is at hand. It copies probe.log, so the log must be made first,
  // and it must be set before Submit takes the probe.
  probe.done = [this, reply, name = asked.target, format = AskedFormat(request),
                log = probe.log](const ProbeResult& result) {
    HttpResponse answer = ProbeResponse(name, result, format);
    reply->Send(log ? DebugResponse(log.get(), result, answer) : std::move(answer));
  };
  std::uint64_t id = handover_.Submit(request.client, std::move(probe));
  // An id of 0 means the client address has its share of this device open. The callback does not
  // answer then, so the reply is sent here.
  if (id == 0) {
    ++refusedClientQueue_;
    return reply->Send(TextResponse(
        429, "too many probes of '" + VisibleText(asked.target) + "' open from " +
                 request.client + " (at most " + std::to_string(settings_.clientQueue) + ")"));
  }
  // A client gone before its turn: nothing is sent for it.
  reply->WhenGone([this, id] {
    // Cancel tells whether the probe was dropped before its turn; one that was not is left out of
    // this count.
    if (handover_.Cancel(id)) ++droppedClientGone_;
  });
}

HttpResponse ProbeHandler::OwnMetrics(ExpositionFormat format) {
  ExporterFigures figures;
  // Read one by one while probes may be finishing, so the figures need not all be of the same
  // instant.
  for (std::size_t i = 0; i < figures.probes.size(); ++i) figures.probes[i] = counts_[i];
  figures.dropped = exchange_.Drops();
  // Adds the probes already with the exchange to those still held back for their turn.
  figures.waiting = exchange_.Waiting() + handover_.Waiting();
  figures.refusedClientQueue = refusedClientQueue_;
  figures.droppedClientGone = droppedClientGone_;
  figures.timeoutsCapped = timeoutsCapped_;
  ConnectionFigures connections = ConnectionCounts();
  figures.connectionsOpen = connections.open;
  // Both arrays go by position, so this order must match the one ExporterFigures gives, or counts
  // appear under another reason.
  figures.connectionsRefused = {connections.refusedTotal, connections.refusedAddress};
  figures.connectionsCut = {connections.cutSilent, connections.cutSlow, connections.evicted,
                            connections.hungUp};
  // Left out where the system does not tell them.
  std::string why;
  // A failure only drops the process_* metrics; the rest is still served.
  figures.processKnown = ReadProcessFigures(&figures.process, &why);
  HttpResponse response;
  response.contentType = ContentTypeOf(format);
  response.body = ExporterExposition(figures, format);
  return response;
}

void ProbeHandler::Handle(const HttpRequest& request, const std::shared_ptr<HttpReply>& reply) {
  // Checked before the path, so another method gets 405 even on an unknown path. HTTP requires a
  // 405 to name the allowed methods in Allow.
  if (request.method != "GET") {
    HttpResponse refused = TextResponse(405, "only GET is served");
    refused.headers.emplace_back("Allow", "GET");
    return reply->Send(std::move(refused));
  }
  if (request.path == "/probe") return Probe(request, reply);
  if (request.path == "/metrics") return reply->Send(OwnMetrics(AskedFormat(request)));
  if (request.path == "/") return reply->Send(LandingPage());
  // As the Prometheus exporters answer them, for probes of liveness and readiness.
  if (request.path == "/-/healthy") return reply->Send(TextResponse(200, "Healthy"));
  // Stop sets stopping_ before it ends the probes, so readiness turns to 503 first, while
  // /-/healthy goes on answering 200.
  if (request.path == "/-/ready")
    return reply->Send(stopping_ ? TextResponse(503, "Not ready: the exporter is stopping")
                                 : TextResponse(200, "Ready"));
  reply->Send(TextResponse(404, "not found: '" + VisibleText(request.path) + "'"));
}
