// Test helpers on Windows: children on pipes through CreateProcess, the
// temp directory, and what Wine needs the tests to know.
#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": error " + std::to_string(GetLastError()));
}

std::wstring Wide(const std::string& text) {
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// One argument quoted as the C runtime splits a command line: backslashes
// are literal except before a quote.
std::wstring Quoted(const std::string& argument) {
  std::wstring arg = Wide(argument), quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

// A pipe whose end for the child is inherited and whose end for the test is not.
void MakePipe(HANDLE* childEnd, HANDLE* testEnd, bool childReads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 1 << 16)) Fail("CreatePipe");
  *childEnd = childReads ? read : write;
  *testEnd = childReads ? write : read;
  if (!SetHandleInformation(*testEnd, HANDLE_FLAG_INHERIT, 0)) Fail("SetHandleInformation");
}

void CloseIfOpen(void*& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

// Takes what `pipe` holds now into `into`; false once the writer has gone.
bool Drain(void* pipe, std::string* into) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
  while (available > 0) {
    char chunk[65536];
    DWORD got = 0;
    DWORD want = available < sizeof chunk ? available : sizeof chunk;
    if (!ReadFile(pipe, chunk, want, &got, nullptr)) return false;
    into->append(chunk, got);
    available -= got;
  }
  return true;
}

std::mutex StartMutex;  // one CreateProcess at a time: no child inherits another's pipes

}  // namespace

bool UnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

std::intptr_t HoldPortLock(int port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) Fail("WSAStartup for a port lock");
  SOCKET lock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (lock == INVALID_SOCKET) Fail("socket for a port lock");
  // Children inherit handles (their pipes): this one stays the test's.
  SetHandleInformation(reinterpret_cast<HANDLE>(lock), HANDLE_FLAG_INHERIT, 0);
  // Alone on the port even against sockets that ask for reuse.
  BOOL alone = TRUE;
  setsockopt(lock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&alone),
             sizeof alone);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return static_cast<std::intptr_t>(lock);
  int reason = WSAGetLastError();
  closesocket(lock);
  WSACleanup();
  if (reason != WSAEADDRINUSE && reason != WSAEACCES)
    throw std::runtime_error("lock port " + std::to_string(port) + ": error " +
                             std::to_string(reason));
  return -1;
}

void DropPortLock(std::intptr_t lock) {
  closesocket(static_cast<SOCKET>(lock));
  WSACleanup();
}

TempDir::TempDir() {
  std::random_device random;
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = base / ("ombrel-test-" + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temp directory under " + base.string());
}

ChildProcess::ChildProcess(const std::string& program, const std::string& dir,
                           const std::vector<std::string>& args, ChildIo io) {
  // Callers skip terminal tests first (NoTerminalReason).
  if (io == ChildIo::kTerminal) throw std::runtime_error("no pseudo-terminals on Windows");
  StartOnPipes(program, dir, args);
}

void ChildProcess::StartOnPipes(const std::string& program, const std::string& dir,
                                const std::vector<std::string>& args) {
  std::wstring command = Quoted(program);
  for (const std::string& arg : args) command += L" " + Quoted(arg);
  std::lock_guard<std::mutex> lock(StartMutex);
  // Children share the tests' console, so that Ctrl-Break can reach them;
  // under a test runner there may be none yet (then this makes one).
  static const bool console = GetConsoleWindow() != nullptr || AllocConsole();
  static_cast<void>(console);
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  MakePipe(&in, &stdin_, true);
  MakePipe(&out, &stdout_, false);
  MakePipe(&err, &stderr_, false);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = in;
  start.hStdOutput = out;
  start.hStdError = err;
  PROCESS_INFORMATION started{};
  // A process group of its own, so that Ctrl-Break reaches the child alone.
  BOOL made =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                     nullptr, Wide(dir).c_str(), &start, &started);
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!made) Fail(("CreateProcess " + program).c_str());
  CloseHandle(started.hThread);
  process_ = started.hProcess;
  pid_ = static_cast<pid_t>(started.dwProcessId);
}

void ChildProcess::StartOnTerminal(const std::string&, const std::string&,
                                   const std::vector<std::string>&) {}

ChildProcess::~ChildProcess() {
  if (!reaped_ && process_ != nullptr) {
    TerminateProcess(process_, 137);
    WaitForSingleObject(process_, 5000);
  }
  CloseInput();
  CloseOutput();
  CloseErrors();
  CloseIfOpen(process_);
}

bool ChildProcess::Write(std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    DWORD chunk = text.size() < (1u << 20) ? static_cast<DWORD>(text.size()) : (1u << 20);
    if (stdin_ == nullptr || !WriteFile(stdin_, text.data(), chunk, &written, nullptr))
      return false;
    text.remove_prefix(written);
  }
  return true;
}

// No terminals here: the callers have skipped (NoTerminalReason).
bool ChildProcess::WaitUntilKeyByKey(std::chrono::milliseconds) { return false; }

void ChildProcess::CloseInput() { CloseIfOpen(stdin_); }
void ChildProcess::CloseOutput() { CloseIfOpen(stdout_); }
void ChildProcess::CloseErrors() { CloseIfOpen(stderr_); }

// Anonymous pipes cannot be waited on: both are looked at every
// millisecond until something came or the time is up. False once stdout
// is closed.
bool ChildProcess::ReadSome(int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (stdout_ == nullptr) return false;
    std::size_t before = output_.size() + errors_.size();
    if (stderr_ != nullptr && !Drain(stderr_, &errors_)) CloseErrors();
    if (!Drain(stdout_, &output_)) {
      CloseOutput();
      return false;
    }
    if (output_.size() + errors_.size() > before || MillisecondsLeft(deadline) == 0) return true;
    Sleep(1);
  }
}

void ChildProcess::ReadLeftErrors(Clock::time_point deadline) {
  while (stderr_ != nullptr && MillisecondsLeft(deadline) > 0) {
    if (!Drain(stderr_, &errors_)) CloseErrors();
    if (stderr_ != nullptr) Sleep(1);
  }
}

ExitResult ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (reaped_) return result_;
  DWORD waited = WaitForSingleObject(process_, static_cast<DWORD>(limit.count()));
  DWORD code = 0;
  if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(process_, &code)) {
    reaped_ = true;
    result_.exited = true;
    result_.status = static_cast<int>(code);
  }
  return result_;
}

void ChildProcess::Kill() { TerminateProcess(process_, 137); }

void ChildProcess::RequestStop(int) {
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_)))
    Fail("GenerateConsoleCtrlEvent");
}

std::string ConsolePath() { return OMBREL_CONSOLE_PATH; }
std::string SimulatorPath() { return OMBREL_SIM_PATH; }
std::string SendPath() { return OMBREL_SEND_PATH; }
std::string ProgramLauncher() { return ""; }
std::string NoTerminalReason() {
  return "Windows has no pseudo-terminals; its console window is driven by hand";
}

OneCpu::OneCpu() {
  DWORD_PTR one = DWORD_PTR{1} << GetCurrentProcessorNumber();
  before_ = SetThreadAffinityMask(GetCurrentThread(), one);
  if (before_ == 0) Fail("SetThreadAffinityMask");
}

OneCpu::~OneCpu() { SetThreadAffinityMask(GetCurrentThread(), before_); }
