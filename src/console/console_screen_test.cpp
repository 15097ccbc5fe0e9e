// The real console in a real terminal, read as the operator's screen: a
// tmux window of a chosen size runs an interactive shell with job
// control, keys are typed into it, and what the window shows is read
// back row by row.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char kSelect[] = "select > ";
const char kPrompt[] = "OMBL UDP Console > ";
const char kLongName[] = "building-7-floor-3-rack-12-ombrel-controller-b";

// tmux from PATH, or empty when it is not installed.
std::string FindTmux() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/tmux";
    std::error_code ignored;
    if (std::filesystem::is_regular_file(candidate, ignored)) return candidate;
  }
  return "";
}

/// A tmux window `columns` wide holding an interactive shell in `dir`,
/// with its own server, ended with everything in it when the object goes.
class Screen {
 public:
  Screen(const std::string& tmux, const std::string& dir, int columns)
      : tmux_(tmux), dir_(dir), socket_(dir + "/tmux." + std::to_string(++count_)) {
    Tmux({"-f", "/dev/null", "new-session", "-d", "-s", "screen", "-x", std::to_string(columns),
          "-y", "40", "env PS1='$ ' HISTFILE=/dev/null bash --norc --noprofile -i", ";",
          "set-option", "-g", "status", "off"});
    started_ = WaitForRow("$", seconds(10));
  }
  ~Screen() { Tmux({"kill-server"}); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool started() const { return started_; }
  /// Types `text` as it is.
  void Type(const std::string& text) { Tmux({"send-keys", "-t", "screen", "-l", text}); }
  /// Presses keys by tmux's names for them: Enter, Left, C-z, ...
  void Press(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "screen"};
    args.insert(args.end(), keys.begin(), keys.end());
    Tmux(args);
  }
  /// Makes the window `columns` wide, as an operator widening it does.
  void Resize(int columns) {
    Tmux({"resize-window", "-t", "screen", "-x", std::to_string(columns)});
  }
  /// Types `line` and Enter.
  void Enter(const std::string& line) {
    if (!line.empty()) Type(line);
    Press({"Enter"});
  }
  /// The rows the window shows, trailing spaces and empty rows at the end dropped.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    std::stringstream shown(Tmux({"capture-pane", "-p", "-t", "screen"}));
    std::string row;
    while (std::getline(shown, row)) rows.push_back(row);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }
  /// The rows as one text, for messages.
  std::string Shown() {
    std::string text;
    for (const std::string& row : Rows()) text += "|" + row + "\n";
    return text;
  }
  /// Waits until the last row shown is `shown` (but for its trailing
  /// spaces, which a screen does not keep); false when `limit` passes first.
  bool WaitForRow(const std::string& shown, milliseconds limit) {
    std::string row = shown.substr(0, shown.find_last_not_of(' ') + 1);
    return WaitUntil([&row](const std::vector<std::string>& rows) {
      return !rows.empty() && rows.back() == row;
    }, limit);
  }
  /// The rows of the capture in which the last wait that succeeded saw what it waited for.
  const std::vector<std::string>& Matched() const { return matched_; }
  /// Waits until some row holds `text`.
  bool WaitForText(const std::string& text, milliseconds limit) {
    return WaitUntil([&text](const std::vector<std::string>& rows) {
      for (const std::string& row : rows)
        if (row.find(text) != std::string::npos) return true;
      return false;
    }, limit);
  }

 private:
  template <typename Test>
  bool WaitUntil(Test test, milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      std::vector<std::string> rows = Rows();
      if (test(rows)) {
        matched_ = std::move(rows);
        return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  std::string Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket_});
    return RunWithArgs(tmux_, dir_, args, {}, seconds(10)).output;
  }
  static inline int count_ = 0;  // a server of its own for each window
  std::string tmux_, dir_, socket_;
  std::vector<std::string> matched_;
  bool started_ = false;
};

class ConsoleScreenTest : public ConsoleDeviceTest {
 protected:
  void SetUp() override {
    if (!NoTerminalReason().empty()) GTEST_SKIP() << NoTerminalReason();
    if (!ProgramLauncher().empty())
      GTEST_SKIP() << "the console is built for another machine: the shell in the window "
                      "would have to start it through " << ProgramLauncher();
    tmux_ = FindTmux();
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed: the screen tests need it";
  }
  /// A window `columns` wide with the console started in its shell, by
  /// `command` after the console's path; false when it did not come up.
  bool StartConsole(int columns, const std::string& command = "") {
    screen_ = std::make_unique<Screen>(tmux_, dir_.path(), columns);
    if (!screen_->started()) return false;
    screen_->Enter(ConsolePath() + command);
    return screen_->WaitForRow(kSelect, seconds(5));
  }
  /// The commands of the frames the device received.
  std::vector<std::string> Commands() const { return ReceivedCommands(*device_); }
  /// Rows that hold `text`.
  int RowsWith(const std::string& text) {
    int count = 0;
    for (const std::string& row : screen_->Rows()) count += row.find(text) != std::string::npos;
    return count;
  }
  std::string tmux_;
  std::unique_ptr<Screen> screen_;
};

// A device that takes its time over every answer, so that the wait is shown.
TEST_F(ConsoleScreenTest, TheWaitFitsOneRowAndLeavesNothingBehind) {
  // Each reply comes once a capture of the window has shown the wait.
  HeldReplies held;
  StartDevice(held.Answering("SLOW"));
  dir_.Write("devlist.txt", DeviceRecord(kLongName, *device_));
  for (int columns : {40, 80}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    ASSERT_TRUE(StartConsole(columns)) << screen_->Shown();
    screen_->Enter(kLongName);
    ASSERT_TRUE(screen_->WaitForRow(kPrompt, seconds(5))) << screen_->Shown();
    int promptRows = RowsWith(kPrompt);
    screen_->Enter("RXR");
    ASSERT_TRUE(screen_->WaitForText("waiting", seconds(5))) << screen_->Shown();
    // The capture that showed the wait: by a later one the reply may have come.
    std::vector<std::string> rows = screen_->Matched();
    // One row, under the command, narrower than the window, the time in sight.
    EXPECT_EQ(rows[rows.size() - 2], kPrompt + std::string("RXR"));
    EXPECT_LT(rows.back().size(), static_cast<std::size_t>(columns));
    EXPECT_EQ(rows.back().find("waiting"), 0u) << rows.back();
    EXPECT_NE(rows.back().find(" s"), std::string::npos) << rows.back();
    held.Release();
    ASSERT_TRUE(screen_->WaitForRow(kPrompt, seconds(10))) << screen_->Shown();
    rows = screen_->Rows();
    EXPECT_EQ(RowsWith("waiting"), 0) << screen_->Shown();
    EXPECT_EQ(rows[rows.size() - 2], "SLOW") << screen_->Shown();
    EXPECT_EQ(rows[rows.size() - 3], kPrompt + std::string("RXR")) << screen_->Shown();
    EXPECT_EQ(RowsWith(kPrompt), promptRows + 1);
  }
}

// The width is read at every redraw: the line grows with the window.
TEST_F(ConsoleScreenTest, TheWaitFollowsTheWindowsWidth) {
  HeldReplies held;  // the reply comes once the wider line has shown
  StartDevice(held.Answering("SLOW"));
  dir_.Write("devlist.txt", DeviceRecord(kLongName, *device_));
  ASSERT_TRUE(StartConsole(40)) << screen_->Shown();
  screen_->Enter(kLongName);
  ASSERT_TRUE(screen_->WaitForRow(kPrompt, seconds(5))) << screen_->Shown();
  screen_->Enter("RXR");
  ASSERT_TRUE(screen_->WaitForText("waiting (127.0.0.2:", seconds(5))) << screen_->Shown();
  screen_->Resize(100);
  ASSERT_TRUE(screen_->WaitForText("waiting for building-7-floor", seconds(5))) << screen_->Shown();
  held.Release();
  ASSERT_TRUE(screen_->WaitForRow(kPrompt, seconds(5))) << screen_->Shown();
  EXPECT_EQ(RowsWith("waiting"), 0) << screen_->Shown();
}

TEST_F(ConsoleScreenTest, StopAndContinueKeepTheLineAndItsEditing) {
  StartDevice(FakeDevice::Answering("OK"));
  int frames = 0;
  for (const char* pipeline : {"", " | tee -i piped.out"}) {
    SCOPED_TRACE(pipeline);
    ASSERT_TRUE(StartConsole(100, pipeline)) << screen_->Shown();
    screen_->Enter("dev");
    ASSERT_TRUE(screen_->WaitForRow(kPrompt, seconds(5))) << screen_->Shown();
    screen_->Type("RZ");
    ASSERT_TRUE(screen_->WaitForRow(kPrompt + std::string("RZ"), seconds(5)));
    screen_->Press({"C-z"});
    ASSERT_TRUE(screen_->WaitForRow("$", seconds(5))) << screen_->Shown();
    EXPECT_EQ(RowsWith("Stopped"), 1) << screen_->Shown();
    screen_->Enter("fg");
    // The prompt and the line typed so far, drawn again.
    ASSERT_TRUE(screen_->WaitForRow(kPrompt + std::string("RZ"), seconds(5))) << screen_->Shown();
    screen_->Press({"Left"});
    screen_->Type("X");
    ASSERT_TRUE(screen_->WaitForRow(kPrompt + std::string("RXZ"), seconds(5))) << screen_->Shown();
    screen_->Enter("");
    ASSERT_TRUE(screen_->WaitForText("OK", seconds(5))) << screen_->Shown();
    // Stopped twice, and the second time at the other prompt, as soon as it shows.
    screen_->Enter("select");
    ASSERT_TRUE(screen_->WaitForRow(kSelect, seconds(5))) << screen_->Shown();
    screen_->Press({"C-z"});
    ASSERT_TRUE(screen_->WaitForRow("$", seconds(5))) << screen_->Shown();
    screen_->Enter("fg");
    ASSERT_TRUE(screen_->WaitForRow(kSelect, seconds(5))) << screen_->Shown();
    screen_->Type("dex");
    screen_->Press({"BSpace"});
    screen_->Enter("v");
    ASSERT_TRUE(screen_->WaitForRow(kPrompt, seconds(5))) << screen_->Shown();
    screen_->Enter("SYR");
    // Until the frame is out the last row is the prompt before it, still to show "SYR".
    frames += 2;
    ASSERT_TRUE(device_->WaitHandled(frames, seconds(5))) << screen_->Shown();
    ASSERT_TRUE(screen_->WaitForRow(kPrompt, seconds(5))) << screen_->Shown();
    EXPECT_EQ(RowsWith("^["), 0) << screen_->Shown();
    EXPECT_EQ(RowsWith("> OMBL"), 0) << screen_->Shown();
  }
  EXPECT_EQ(Commands(), (std::vector<std::string>{"RXZ", "SYR", "RXZ", "SYR"}));
}

TEST_F(ConsoleScreenTest, CtrlDLeavesACleanLineForTheShell) {
  StartDevice(FakeDevice::Answering("OK"));
  struct Case {
    bool chosen;
    std::string pipeline;
  } cases[] = {{false, ""}, {true, ""}, {false, " > out.txt"}, {true, " | tee -i out.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE((c.chosen ? "command prompt" : "selection prompt") + c.pipeline);
    ASSERT_TRUE(StartConsole(80, c.pipeline)) << screen_->Shown();
    const char* prompt = kSelect;
    if (c.chosen) {
      screen_->Enter("dev");
      ASSERT_TRUE(screen_->WaitForRow(kPrompt, seconds(5))) << screen_->Shown();
      prompt = kPrompt;
    }
    screen_->Press({"C-d"});
    ASSERT_TRUE(screen_->WaitForRow("$", seconds(5))) << screen_->Shown();
    // The prompt stays on its row, the shell's starts a row of its own.
    std::vector<std::string> rows = screen_->Rows();
    std::string shown = std::string(prompt, std::strlen(prompt) - 1);
    EXPECT_TRUE(rows[rows.size() - 2] == shown ||
                (rows[rows.size() - 2].empty() && rows[rows.size() - 3] == shown))
        << screen_->Shown();
    EXPECT_EQ(RowsWith("^D"), 0) << screen_->Shown();
  }
}

TEST_F(ConsoleScreenTest, WithOutputPipedLinesAreEditedAndTheOutputIsAsPiped) {
  StartDevice(FakeDevice::Answering("OK"));
  // The lines as they finally go out, and the bytes a piped run writes for them.
  const std::string lines = "nobody\ndev\nRXZ\nSYR\nexit\n";
  RunResult piped = Run(lines);
  ASSERT_TRUE(piped.exit.exited);
  struct Case {
    std::string pipeline;
    bool outputShown;  // whether the output comes back to the screen
  } cases[] = {{" | tee -i piped.out > /dev/null", false}, {" | tee -i piped.out", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipeline);
    ASSERT_TRUE(StartConsole(100, c.pipeline)) << screen_->Shown();
    // A line dropped with Ctrl-C is no part of the output.
    screen_->Type("dropped");
    ASSERT_TRUE(screen_->WaitForRow("select > dropped", seconds(5))) << screen_->Shown();
    screen_->Press({"C-c"});
    ASSERT_TRUE(screen_->WaitForRow(kSelect, seconds(5))) << screen_->Shown();
    screen_->Type("nobodx");
    screen_->Press({"BSpace"});
    screen_->Enter("y");
    ASSERT_TRUE(screen_->WaitForRow(kSelect, seconds(5))) << screen_->Shown();
    screen_->Enter("dev");
    ASSERT_TRUE(screen_->WaitForRow(kPrompt, seconds(5))) << screen_->Shown();
    screen_->Type("RZ");
    screen_->Press({"Left"});
    screen_->Enter("X");
    ASSERT_TRUE(screen_->WaitForRow(kPrompt, seconds(5))) << screen_->Shown();
    screen_->Type("SYX");
    screen_->Press({"BSpace"});
    screen_->Enter("R");
    ASSERT_TRUE(screen_->WaitForRow(kPrompt, seconds(5))) << screen_->Shown();
    screen_->Enter("exit");
    ASSERT_TRUE(screen_->WaitForRow("$", seconds(5))) << screen_->Shown();
    EXPECT_EQ(FileText(dir_.path() + "/piped.out"), piped.output);
    // Each line as typed after its prompt, each prompt drawn once.
    for (const char* row : {"select > nobody", "select > dev", "OMBL UDP Console > RXZ",
                            "OMBL UDP Console > SYR", "OMBL UDP Console > exit"})
      EXPECT_EQ(RowsWith(row), 1) << row << " in\n" << screen_->Shown();
    EXPECT_EQ(RowsWith("select > select"), 0) << screen_->Shown();
    EXPECT_EQ(RowsWith("> OMBL"), 0) << screen_->Shown();
    EXPECT_EQ(RowsWith("No such device name."), c.outputShown ? 1 : 0) << screen_->Shown();
    EXPECT_EQ(RowsWith("OK"), c.outputShown ? 2 : 0) << screen_->Shown();
  }
  EXPECT_EQ(Commands(), (std::vector<std::string>{"RXZ", "SYR", "RXZ", "SYR", "RXZ", "SYR"}));
}

}  // namespace
