// The exchange engine's scheduling and letter rules, on a fake network and
// a virtual clock: each schedule states when every reply arrives, and what
// must come of every command, to the millisecond. Every reply names the
// command it answers (command "S001" is answered "ANS-S001"), so that a
// command given another's answer shows at once.
#include "exchange_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device_side.h"
#include "fake_network.h"

namespace {

/// Virtual time of the hand-over; every time below is counted from it.
constexpr long long kStart = 100'000;
constexpr long long kQuarantineMs = 8000;  // at timeouts up to 4000 ms: 4 s past 4 s
constexpr char kTimeoutError[] = "no reply";
constexpr char kNoTimeError[] = "no time left before the deadline";
constexpr char kNoLetterError[] = "every sequence letter is still owed a reply";
constexpr char kUnchecked[] = "*";

std::string AnswerTo(const std::string& command) { return "ANS-" + command; }

/// A frame as the device heard it.
struct Heard {
  char letter = 0;
  std::string command;
  std::size_t index = 0;  ///< frames that went to this device before
  std::string device;     ///< its name
};

/// What the device sends back for each frame it hears.
using Behaviour = std::function<std::vector<FakeReply>(const Heard& frame)>;

/// The device's reply to `frame` after `delayMs`.
FakeReply Reply(long long delayMs, const Heard& frame) {
  return {delayMs, BuildReply(frame.letter, AnswerTo(frame.command)), 0, 0};
}

/// Every frame answered after `delayMs`.
Behaviour AnswerAfter(long long delayMs) {
  return [delayMs](const Heard& frame) { return std::vector<FakeReply>{Reply(delayMs, frame)}; };
}

/// Frame i answered after delays[i] (-1 or past the list: no reply).
Behaviour ByFrame(std::vector<long long> delays) {
  return [delays](const Heard& frame) {
    std::vector<FakeReply> replies;
    if (frame.index < delays.size() && delays[frame.index] >= 0)
      replies.push_back(Reply(delays[frame.index], frame));
    return replies;
  };
}

/// No frame answered.
Behaviour Silent() { return ByFrame({}); }

/// The fake network's devices, answering as `behaviour` says.
FakeResponder Device(Behaviour behaviour) {
  return [behaviour](const SentFrame& sent) {
    FrameView view;
    EXPECT_EQ(ParseFrame(sent.bytes, &view), FrameStatus::kGood) << sent.bytes;
    Heard heard{view.letter, std::string(view.command), sent.index, sent.device.name};
    return behaviour(heard);
  };
}

/// One device-list record.
struct Place {
  const char* name;
  const char* address;
  int rport;
  int wport;
};

enum class Kind {
  kRight,    ///< answered by its own reply, letter and checksum right
  kHeld,     ///< answered by its own reply under another letter
  kTimeout,  ///< sent, no reply
  kUnsent,   ///< no frame went out
  kNoPorts,  ///< the device's ports could not be opened
  kStopped,  ///< the engine stopped first, whether or not a frame went out
};

/// A command for a device and what must come of it.
struct Expect {
  std::size_t device;  ///< index into the schedule's places
  std::string command;
  Kind kind;
  long long doneAt = -1;        ///< when it ends, after kStart; -1: not checked
  long long deadline = 0;       ///< after kStart; 0: none
  const char* error = nullptr;  ///< the exact error, when checked
  long long notBefore = 0;      ///< after kStart: its first frame no earlier; 0: none
  int timeoutMs = 0;            ///< the request's own frame timeout; 0: the engine's
};

/// `command` at `device` is answered rightly, at `doneAt` when not -1 (so below).
Expect Right(std::size_t device, std::string command, long long doneAt = -1) {
  return {device, std::move(command), Kind::kRight, doneAt};
}
/// Answered by its own reply under another letter.
Expect Held(std::size_t device, std::string command, long long doneAt = -1) {
  return {device, std::move(command), Kind::kHeld, doneAt};
}
/// Sent, and no reply came.
Expect Timeout(std::size_t device, std::string command, long long doneAt = -1) {
  return {device, std::move(command), Kind::kTimeout, doneAt, 0, kTimeoutError};
}
/// Not sent, for the reason `error` (nullptr: not checked).
Expect Unsent(std::size_t device, std::string command, long long doneAt, const char* error) {
  return {device, std::move(command), Kind::kUnsent, doneAt, 0, error};
}

/// The device's ports could not be opened, for the reason `error`.
Expect NoPorts(std::size_t device, std::string command, long long doneAt, const char* error) {
  return {device, std::move(command), Kind::kNoPorts, doneAt, 0, error};
}
/// Ended by the engine's stop.
Expect Stopped(std::size_t device, std::string command, long long doneAt) {
  return {device, std::move(command), Kind::kStopped, doneAt, 0, "stopping"};
}

/// `expect`, handed over with a deadline `deadline` ms after kStart.
Expect By(long long deadline, Expect expect) {
  expect.deadline = deadline;
  return expect;
}

/// `expect`, whose first frame may go no earlier than `notBefore` ms after kStart.
Expect From(long long notBefore, Expect expect) {
  expect.notBefore = notBefore;
  return expect;
}

/// `expect`, handed over with a frame timeout of its own.
Expect Within(int timeoutMs, Expect expect) {
  expect.timeoutMs = timeoutMs;
  return expect;
}

/// The engine's settings, in a row's words.
EngineSettings Settings(int timeoutMs, int retries = 0, int rate = 0) {
  EngineSettings settings;
  settings.timeoutMs = timeoutMs;
  settings.retries = retries;
  settings.rate = rate;
  return settings;
}

/// One schedule and what must come of it.
struct Schedule {
  const char* what;
  EngineSettings settings;
  std::vector<Place> places;
  Behaviour device;
  std::vector<Expect> commands;
  /// The frames sent, "time:letter command" by time (after kStart), a "?"
  /// for any command; kUnchecked: not checked.
  std::string frames;
  /// The drop counts that are not 0 ("late=1 duplicate=2"); kUnchecked: not checked.
  std::string drops;
  int room = 64;
};

/// What `done` was told for one request, and when (after kStart).
struct Done {
  int calls = 0;
  long long atMs = 0;
  ExchangeOutcome outcome;
};

/// Records what `done` is told, and when on `clock`.
ExchangeDone RecordInto(Done* done, VirtualClock* clock) {
  return [done, clock](const ExchangeOutcome& outcome) {
    ++done->calls;
    done->atMs = clock->NowMs() - kStart;
    done->outcome = outcome;
  };
}

/// What goes wrong in a run: calls of the network that fail, and a Stop.
struct Mishaps {
  std::vector<FakeFailure> failures;
  /// After kStart: the engine serves until a Stop then, and is handed one
  /// more command for the first place after it; -1: it runs the commands.
  long long stopAt = -1;
};

/// What a run did.
struct Played {
  std::vector<SentFrame> sent;
  std::vector<FakeDatagram> queued;
  std::vector<Done> done;
  std::vector<std::pair<int, std::string>> notices;
  EngineDrops drops;
  Done afterStop;             ///< the command handed over after the Stop
  std::uint64_t waiting = 0;  ///< exchanges the engine still had at the end
};

/// Runs the schedule: its places added, its commands handed over at kStart.
Played Play(const Schedule& schedule, const Mishaps& mishaps = {}) {
  VirtualClock clock(kStart);
  FakeTransport transport(&clock, Device(schedule.device));
  transport.SetRoom(schedule.room);
  for (const FakeFailure& failure : mishaps.failures) transport.Fail(failure);
  Played played;
  played.done.resize(schedule.commands.size());
  ExchangeEngine engine(
      &transport, &clock, schedule.settings,
      [&](int device, const std::string& text) { played.notices.emplace_back(device, text); });
  std::vector<std::size_t> ids;
  for (const Place& place : schedule.places)
    ids.push_back(
        engine.AddDevice(MakeTargetDevice(place.name, place.address, place.rport, place.wport)));
  for (std::size_t i = 0; i < schedule.commands.size(); ++i) {
    const Expect& expect = schedule.commands[i];
    Done* done = &played.done[i];
    ExchangeRequest request{ids.at(expect.device), expect.command,
                            expect.deadline != 0 ? kStart + expect.deadline : 0,
                            RecordInto(done, &clock)};
    if (expect.notBefore != 0) request.notBeforeMs = kStart + expect.notBefore;
    request.timeoutMs = expect.timeoutMs;
    engine.Submit(std::move(request));
  }
  if (mishaps.stopAt < 0) {
    engine.Run();
  } else {
    transport.At(kStart + mishaps.stopAt, [&engine] { engine.Stop(); });
    engine.Serve();
    engine.Submit({ids.at(0), "AFTER", 0, RecordInto(&played.afterStop, &clock)});
  }
  played.waiting = engine.Waiting();
  played.sent = transport.Sent();
  played.queued = transport.Queued();
  played.drops = engine.Drops();
  return played;
}

/// A frame's letter and command, as the test reads its bytes.
Heard Read(const SentFrame& sent) {
  FrameView view;
  if (ParseFrame(sent.bytes, &view) != FrameStatus::kGood) return {0, "!" + sent.bytes, 0, ""};
  return {view.letter, std::string(view.command), sent.index, sent.device.name};
}

/// When the first frame for `command` went out, after kStart; -1: never.
long long FirstFrameAt(const Played& played, const std::string& command) {
  for (const SentFrame& sent : played.sent)
    if (Read(sent).command == command) return sent.atMs - kStart;
  return -1;
}

/// `text` split at its spaces.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

/// The frames sent, as a schedule states them, in order of time.
std::vector<std::string> FrameTrace(const std::vector<SentFrame>& sentFrames) {
  std::vector<std::pair<long long, std::string>> frames;
  for (const SentFrame& sent : sentFrames) {
    Heard heard = Read(sent);
    frames.emplace_back(sent.atMs - kStart,
                        std::to_string(sent.atMs - kStart) + ":" + heard.letter + heard.command);
  }
  std::sort(frames.begin(), frames.end());
  std::vector<std::string> trace;
  for (const auto& frame : frames) trace.push_back(frame.second);
  return trace;
}

/// A trace entry against its statement: "10:b?" stands for any command.
bool Matches(const std::string& want, const std::string& frame) {
  if (want.empty() || want.back() != '?') return frame == want;
  std::size_t stem = want.size() - 1;
  return frame.size() > stem && frame.compare(0, stem, want, 0, stem) == 0;
}

/// The frames sent were those `frames` states.
void ExpectFrames(const Played& played, const std::string& frames) {
  std::vector<std::string> expected = Words(frames);
  std::vector<std::string> actual = FrameTrace(played.sent);
  bool same = expected.size() == actual.size();
  for (std::size_t i = 0; same && i < expected.size(); ++i) same = Matches(expected[i], actual[i]);
  std::string shown;
  for (const std::string& frame : actual) shown += frame + " ";
  EXPECT_TRUE(same) << "frames sent: " << shown << "\n    expected: " << frames;
}

/// The drop counts that are not 0, as a schedule states them.
std::string DropText(const EngineDrops& drops) {
  std::pair<const char*, std::uint64_t> counts[] = {{"strangers", drops.strangers},
                                                    {"stale", drops.stale},
                                                    {"late", drops.late},
                                                    {"duplicate", drops.duplicate},
                                                    {"otherLetter", drops.otherLetter}};
  std::string text;
  for (const auto& count : counts)
    if (count.second != 0)
      text +=
          (text.empty() ? "" : " ") + std::string(count.first) + "=" + std::to_string(count.second);
  return text;
}

/// The letter of the frames for `command`; 0 when none went out.
char LetterOf(const Played& played, const std::string& command) {
  for (const SentFrame& sent : played.sent)
    if (Read(sent).command == command) return Read(sent).letter;
  return 0;
}

/// The word for `kind`.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kRight:
      return "right";
    case Kind::kHeld:
      return "held";
    case Kind::kTimeout:
      return "timeout";
    case Kind::kUnsent:
      return "unsent";
    case Kind::kNoPorts:
      return "no ports";
    case Kind::kStopped:
      return "stopped";
  }
  return "?";
}

/// What became of an exchange, as its outcome tells.
std::string KindOf(const ExchangeOutcome& outcome) {
  if (outcome.end == ExchangeEnd::kAnswered) return outcome.letterOk ? "right" : "held";
  if (outcome.end == ExchangeEnd::kNoReply) return "timeout";
  if (outcome.end == ExchangeEnd::kNotSent) return "unsent";
  if (outcome.end == ExchangeEnd::kNoPorts) return "no ports";
  if (outcome.end == ExchangeEnd::kStopped) return "stopped";
  return "ended otherwise";
}

/// The request ended as `expect` says, and its outcome tells it truly.
void CheckOutcome(const Expect& expect, const Done& done, const Played& played) {
  SCOPED_TRACE(expect.command);
  ASSERT_EQ(done.calls, 1) << "done must be told exactly once";
  const ExchangeOutcome& outcome = done.outcome;
  ASSERT_EQ(KindOf(outcome), KindName(expect.kind))
      << "at " << done.atMs << ", error \"" << outcome.error << "\"";
  long long first = FirstFrameAt(played, expect.command);
  EXPECT_EQ(outcome.answered, outcome.end == ExchangeEnd::kAnswered);
  if (outcome.answered) {
    EXPECT_EQ(outcome.payload, AnswerTo(expect.command));
    EXPECT_EQ(outcome.checksumOk, outcome.letterOk);  // the devices' checksums are right
  }
  if (expect.kind != Kind::kStopped) {  // a stop comes before or after frames
    EXPECT_EQ(first < 0, expect.kind == Kind::kUnsent || expect.kind == Kind::kNoPorts)
        << "first frame at " << first;
  }
  EXPECT_EQ(outcome.letter, LetterOf(played, expect.command));
  if (expect.error != nullptr) {
    EXPECT_EQ(outcome.error, expect.error);
  }
  if (expect.doneAt >= 0) {
    EXPECT_EQ(done.atMs, expect.doneAt);
  }
  EXPECT_EQ(outcome.endedUnixMs, VirtualClock::kUnixAtZeroMs + kStart + done.atMs);
  // When no frame went out, from the hand-over (kStart).
  EXPECT_EQ(outcome.elapsedMs, done.atMs - (first >= 0 ? first : 0));
  EXPECT_EQ(outcome.elapsedUs, outcome.elapsedMs * 1000);  // the same span, on the same clock
  if (expect.notBefore != 0 && first >= 0) {
    EXPECT_GE(first, expect.notBefore) << "went out before its time";
  }
}

/// Whether a datagram under `frame`'s letter came from its device after
/// it and by `untilMs`.
bool ReplyCame(const Played& played, const SentFrame& frame, long long untilMs) {
  char letter = Read(frame).letter;
  for (const FakeDatagram& datagram : played.queued)
    if (datagram.sender == frame.device.ip && datagram.port == frame.device.wport &&
        datagram.atMs > frame.atMs && datagram.atMs <= untilMs && !datagram.bytes.empty() &&
        datagram.bytes[0] == letter)
      return true;
  return false;
}

using Group = std::pair<std::uint32_t, int>;  // address and WPORT: one set of letters

/// No frame took a letter still owed to another command's frame: between
/// the two a reply under it came, or its quarantine passed.
void CheckLettersFreeWhenTaken(const Played& played) {
  std::map<Group, std::map<char, const SentFrame*>> last;
  for (const SentFrame& sent : played.sent) {
    Heard heard = Read(sent);
    const SentFrame*& before = last[{sent.device.ip, sent.device.wport}][heard.letter];
    if (before != nullptr && Read(*before).command != heard.command &&
        sent.atMs < before->atMs + kQuarantineMs && !ReplyCame(played, *before, sent.atMs))
      ADD_FAILURE() << heard.command << " at " << sent.atMs - kStart << " took " << heard.letter
                    << ", still owed to " << Read(*before).command << " sent at "
                    << before->atMs - kStart;
    before = &sent;
  }
}

/// One exchange at a time per set of letters, each device's in order: a
/// command's first frame goes out once the one before it there is done.
void CheckTurns(const Schedule& schedule, const Played& played) {
  std::map<Group, std::vector<std::pair<long long, std::size_t>>> groups;
  for (std::size_t i = 0; i < schedule.commands.size(); ++i) {
    long long first = FirstFrameAt(played, schedule.commands[i].command);
    const Place& place = schedule.places[schedule.commands[i].device];
    if (first >= 0) groups[{Ipv4(place.address), place.wport}].emplace_back(first, i);
  }
  for (auto& group : groups) {
    std::sort(group.second.begin(), group.second.end());
    std::map<std::size_t, std::size_t> lastOf;  // device: its last command so far
    for (std::size_t j = 0; j < group.second.size(); ++j) {
      std::size_t i = group.second[j].second;
      const Expect& expect = schedule.commands[i];
      if (j > 0) {
        EXPECT_GE(group.second[j].first, played.done[group.second[j - 1].second].atMs)
            << expect.command << " went out before the exchange before it ended";
      }
      auto last = lastOf.find(expect.device);
      if (last != lastOf.end()) {
        EXPECT_LT(last->second, i) << expect.command << " went out before an earlier command";
      }
      lastOf[expect.device] = i;
    }
  }
}

/// Everything the schedule states, and the rules every run keeps.
void Check(const Schedule& schedule, const Played& played) {
  for (std::size_t i = 0; i < schedule.commands.size(); ++i)
    CheckOutcome(schedule.commands[i], played.done[i], played);
  if (schedule.frames != kUnchecked) ExpectFrames(played, schedule.frames);
  if (schedule.drops != kUnchecked) {
    EXPECT_EQ(DropText(played.drops), schedule.drops);
  }
  CheckLettersFreeWhenTaken(played);
  CheckTurns(schedule, played);
}

/// Plays and checks each schedule.
void PlayAll(const std::vector<Schedule>& schedules) {
  for (const Schedule& schedule : schedules) {
    SCOPED_TRACE(schedule.what);
    Check(schedule, Play(schedule));
  }
}

/// "S001" for 1.
std::string Numbered(int number) {
  char name[16];
  std::snprintf(name, sizeof name, "S%03d", number);
  return name;
}

// Devices at their own addresses, one WPORT.
const Place kA{"A", "127.0.0.2", 5000, 6000};
const Place kB{"B", "127.0.0.3", 5000, 6000};
const Place kC{"C", "127.0.0.4", 5000, 6000};
const Place kD{"D", "127.0.0.5", 5000, 6000};

}  // namespace

TEST(EngineSchedule, BatchesAndDevicesAtOnce) {
  std::string tooLong = "S002" + std::string(70, 'x');
  PlayAll({
      {"a plain batch: each command once the last is answered, the next letter",
       Settings(1000),
       {kA},
       AnswerAfter(5),
       {Right(0, "S001", 5), Right(0, "S002", 10), Right(0, "S003", 15), Right(0, "S004", 20)},
       "0:aS001 5:bS002 10:cS003 15:dS004",
       ""},
      {"three devices at once, each at its own pace",
       Settings(1000),
       {kA, kB, kC},
       [](const Heard& frame) {
         long long delay = frame.device == "A" ? 5 : frame.device == "B" ? 7 : 3;
         return std::vector<FakeReply>{Reply(delay, frame)};
       },
       {Right(0, "A001", 5), Right(1, "B001", 7), Right(2, "C001", 3), Right(0, "A002", 10),
        Right(1, "B002", 14), Right(2, "C002", 6)},
       "0:aA001 0:aB001 0:aC001 3:bC002 5:bA002 7:bB002",
       ""},
      {"one address, two WPORTs: two devices with letters of their own, at once",
       Settings(1000),
       {{"A", "127.0.0.2", 5001, 6001}, {"B", "127.0.0.2", 5002, 6002}},
       AnswerAfter(10),
       {Right(0, "A001", 10), Right(1, "B001", 10), Right(0, "A002", 20), Right(1, "B002", 20)},
       "0:aA001 0:aB001 10:bA002 10:bB002",
       ""},
      {"one address and WPORT, two records: they take turns and share the letters",
       Settings(1000),
       {{"A", "127.0.0.2", 5001, 6000}, {"B", "127.0.0.2", 5002, 6000}},
       AnswerAfter(10),
       {Right(0, "A001"), Right(1, "B001"), Right(0, "A002"), Right(1, "B002")},
       "0:a? 10:b? 20:c? 30:d?",
       ""},
      {"a command too long for a frame is not sent; the next one is",
       Settings(1000),
       {kA},
       AnswerAfter(5),
       {Right(0, "S001", 5), Unsent(0, tooLong, -1, nullptr), Right(0, "S003", 10)},
       "0:aS001 5:bS003",
       ""},
  });
}

TEST(EngineSchedule, CopiesReorderingEmptyDatagramsAndStrangers) {
  PlayAll({
      {"every reply twice at once and again 12 ms on: the copies are dropped",
       Settings(1000),
       {kA},
       [](const Heard& frame) {
         return std::vector<FakeReply>{Reply(5, frame), Reply(6, frame), Reply(17, frame)};
       },
       {Right(0, "S001", 5), Right(0, "S002", 10), Right(0, "S003", 15), Right(0, "S004", 20),
        Right(0, "S005", 25)},
       "0:aS001 5:bS002 10:cS003 15:dS004 20:eS005",
       "duplicate=6"},
      {"a late reply comes after a later command's answer, during the next one's wait",
       Settings(50),
       {kA},
       ByFrame({80, 10, 30, 5}),
       {Timeout(0, "S001", 50), Right(0, "S002", 60), Right(0, "S003", 90), Right(0, "S004", 95)},
       "0:aS001 50:bS002 60:cS003 90:dS004",
       "late=1"},
      {"an empty datagram ends the wait as a timeout does; the reply after it is late",
       Settings(1000),
       {kA},
       [](const Heard& frame) {
         if (frame.command == "S001") return std::vector<FakeReply>{{5, "", 0, 0}};
         if (frame.command == "S003") return std::vector<FakeReply>{{7, "", 0, 0}, Reply(9, frame)};
         return std::vector<FakeReply>{Reply(5, frame)};
       },
       {Timeout(0, "S001", 5), Right(0, "S002", 10), Timeout(0, "S003", 17), Right(0, "S004", 22)},
       "0:aS001 5:bS002 10:cS003 17:dS004",
       "late=1"},
      {"strangers first: another address, and a device's reply to the other's port",
       Settings(1000),
       {kA, {"B", "127.0.0.3", 5000, 6001}},
       [](const Heard& frame) {
         bool a = frame.device == "A";
         std::string other = a ? "B001" : "A001";
         return std::vector<FakeReply>{
             {2, BuildReply(frame.letter, AnswerTo(other)), Ipv4("127.0.0.99"), 0},
             {3, BuildReply(frame.letter, AnswerTo(frame.command)), 0, a ? 6001 : 6000},
             Reply(5, frame)};
       },
       {Right(0, "A001", 5), Right(1, "B001", 5), Right(0, "A002", 10), Right(1, "B002", 10)},
       "0:aA001 0:aB001 5:bA002 5:bB002",
       "strangers=8"},
  });
}

namespace {

/// 26 commands, S001 to S026, at kA with a 20 ms timeout, each answered
/// after `slowMs` (-1: never; later frames after 3 ms): each times out,
/// under the letters "a" to "z" in turn, 20 ms apart.
Schedule Cycle(const char* what, long long slowMs) {
  Schedule schedule{what, Settings(20), {kA},      ByFrame(std::vector<long long>(26, slowMs)),
                    {},   "",           kUnchecked};
  Behaviour first26 = schedule.device;
  schedule.device = [first26](const Heard& frame) {
    return frame.index < 26 ? first26(frame) : std::vector<FakeReply>{Reply(3, frame)};
  };
  for (int k = 0; k < 26; ++k) {
    schedule.commands.push_back(Timeout(0, Numbered(k + 1), 20 * (k + 1)));
    schedule.frames +=
        std::to_string(20 * k) + ":" + static_cast<char>('a' + k) + Numbered(k + 1) + " ";
  }
  return schedule;
}

/// `schedule` with `expect` handed over after its others.
Schedule Then(Schedule schedule, std::vector<Expect> expect, const std::string& frames) {
  schedule.commands.insert(schedule.commands.end(), expect.begin(), expect.end());
  schedule.frames += frames;
  return schedule;
}

}  // namespace

TEST(EngineSchedule, LettersWrapAndRunOut) {
  Schedule wrap = Cycle("past z, every reply late: each letter free again once its reply came", 30);
  for (int k = 26; k < 30; ++k) {
    wrap.commands.push_back(Timeout(0, Numbered(k + 1), 20 * (k + 1)));
    wrap.frames +=
        std::to_string(20 * k) + ":" + static_cast<char>('a' + k - 26) + Numbered(k + 1) + " ";
  }
  // Each reply comes 10 ms into the next command's wait; the last one after the run.
  wrap.device = AnswerAfter(30);
  wrap.drops = "late=29";

  // With every letter owed, the exchange waits for a reply to free a
  // letter ("a" at 1000) within its deadline.
  Schedule waits = Then(Cycle("all 26 owed: a reply frees one within the deadline", 1000),
                        {By(1500, Right(0, "S027", 1003))}, "1000:aS027");
  waits.drops = "stale=1";  // the reply that freed "a" came while no frame was out
  // No letter comes free by its deadline: it ends unsent there, not at its turn (520).
  Schedule givesUp =
      Then(Cycle("all 26 owed up to the deadline: not sent, at the deadline", 1000),
           {By(800, Unsent(0, "S027", 800, kNoLetterError)), By(2000, Right(0, "S028", 1003))},
           "1000:aS028");
  Schedule quarantine =
      Then(Cycle("all 26 owed, no replies: the first quarantine frees one", -1),
           {By(9000, Right(0, "S027", 8003)), Right(0, "S028", 8006)}, "8000:aS027 8003:aS028");
  PlayAll({wrap, waits, givesUp, quarantine});
}

TEST(EngineSchedule, HeldReplies) {
  PlayAll({
      {"a device that answers under \"q\" only: held, it answers when the wait ends",
       Settings(100),
       {kA},
       [](const Heard& frame) {
         std::string payload = AnswerTo(frame.command);
         return std::vector<FakeReply>{{5, BuildReply('q', payload), 0, 0},
                                       {7, BuildReply('r', payload), 0, 0}};
       },
       {Held(0, "S001", 100), By(130, Held(0, "S002", 130)), Held(0, "S003", 230)},
       "0:aS001 100:bS002 130:cS003",
       "otherLetter=3"},
      {"a reply under an unsent letter is held, but the awaited one still answers",
       Settings(100),
       {kA},
       [](const Heard& frame) {
         return std::vector<FakeReply>{{3, BuildReply('q', AnswerTo(frame.command)), 0, 0},
                                       Reply(5, frame)};
       },
       {Right(0, "S001", 5), Right(0, "S002", 10)},
       "0:aS001 5:bS002",
       kUnchecked},
  });
}

TEST(EngineSchedule, Retries) {
  PlayAll({
      {"the first try unanswered, the retry answered: same letter, same bytes",
       Settings(100, 1),
       {kA},
       ByFrame({-1, 5, 5}),
       {Right(0, "S001", 105), Right(0, "S002", 110)},
       "0:aS001 100:aS001 105:bS002",
       ""},
      {"a reply to the first try, during the retry's wait, answers",
       Settings(100, 1),
       {kA},
       ByFrame({150, -1, 5}),
       {Right(0, "S001", 150), Right(0, "S002", 155)},
       "0:aS001 100:aS001 150:bS002",
       ""},
      {"every try unanswered: the timeout comes at the last try's end",
       Settings(100, 2),
       {kA},
       ByFrame({-1, -1, -1, 5}),
       {Timeout(0, "S001", 300), Right(0, "S002", 305)},
       "0:aS001 100:aS001 200:aS001 300:bS002",
       ""},
      {"both tries answered: the retry's reply is late, dropped",
       Settings(100, 1),
       {kA},
       ByFrame({130, 120, 95}),
       {Right(0, "S001", 130), Right(0, "S002", 225)},
       "0:aS001 100:aS001 130:bS002",
       "late=1"},
      {"an empty datagram ends a try: the retry goes at once",
       Settings(1000, 1),
       {kA},
       [](const Heard& frame) {
         if (frame.index == 0) return std::vector<FakeReply>{{5, "", 0, 0}};
         return std::vector<FakeReply>{Reply(5, frame)};
       },
       {Right(0, "S001", 10), Right(0, "S002", 15)},
       "0:aS001 5:aS001 10:bS002",
       ""},
  });
}

TEST(EngineSchedule, Rate) {
  PlayAll({
      {"10 frames a second: 100 ms apart",
       Settings(1000, 0, 10),
       {kA},
       AnswerAfter(5),
       {Right(0, "S001", 5), Right(0, "S002", 105), Right(0, "S003", 205)},
       "0:aS001 100:bS002 200:cS003",
       ""},
      {"10 frames a second in all, over two devices",
       Settings(1000, 0, 10),
       {kA, kB},
       AnswerAfter(5),
       {Right(0, "A001"), Right(1, "B001"), Right(0, "A002"), Right(1, "B002")},
       "0:a? 100:a? 200:b? 300:b?",
       ""},
      {"retries count: the retry waits for its turn",
       Settings(30, 1, 20),
       {kA},
       ByFrame({-1, 5, 5}),
       {Right(0, "S001", 55), Right(0, "S002", 105)},
       "0:aS001 50:aS001 100:bS002",
       ""},
  });
}

TEST(EngineSchedule, Deadlines) {
  PlayAll({
      {"behind a slow exchange, a request whose deadline passes is not sent",
       Settings(1000),
       {kA},
       ByFrame({-1, 5}),
       {Timeout(0, "S001", 1000), By(500, Unsent(0, "S002", 500, kNoTimeError)),
        Right(0, "S003", 1005)},
       "0:aS001 1000:bS003",
       ""},
      {"a deadline shortens the frame's wait",
       Settings(1000),
       {kA},
       ByFrame({-1, 5}),
       {By(300, Timeout(0, "S001", 300)), Right(0, "S002", 305)},
       "0:aS001 300:bS002",
       ""},
      {"a request's own timeout replaces the engine's, for each of its tries",
       Settings(1000, 1),
       {kA},
       ByFrame({-1, -1, 5, 5}),
       {Within(50, Timeout(0, "S001", 100)), Right(0, "S002", 105), Within(30, Right(0, "S003", 110))},
       "0:aS001 50:aS001 100:bS002 105:cS003",
       ""},
      {"with retries: the try that the deadline cuts is the last",
       Settings(200, 2),
       {kA},
       ByFrame({-1, -1, 5}),
       {By(350, Timeout(0, "S001", 350)), Right(0, "S002", 355)},
       "0:aS001 200:aS001 350:bS002",
       ""},
  });
}

TEST(EngineSchedule, TimesToBeginAt) {
  const Place kA2{"A2", "127.0.0.2", 5001, 6000};  // kA's address and reply port: its lane
  PlayAll({
      {"a series 100 ms apart, each done by the next one's time, every second frame lost",
       Settings(1000),
       {kA},
       ByFrame({5, -1, 5, -1}),
       {From(0, By(100, Right(0, "S001", 5))), From(100, By(200, Timeout(0, "S002", 200))),
        From(200, By(300, Right(0, "S003", 205))), From(300, Timeout(0, "S004", 1300))},
       "0:aS001 100:bS002 200:cS003 300:dS004",
       ""},
      {"behind a slow exchange, one whose time has come goes when it ends",
       Settings(1000),
       {kA},
       ByFrame({-1, 5}),
       {Timeout(0, "S001", 1000), From(300, Right(0, "S002", 1005))},
       "0:aS001 1000:bS002",
       ""},
      {"one not yet due leaves the lane to a device that shares it",
       Settings(1000),
       {kA, kA2},
       AnswerAfter(5),
       {From(100, Right(0, "A001", 105)), Right(1, "B001", 5)},
       "0:aB001 100:bA001",
       ""},
      {"a deadline before its time: not sent; the one behind keeps its own time",
       Settings(1000),
       {kA},
       AnswerAfter(5),
       {From(200, By(100, Unsent(0, "S001", 100, kNoTimeError))), From(300, Right(0, "S002", 305))},
       "300:aS002",
       ""},
      {"times already past: at once, one after another",
       Settings(1000),
       {kA},
       AnswerAfter(5),
       {Right(0, "S001", 5), From(1, Right(0, "S002", 10))},
       "0:aS001 5:bS002",
       ""},
  });
}

// Every exchange is a new one under a letter of its own, even one that
// repeats a command that got no reply, so that a late reply to one answers
// no later one; only the retries the settings ask for keep a letter, and
// the reply to either of its frames answers that exchange.
TEST(EngineSchedule, EveryExchangeIsNew) {
  struct Case {
    const char* what;
    int retries;
    int exchanges;
    std::vector<std::string> frames;
    std::vector<bool> answered;
    std::uint64_t late;
  } cases[] = {
      {"the same command three times, the first reply late", 0, 3,
       {"0:aRXR", "100:bRXR", "200:cRXR"}, {false, false, false}, 1},
      {"one exchange with a retry: the first frame's reply answers it", 1, 1,
       {"0:aRXR", "100:aRXR"}, {true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock(kStart);
    FakeTransport transport(&clock, Device(ByFrame({150, -1, -1})));  // the first reply late
    ExchangeEngine engine(&transport, &clock, Settings(100, c.retries), nullptr);
    std::size_t a = engine.AddDevice(MakeTargetDevice("A", "127.0.0.2", 5000, 6000));
    std::vector<ExchangeOutcome> outcomes;
    for (int i = 0; i < c.exchanges; ++i)
      engine.Submit({a, "RXR", 0, [&](const ExchangeOutcome& o) { outcomes.push_back(o); }});
    engine.Run();
    EXPECT_EQ(FrameTrace(transport.Sent()), c.frames);
    ASSERT_EQ(outcomes.size(), c.answered.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      EXPECT_EQ(outcomes[i].answered, c.answered[i]) << "exchange " << i;
    EXPECT_EQ(engine.Drops().late, c.late);
  }
}

// Commands "S001" on, `count` of them, each answered rightly at device 0.
std::vector<Expect> RightInTurn(int count) {
  std::vector<Expect> commands;
  for (int i = 1; i <= count; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "S%03d", i);
    commands.push_back(Right(0, name));
  }
  return commands;
}

// Each frame answered after 5 ms, and the reply copied after `copyMs(index)`.
Behaviour CopiedAfter(std::function<long long(std::size_t)> copyMs) {
  return [copyMs](const Heard& frame) {
    return std::vector<FakeReply>{Reply(5, frame), Reply(5 + copyMs(frame.index), frame)};
  };
}

// The copy rule: a clean fast device wraps its letters at once, each
// exchange answered by its own reply; where the path copies replies, no
// copy answers a later exchange, however late it comes, once a copy has
// been seen: copies that come before the first letter is used again show
// the path copies, and one that comes after shows it too.
TEST(EngineSchedule, NoCopyAnswersALaterExchange) {
  std::string wrapped;
  for (int i = 0; i < 30; ++i) {
    char frame[16];
    std::snprintf(frame, sizeof frame, "%s%d:%cS%03d", i ? " " : "", i, 'a' + i % 26, i + 1);
    wrapped += frame;
  }
  PlayAll({
      {"a clean device that answers in 1 ms: the letters wrap at once",
       Settings(1000), {kA}, AnswerAfter(1), RightInTurn(30), wrapped, ""},
      {"copies 0 to 600 ms late", Settings(1000), {kA},
       CopiedAfter([](std::size_t i) { return static_cast<long long>(i * 137 % 601); }),
       RightInTurn(300), kUnchecked, kUnchecked},
      {"every copy 600 ms late: each comes after its letter was used again", Settings(1000), {kA},
       CopiedAfter([](std::size_t) { return 600LL; }), RightInTurn(300), kUnchecked, kUnchecked},
      {"copies at once and 400 ms late, from the first frame on", Settings(1000), {kA},
       CopiedAfter([](std::size_t i) { return i % 2 ? 400LL : 0LL; }), RightInTurn(300),
       kUnchecked, kUnchecked},
  });
}

// A reply port that another program holds when an exchange's turn comes
// is tried again every 20 ms within the exchange's deadline, the device's
// later requests waiting behind it; held past the deadline, the exchange
// ends without its ports, saying who holds them; a Stop ends the waiting.
TEST(EngineSchedule, AReplyPortHeldElsewhereIsWaitedForWithinTheDeadline) {
  struct Case {
    const char* what;
    long long freedAtMs;  // the port comes free then; -1: never
    long long stopAtMs;   // the engine stops then; -1: it does not
    std::vector<std::string> ends;  // "end@ms" of the two exchanges
    std::vector<std::string> frames;
  } cases[] = {
      {"free at 50 ms: the first goes at 60, the second after it", 50, -1,
       {"answered@65", "answered@70"}, {"60:aONE", "65:bTWO"}},
      {"held past the deadlines: each ends without its ports at its own", -1, -1,
       {"ports@300", "ports@400"}, {}},
      {"stopped while waiting", -1, 30, {"stopped@30", "stopped@30"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock(kStart);
    FakeTransport transport(&clock, Device(AnswerAfter(5)));
    transport.FailPort(6000, -EADDRINUSE);
    if (c.freedAtMs >= 0)
      transport.At(kStart + c.freedAtMs, [&transport] { transport.FailPort(6000, 0); });
    ExchangeEngine engine(&transport, &clock, Settings(100), nullptr);
    if (c.stopAtMs >= 0) transport.At(kStart + c.stopAtMs, [&engine] { engine.Stop(); });
    std::size_t a = engine.AddDevice(MakeTargetDevice("A", "127.0.0.2", 5000, 6000));
    std::vector<std::string> ends(2);
    const char* names[] = {"ONE", "TWO"};
    for (int i = 0; i < 2; ++i) {
      ExchangeRequest request{a, names[i], kStart + 300 + 100 * i, [&, i](const ExchangeOutcome& o) {
        const char* end = o.end == ExchangeEnd::kAnswered ? "answered"
                          : o.end == ExchangeEnd::kNoPorts ? "ports"
                          : o.end == ExchangeEnd::kStopped ? "stopped"
                                                           : "other";
        ends[static_cast<std::size_t>(i)] = std::string(end) + "@" + std::to_string(clock.NowMs() - kStart);
        if (o.end == ExchangeEnd::kNoPorts) {
          EXPECT_EQ(o.error, "cannot open reply port 6000 (WPORT of 'A'): Address already in use");
        }
      }};
      engine.Submit(std::move(request));
    }
    if (c.stopAtMs >= 0) {
      engine.Serve();
    } else {
      engine.Run();
    }
    EXPECT_EQ(ends, c.ends);
    EXPECT_EQ(FrameTrace(transport.Sent()), c.frames);
  }
}

TEST(EngineSchedule, Room) {
  // How long a frame holds its room when no datagram from its device comes.
  constexpr long long kHoldMs = 100;
  std::string held =
      "0:a? 0:a? " + std::to_string(kHoldMs) + ":a? " + std::to_string(kHoldMs) + ":a?";
  std::vector<Expect> four = {Timeout(0, "A001"), Timeout(1, "B001"), Timeout(2, "C001"),
                              Timeout(3, "D001")};
  std::vector<Expect> fourRight = {Right(0, "A001"), Right(1, "B001"), Right(2, "C001"),
                                   Right(3, "D001")};
  PlayAll({
      {"room for 2 at one WPORT: the next frames go as replies come",
       Settings(1000),
       {kA, kB, kC, kD},
       AnswerAfter(10),
       fourRight,
       "0:a? 0:a? 10:a? 10:a?",
       "",
       2},
      {"room for 2, no replies: the next frames go as the first ones' hold ends",
       Settings(1000),
       {kA, kB, kC, kD},
       Silent(),
       four,
       held,
       "",
       2},
      {"room for 1 at each of two WPORTs: one frame out at each",
       Settings(1000),
       {kA, {"B", "127.0.0.3", 5000, 6001}, kC, {"D", "127.0.0.5", 5000, 6001}},
       Silent(),
       four,
       held,
       "",
       1},
  });
}

/// Each device's frames answered as ByFrame says, by the device's name (none named: silent).
Behaviour ByDevice(std::map<std::string, std::vector<long long>> delays) {
  return [delays](const Heard& frame) {
    auto found = delays.find(frame.device);
    return found == delays.end() ? std::vector<FakeReply>{} : ByFrame(found->second)(frame);
  };
}

TEST(EngineSchedule, TheReplyWindowLearns) {
  // A frame holds its place in the queue for four round trips of its
  // device, or of its port before the device has answered, at least 10 ms
  // and at most 100 ms; nothing measured yet, 100 ms.
  PlayAll({
      {"a silent device's frame holds its place for four of the port's round trips",
       Settings(1000),
       {kA, kB, kC, kD},
       ByDevice({{"A", {5}}, {"D", {5}}}),
       {Right(0, "A001", 5), Timeout(1, "B001", 1000), Timeout(2, "C001", 1005),
        Right(3, "D001", 30)},
       "0:a? 0:a? 5:a? 25:a?",
       "",
       2},
      {"a device measured goes by its own round trips, not its port's",
       Settings(1000),
       {kA, kB},
       ByDevice({{"A", {5, 5}}, {"B", {20}}}),
       {Right(1, "B001", 20), Right(0, "A001", 25), Timeout(1, "B002"), Right(0, "A002")},
       "0:a? 20:a? 25:b? 105:b?",
       "",
       1},
      {"round trips under a ms: the floor",
       Settings(1000),
       {kA, kB, kC},
       ByDevice({{"A", {1}}}),
       {Right(0, "A001", 1), Timeout(1, "B001"), Timeout(2, "C001")},
       "0:a? 1:a? 11:a?",
       "",
       1},
      {"slow round trips: the ceiling",
       Settings(1000),
       {kA, kB, kC},
       ByDevice({{"A", {50}}}),
       {Right(0, "A001", 50), Timeout(1, "B001"), Timeout(2, "C001")},
       "0:a? 50:a? 150:a?",
       "",
       1},
      {"a reply after its frame's window still answers",
       Settings(1000),
       {kA, kB, kC},
       ByDevice({{"A", {5}}, {"B", {60}}, {"C", {5}}}),
       {Right(0, "A001", 5), Right(1, "B001", 65), Right(2, "C001", 30)},
       "0:a? 5:a? 25:a?",
       "",
       1},
  });
}

TEST(EngineFrames, TheBytesOnTheWire) {
  Schedule retried{
      "",         Settings(100, 1), {kA}, ByFrame({-1, 5, 5}), {Right(0, "S001"), Right(0, "S002")},
      kUnchecked, kUnchecked};
  Played played = Play(retried);
  ASSERT_EQ(played.sent.size(), 3u);
  EXPECT_EQ(played.sent[0].bytes, std::string("$aS001#BA\r\0", 11));
  EXPECT_EQ(played.sent[1].bytes, std::string("$aS001#BA\r\0", 11));
  EXPECT_EQ(played.sent[2].bytes, std::string("$bS002#B8\r\0", 11));
  const TargetDevice& to = played.sent[0].device;
  EXPECT_EQ(to.ip, Ipv4("127.0.0.2"));
  EXPECT_EQ(to.rport, 5000);
  EXPECT_EQ(to.wport, 6000);
}

namespace {

/// An engine on a fake network whose devices answer every frame after 5 ms.
struct Bench {
  VirtualClock clock{kStart};
  FakeTransport transport{&clock, Device(AnswerAfter(5))};
  ExchangeEngine engine{&transport, &clock, Settings(1000), [](int, const std::string&) {}};
  std::vector<ExchangeOutcome> outcomes;

  /// Hands `command` over for `device`; `then` runs when it is done.
  void Submit(std::size_t device, const std::string& command,
              std::function<void()> then = nullptr) {
    engine.Submit({device, command, 0, [this, then](const ExchangeOutcome& outcome) {
                     outcomes.push_back(outcome);
                     if (then) then();
                   }});
  }
};

}  // namespace

TEST(EngineDevices, ARecordMetAgainKeepsItsNumberAndItsLetters) {
  Bench bench;
  std::size_t a = bench.engine.AddDevice(MakeTargetDevice("A", "127.0.0.2", 5000, 6000));
  std::size_t b = bench.engine.AddDevice(MakeTargetDevice("B", "127.0.0.3", 5000, 6000));
  EXPECT_NE(a, b);
  bench.Submit(a, "S001");
  bench.engine.Run();
  std::size_t again = bench.engine.AddDevice(MakeTargetDevice("A", "127.0.0.2", 5000, 6000));
  EXPECT_EQ(again, a);
  bench.Submit(again, "S002");
  bench.engine.Run();
  EXPECT_EQ(FrameTrace(bench.transport.Sent()), (std::vector<std::string>{"0:aS001", "5:bS002"}));
  EXPECT_EQ(bench.engine.Waiting(), 0u);
}

TEST(EngineDevices, AKeptRecordIsReadWhereItIsUnderANumberOfItsOwn) {
  Bench bench;
  const std::vector<TargetDevice> records = {MakeTargetDevice("A", "127.0.0.2", 5000, 6000),
                                             MakeTargetDevice("B", "127.0.0.3", 5000, 6001),
                                             MakeTargetDevice("C", "127.0.0.4", 5000, 6000),
                                             MakeTargetDevice("D", "127.0.0.5", 5000, 6002)};
  std::size_t a = bench.engine.AddKeptDevices(&records[0], 1);
  std::size_t copied = bench.engine.AddDevice(records[0]);
  std::size_t b = bench.engine.AddKeptDevices(&records[1], 3);  // B, C and D in a row
  EXPECT_NE(copied, a);
  EXPECT_EQ(b, copied + 1);
  bench.Submit(b, "S001");
  bench.Submit(a, "S002");
  bench.Submit(b + 2, "S003");
  bench.engine.Run();
  ASSERT_EQ(bench.transport.Sent().size(), 3u);
  EXPECT_EQ(bench.transport.Sent()[0].device.name, "B");
  EXPECT_EQ(bench.transport.Sent()[0].device.wport, 6001);
  EXPECT_EQ(bench.transport.Sent()[1].device.name, "A");
  EXPECT_EQ(bench.transport.Sent()[2].device.name, "D");
  EXPECT_EQ(bench.transport.Sent()[2].device.wport, 6002);
  // All answered at once, on three ports: in any order.
  std::vector<std::string> payloads;
  for (const ExchangeOutcome& outcome : bench.outcomes) payloads.push_back(outcome.payload);
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads, (std::vector<std::string>{"ANS-S001", "ANS-S002", "ANS-S003"}));
}

TEST(EngineDevices, RequestsHandedOverDuringTheRunAreDoneInIt) {
  Bench bench;
  std::size_t a = bench.engine.AddDevice(MakeTargetDevice("A", "127.0.0.2", 5000, 6000));
  bench.Submit(a, "S001", [&] { bench.Submit(a, "S002"); });
  bench.engine.Run();
  ASSERT_EQ(bench.outcomes.size(), 2u);
  EXPECT_EQ(bench.outcomes[1].payload, "ANS-S002");
  EXPECT_EQ(FrameTrace(bench.transport.Sent()), (std::vector<std::string>{"0:aS001", "5:bS002"}));
}

// A supply is asked for its next exchange only when nothing else is ready
// to go: with room for two replies, a third is taken in and waits for room,
// and the rest as replies make room. Requests handed over come first, a
// device's own come in order, and Run returns once the supply has none.
TEST(EngineDevices, ASupplyIsTakenInAsFramesCanGo) {
  Bench bench;
  bench.transport.SetRoom(2);
  std::vector<std::size_t> ids;
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"})
    ids.push_back(bench.engine.AddDevice(MakeTargetDevice(address, address, 5000, 6000)));
  // The supply's commands: devices 0 to 4, then device 0 again.
  std::vector<std::size_t> order{0, 1, 2, 3, 4, 0};
  std::vector<std::string> asked;  // "time:command" as each was taken in
  std::size_t next = 0;
  bench.engine.Supply([&](ExchangeRequest* request) {
    asked.push_back(std::to_string(bench.clock.NowMs() - kStart) + ":" +
                    (next < order.size() ? Numbered(static_cast<int>(next) + 1) : "none"));
    if (next == order.size()) return false;
    *request = {ids[order[next]], Numbered(static_cast<int>(next) + 1), 0,
                [&](const ExchangeOutcome& outcome) { bench.outcomes.push_back(outcome); }};
    ++next;
    return true;
  });
  bench.Submit(ids[4], "FIRST");
  bench.engine.Run();
  EXPECT_EQ(asked, (std::vector<std::string>{"0:S001", "0:S002", "5:S003", "5:S004", "10:S005",
                                             "10:S006", "15:none"}));
  EXPECT_EQ(FrameTrace(bench.transport.Sent()),
            (std::vector<std::string>{"0:aFIRST", "0:aS001", "5:aS002", "5:aS003", "10:aS004",
                                      "10:bS005", "15:bS006"}));
  ASSERT_EQ(bench.outcomes.size(), 7u);
  for (const ExchangeOutcome& outcome : bench.outcomes) EXPECT_TRUE(outcome.answered);
  EXPECT_EQ(bench.engine.Waiting(), 0u);
}

// The alarm rings at its time, the last one set in place of those before;
// Run goes on while one is set, also one set from the alarm itself, and
// an exchange handed over from it goes in the same run.
TEST(EngineAlarm, RingsAtTheTimeSetLast) {
  Bench bench;
  std::size_t a = bench.engine.AddDevice(MakeTargetDevice("A", "127.0.0.2", 5000, 6000));
  std::vector<long long> rang;
  bench.engine.OnAlarm([&] {
    rang.push_back(bench.clock.NowMs() - kStart);
    if (rang.size() == 1) bench.engine.SetAlarm(kStart + 700);
    if (rang.size() == 2) bench.Submit(a, "S002");
  });
  bench.engine.SetAlarm(kStart + 900);
  bench.engine.SetAlarm(kStart + 300);  // in place of 900
  bench.Submit(a, "S001");
  bench.engine.Run();
  EXPECT_EQ(rang, (std::vector<long long>{300, 700}));
  EXPECT_EQ(FrameTrace(bench.transport.Sent()), (std::vector<std::string>{"0:aS001", "700:bS002"}));
  bench.engine.SetAlarm(kStart + 2000);
  bench.engine.SetAlarm(-1);  // none: Run has nothing to wait for
  bench.engine.Run();
  EXPECT_EQ(rang.size(), 2u);
  EXPECT_EQ(bench.clock.NowMs() - kStart, 705);
}

TEST(EngineNotices, OneLineForEachThingThatWentWrong) {
  Schedule schedule{
      "",
      Settings(100),
      {kA},
      [](const Heard& frame) {
        if (frame.command == "S001")
          return std::vector<FakeReply>{
              {2, BuildReply(frame.letter, "ANS-S009"), Ipv4("127.0.0.99"), 0}, Reply(5, frame)};
        if (frame.command == "S002") return std::vector<FakeReply>{};
        if (frame.command == "S003")
          return std::vector<FakeReply>{{5, BuildReply('q', "ANS-S003"), 0, 0}};
        if (frame.command == "S004")
          return std::vector<FakeReply>{Reply(5, frame), Reply(6, frame), Reply(7, frame)};
        return std::vector<FakeReply>{Reply(5, frame)};
      },
      {Right(0, "S001", 5), Timeout(0, "S002", 105), Held(0, "S003", 205), Right(0, "S004", 210),
       Right(0, "S005", 215)},
      "0:aS001 5:bS002 105:cS003 205:dS004 210:eS005",
      "strangers=1 duplicate=2"};
  Played played = Play(schedule);
  Check(schedule, played);
  std::vector<std::pair<int, std::string>> expected = {
      {0, "ERROR: UDP reply timeout reached"},
      {0, "WARNING: packet sequence numbers do not match! Sent seqnum: 0x63 Reply seqnum: 0x71"},
      {0, "WARNING: bad packet checksum! 0x99 0xA7 (came 0x99, expected 0xA7)"},
      {0,
       "WARNING: dropped 2 copies of replies that answered already, the first: "
       "\"dANS-S004#A5\r\""},
      {-1, "WARNING: dropped a datagram from 127.0.0.99:5000, not from the device"},
  };
  EXPECT_EQ(played.notices, expected);
}

// A command too long for a frame is told once, as not sent, never as a
// failed send and a timeout; its error is the reason alone, as every other
// unsent exchange's is.
TEST(EngineNotices, ACommandTooLongForAFrameIsToldOnce) {
  std::string tooLong = "S001" + std::string(70, 'x');
  Schedule schedule{"",
                    Settings(100),
                    {kA},
                    AnswerAfter(5),
                    {Unsent(0, tooLong, -1, "command longer than 73 characters")},
                    "",
                    ""};
  Played played = Play(schedule);
  Check(schedule, played);
  std::vector<std::pair<int, std::string>> expected = {
      {0, "ERROR: command longer than 73 characters, not sent"}};
  EXPECT_EQ(played.notices, expected);
}

namespace {

/// A schedule on a network that fails, and the lines the engine must tell.
struct Failing {
  Schedule schedule;
  Mishaps mishaps;
  std::vector<std::pair<int, std::string>> notices;
};

/// Plays and checks each row, its notices and what it left waiting.
void PlayFailing(const std::vector<Failing>& rows) {
  for (const Failing& row : rows) {
    SCOPED_TRACE(row.schedule.what);
    Played played = Play(row.schedule, row.mishaps);
    Check(row.schedule, played);
    EXPECT_EQ(played.notices, row.notices);
    EXPECT_EQ(played.waiting, 0u) << "exchanges left waiting";
  }
}

// The fake's failures carry the layer's own status, whose text is the same on every system.
constexpr char kFailed[] = "no such channel";
constexpr char kCannotSendA[] = "WARNING: cannot send to 127.0.0.2:5000: no such channel";
constexpr char kTimeoutLine[] = "ERROR: UDP reply timeout reached";
constexpr char kCannotOpenA[] =
    "cannot open reply port 6000 (WPORT of 'A'): no such channel";

}  // namespace

// Each way the network can fail, and what the exchange it hits and the
// next one come to: the exact end, error, letter and time.
TEST(EngineFailures, EachCallOfTheNetworkThatFails) {
  PlayFailing({
      {{"a failed first send: not sent, at once; its letter unused, the next command takes it",
        Settings(100),
        {kA},
        AnswerAfter(5),
        {Unsent(0, "S001", 0, kFailed), Right(0, "S002", 5)},
        "0:aS002",
        ""},
       {{FailedCall(FakeCall::kSend, 0)}},
       {{0, kCannotSendA}, {0, kTimeoutLine}}},
      {{"a failed retry send: no reply when the retry was due, letter a still owed; the next "
        "takes b",
        Settings(100, 1),
        {kA},
        ByFrame({-1, 5}),
        {Timeout(0, "S001", 100), Right(0, "S002", 105)},
        "0:aS001 100:bS002",
        ""},
       {{FailedCall(FakeCall::kSend, 1)}},
       {{0, kCannotSendA}, {0, kTimeoutLine}}},
      {{"reply ports that cannot be opened: at the hand-over, nothing sent; the next command "
        "opens them and goes, another device meanwhile unhurt",
        Settings(100),
        {kA, kB},
        AnswerAfter(5),
        {NoPorts(0, "A001", 0, kCannotOpenA), Right(1, "B001", 5), Right(0, "A002", 5)},
        "0:aA002 0:aB001",
        ""},
       {{FailedCall(FakeCall::kOpenPorts, 0, "A")}},
       {}},
      {{"a failed wait while the reply is awaited: one warning, answered on time",
        Settings(100),
        {kA},
        AnswerAfter(5),
        {Right(0, "S001", 5), Right(0, "S002", 10)},
        "0:aS001 5:bS002",
        ""},
       {{FailedCall(FakeCall::kWait, 1)}},
       {{-1, "WARNING: cannot wait for replies: no such channel"}}},
      {{"a reply that cannot be read: one warning, it is read on the next pass, on time",
        Settings(100),
        {kA},
        AnswerAfter(5),
        {Right(0, "S001", 5), Right(0, "S002", 10)},
        "0:aS001 5:bS002",
        ""},
       {{FailedCall(FakeCall::kTake, 0)}},
       {{-1, "WARNING: cannot read a reply on port 6000: no such channel"}}},
  });
}

// A stop ends every exchange not done, at once, whatever it waits for: one
// in flight keeps the letter and time of its frames, those not sent tell
// none; the engine serves no more, and one handed over after ends at once.
TEST(EngineFailures, AStopEndsEveryExchangeNotDone) {
  const Place kA2{"A2", "127.0.0.2", 5001, 6000};  // kA's lane
  PlayFailing({
      {{"one in flight, one behind it, one waiting for its lane, one for its time",
        Settings(1000),
        {kA, kA2, kB},
        Silent(),
        {Stopped(0, "A001", 50), Stopped(0, "A002", 50), Stopped(1, "L001", 50),
         From(500, Stopped(2, "B001", 50))},
        "0:aA001",
        ""},
       {{}, 50},
       {}},
      {{"during a retry's wait",
        Settings(100, 2),
        {kA},
        Silent(),
        {Stopped(0, "S001", 150)},
        "0:aS001 100:aS001",
        ""},
       {{}, 150},
       {}},
      {{"after the last exchange was answered: nothing left to end",
        Settings(100),
        {kA},
        AnswerAfter(5),
        {Right(0, "S001", 5)},
        "0:aS001",
        ""},
       {{}, 20},
       {}},
  });
  for (long long stopAt : {50, 150, 20}) {
    SCOPED_TRACE(stopAt);
    Played played = Play({"", Settings(100, 2), {kA}, Silent(), {Timeout(0, "S001")}, "", ""},
                         {{}, stopAt});
    const Done& after = played.afterStop;
    ASSERT_EQ(after.calls, 1) << "a command handed over after the stop is told at once";
    EXPECT_EQ(after.atMs, stopAt);
    EXPECT_EQ(after.outcome.end, ExchangeEnd::kStopped);
    EXPECT_EQ(after.outcome.error, "stopping");
    EXPECT_EQ(after.outcome.letter, 0);
    EXPECT_EQ(after.outcome.elapsedMs, 0);
  }
}
