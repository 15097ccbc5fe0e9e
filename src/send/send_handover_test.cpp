// ombrel-send runs one after another on one reply port, real processes on
// real sockets: each goes on from the letters the one before left, so that
// a reply still on its way to an earlier run is never taken for a later
// run's; and a run that finds the port held says who holds it.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device_side.h"
#include "frame_protocol.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string AnswerTo(std::string_view command) { return "ANS-" + std::string(command); }

// One device, "lab-3", and the runs of ombrel-send at it.
class SendHandoverTest : public ::testing::Test {
 protected:
  void Start(FakeDevice::Handler handler) {
    device_ = std::make_unique<FakeDevice>(std::move(handler), wport_);
    dir_.Write("devlist.txt", "lab-3 " + std::string(DeviceAddress()) + " " +
                                  std::to_string(device_->rport()) + " " +
                                  std::to_string(wport_) + "\n");
  }
  RunResult Send(const std::vector<std::string>& args) {
    return RunWithArgs(SendPath(), dir_.path(), args);
  }
  // The folder of the ledger files, as the test environment points the programs at it.
  static std::string LedgerFolder() {
#ifdef _WIN32
    return std::string(std::getenv("LOCALAPPDATA")) + "\\ombrel";
#else
    return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/ombrel";
#endif
  }
  TempDir dir_;
  int wport_ = FreeUdpPort();
  std::unique_ptr<FakeDevice> device_;
};

// The device answers every other frame (the 2nd, the 4th...), each just
// after the late reply to the frame before it, whose run timed out and
// ended: so every answered run meets the reply meant for the run before.
TEST_F(SendHandoverTest, RunsInARowNeverTakeAnEarlierRunsLateReply) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  auto unanswered = std::make_shared<std::string>();
  Start([unanswered](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
    std::string reply = BuildReply(frame.letter, AnswerTo(frame.command));
    if (index % 2 == 0) {
      *unanswered = reply;
      return;
    }
    device.Send(*unanswered);
    device.Send(reply);
  });
  constexpr int kRuns = 10;
  int wrong = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::string command = "CMD" + std::to_string(run);
    SCOPED_TRACE(command);
    RunResult result = Send({"-t", "100", "lab-3", command});
    bool answered = run % 2 == 1;
    EXPECT_EQ(result.exit.status, answered ? 0 : 1) << result.errors;
    EXPECT_EQ(result.output, answered ? AnswerTo(command) + "\n" : "");
    if (answered && result.output != AnswerTo(command) + "\n") ++wrong;
    if (!answered) continue;
    char before = static_cast<char>('a' + run - 1);
    EXPECT_NE(result.errors.find("lab-3: WARNING: dropped a late reply to an earlier command: \"" +
                                 std::string(1, before) + AnswerTo("CMD" + std::to_string(run - 1)) +
                                 "#"),
              std::string::npos)
        << result.errors;
  }
  EXPECT_EQ(wrong, 0);
  // Every run took a letter of its own: none reused one still owed.
  std::vector<std::string> frames = device_->frames();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kRuns));
  for (int run = 0; run < kRuns; ++run)
    EXPECT_EQ(frames[run][1], static_cast<char>('a' + run)) << "run " << run;
}

TEST_F(SendHandoverTest, APortHeldByAnotherRunIsToldWithItsHolder) {
  Start([](FakeDevice&, std::string_view, int) {});  // silent: the first run waits its timeout
  ChildProcess holder(SendPath(), dir_.path(), {"-t", "60000", "lab-3", "HOLD"});
  ASSERT_TRUE(device_->WaitHandled(1, kStartLimit)) << "the first run's frame never came";
  RunResult second = Send({"-t", "100", "lab-3", "NEXT"});
  EXPECT_EQ(second.exit.status, 2);
  EXPECT_EQ(second.errors, "ombrel-send: reply port " + std::to_string(wport_) +
                               " (WPORT of 'lab-3') is held by ombrel-send, pid " +
                               std::to_string(holder.pid()) + "\n");
  holder.Kill();
  holder.Wait(kStartLimit);
  // Killed while holding it: the port and the file's lock go with the process.
  RunResult third = Send({"-t", "100", "lab-3", "NEXT"});
  EXPECT_EQ(third.errors, "lab-3: ERROR: UDP reply timeout reached\n");
  EXPECT_EQ(device_->frames().back()[1], 'b') << "the killed run's letter is still owed";
}

TEST_F(SendHandoverTest, ADamagedLedgerIsReplacedWithOneWarning) {
  Start(FakeDevice::Answering("UP"));
  ASSERT_EQ(Send({"lab-3", "RXR"}).output, "UP\n");
  std::vector<std::string> files;  // of this test's reply port
  std::string suffix = "-" + std::to_string(wport_);
  for (const auto& entry : fs::directory_iterator(LedgerFolder())) {
    std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      files.push_back(entry.path().string());
  }
  ASSERT_EQ(files.size(), 1u) << "one ledger file for the one reply port";
  std::ofstream(files[0], std::ios::binary | std::ios::trunc) << std::string(5000, 'x');
  RunResult run = Send({"lab-3", "RXR", "RXR"});
  EXPECT_EQ(run.output, "UP\nUP\n");
  EXPECT_EQ(run.errors, "ombrel-send: WARNING: replaced " + files[0] + " (not a letter ledger)\n");
  EXPECT_EQ(Send({"lab-3", "RXR"}).errors, "") << "the new file is sound";
}

#ifndef _WIN32
TEST_F(SendHandoverTest, WithoutAFolderOfItsOwnARunSaysSoOnceAndGoesOn) {
  Start(FakeDevice::Answering("UP"));
  std::string folder = LedgerFolder();
  fs::create_directories(folder);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  RunResult run = Send({"lab-3", "RXR", "RXR"});
  EXPECT_EQ(run.output, "UP\nUP\n");
  EXPECT_EQ(run.exit.status, 0);
  EXPECT_EQ(run.errors, "ombrel-send: WARNING: the letters of reply port " + std::to_string(wport_) +
                            " are kept in this process only: " + folder +
                            " lets other users in (mode 0755; it must be 0700)\n");
}
#endif

}  // namespace
