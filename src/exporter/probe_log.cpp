/*
 * Keeps a probe's timed lines in order and prints them as offsets from its start. Engine lines
 * reach a log through a map keyed by device, while LogExchange writes an exchange's frame and
 * outcome once it has ended. Each log and the map have their own mutex.
 */
#include "probe_log.h"

#include <algorithm>
#include <cstdio>

#include "frame_protocol.h"
#include "terminal_text.h"

void ProbeLog::Add(const std::string& line) { AddAt(clock_->NowUs(), line); }

void ProbeLog::AddAt(long long atUs, const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once full, even a line with an earlier time is only counted.
  if (lines_.size() >= kMostLines) {
    ++leftOut_;
    return;
  }
  // Lines with equal times stay in the order they were added, as upper_bound lands past them.
  auto after = std::upper_bound(
      lines_.begin(), lines_.end(), atUs,
      [](long long at, const std::pair<long long, std::string>& line) { return at < line.first; });
  lines_.insert(after, {atUs, line});
}

std::string ProbeLog::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  char at[32];
  for (const auto& [us, line] : lines_) {
    std::snprintf(at, sizeof at, "+%.6fs ", static_cast<double>(us - sinceUs_) / 1e6);
    text += at + line + "\n";
  }
  if (leftOut_ > 0) text += "(" + std::to_string(leftOut_) + " more lines left out)\n";
  return text;
}

void ProbeLogs::Watch(std::size_t device, std::shared_ptr<ProbeLog> log) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replacing a device's log leaves the count alone, so it stays equal to the map's size.
  if (logs_.insert_or_assign(device, std::move(log)).second) ++watched_;
}

void ProbeLogs::Unwatch(std::size_t device) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (logs_.erase(device) > 0) --watched_;
}

void ProbeLogs::Tell(int device, const std::string& line) {
  // Read without the lock, so an unwatched engine line costs one atomic load.
  if (device < 0 || watched_ == 0) return;
  std::shared_ptr<ProbeLog> log;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = logs_.find(static_cast<std::size_t>(device));
    if (found == logs_.end()) return;
    // The shared pointer keeps the log alive through an Unwatch once the lock is released.
    log = found->second;
  }
  log->Add("engine: " + VisibleText(line));
}

void LogExchange(ProbeLog* log, const std::string& command, const ExchangeOutcome& outcome) {
  // With letter 0 no frame line is written, only the outcome.
  if (outcome.letter != 0) {
    char frame[kFrameBufferSize];
    int size = BuildFrame(outcome.letter, command, frame);
    // At the first frame's time, before what came while it waited.
    if (size > 0)
      log->AddAt(log->NowUs() - outcome.elapsedUs,
                 "frame sent: \"" +
                     VisibleText(std::string_view(frame, static_cast<std::size_t>(size)),
                                 VisibleForm::kAscii) +
                     "\"");
  }
  if (!outcome.answered) return log->Add("no reply: " + VisibleText(outcome.error));
  char after[32];
  // 1500 µs prints as 0.001500.
  std::snprintf(after, sizeof after, "%.6f", static_cast<double>(outcome.elapsedUs) / 1e6);
  log->Add("reply after " + std::string(after) + " s: payload \"" +
           VisibleText(outcome.payload, VisibleForm::kAscii) + "\", sequence letter " +
           (outcome.letterOk ? "right" : "wrong") + ", checksum " +
           (outcome.checksumOk ? "right" : "wrong"));
}
