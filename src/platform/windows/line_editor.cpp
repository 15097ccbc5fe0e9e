// Reading a line at a console window through the console's own line input
// (ReadConsoleW): its editing keys and its history, which is one for both
// prompts, and Tab completion through the console's wake-up mask.
#include "line_editor.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/windows/wake_waits.h"
#include "terminal.h"

volatile std::sig_atomic_t InterruptRequested = 0;

namespace {

// Room for the longest line the console takes, and more: a longer line is
// cut by the console and then refused as too long by the caller.
constexpr DWORD kLineRoom = 4096;

CompletionSource Source = nullptr;
ShownWord Shown = nullptr;
EditorPrompt CurrentPrompt = EditorPrompt::kSelect;
HANDLE Input = INVALID_HANDLE_VALUE;

// Runs on a thread of its own: the wait for a reply is woken by hand.
// Ctrl-Break and closing the window end the program as usual.
BOOL WINAPI OnControlEvent(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  InterruptRequested = 1;
  WakeUDPWaits();
  return TRUE;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  return bytes;
}

std::wstring Wide(const std::string& bytes) {
  if (bytes.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), size);
  return text;
}

void Show(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Lists the candidates below the line, as a shell does.
void ListCandidates(const std::vector<std::string>& words) {
  std::string list = "\r\n";
  for (const std::string& word : words) list += Shown(word) + "  ";
  Show(list + "\r\n");
}

// Tab in `typed`: what the line becomes, the rest of the common start of
// the words that fit added, the candidates listed when several fit and
// none is longer. The line is drawn again from the prompt whatever the
// console showed of the Tab (it ends its read there).
std::string Completed(const std::string& typed, const char* prompt) {
  Completion found =
      CompleteFrom(typed, Source != nullptr ? Source(CurrentPrompt) : std::vector<std::string>{});
  bool longer = found.common.size() > typed.size();
  if (!longer && found.matches.size() > 1) ListCandidates(found.matches);
  std::string line = longer ? found.common : typed;
  // Blanks over whatever the Tab left (a tab stop at most), with no escape
  // sequences: not every console obeys them.
  std::string drawn = "\r" + std::string(prompt) + line;
  Show(drawn + std::string(8, ' ') + drawn);
  return line;
}

// After a read that ended with no line and no Tab: Ctrl-C, whose handler
// may run a moment after the read returns, or the end of input.
EditStatus EndOrCancel() {
  for (int i = 0; i < 20 && !InterruptRequested; ++i) Sleep(5);
  if (!InterruptRequested) return EditStatus::kEnd;
  InterruptRequested = 0;
  return EditStatus::kCancelled;
}

}  // namespace

bool StartLineEditor(CompletionSource source, ShownWord shown) {
  if (!IsTerminal(StdStream::kInput) || !IsTerminal(StdStream::kOutput)) return false;
  Input = GetStdHandle(STD_INPUT_HANDLE);
  // The console's line input, its echo and its history, with Ctrl-C as an event.
  DWORD mode = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT | ENABLE_INSERT_MODE |
               ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE;
  if (!SetConsoleMode(Input, mode)) {
    std::fprintf(stderr, "ombrel-console: cannot set the console's input mode: error %lu\n",
                 GetLastError());
    return false;
  }
  // UTF-8 text written by the program shows as text, and the escapes that
  // redraw the wait's line are obeyed, not printed.
  SetConsoleOutputCP(CP_UTF8);
  for (DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE output = GetStdHandle(stream);
    DWORD outputMode = 0;
    if (GetConsoleMode(output, &outputMode))
      SetConsoleMode(output,
                     outputMode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  if (!SetConsoleCtrlHandler(OnControlEvent, TRUE)) return false;
  Source = source;
  Shown = shown;
  return true;
}

EditStatus ReadEditedLine(EditorPrompt prompt, const char* text, std::string_view* line) {
  static std::string finished;
  CurrentPrompt = prompt;
  InterruptRequested = 0;
  Show(text);
  std::wstring typed;
  for (;;) {
    static wchar_t buffer[kLineRoom];
    typed.copy(buffer, typed.size() < kLineRoom ? typed.size() : kLineRoom - 1);
    CONSOLE_READCONSOLE_CONTROL control{};
    control.nLength = sizeof control;
    control.nInitialChars = static_cast<ULONG>(typed.size() < kLineRoom ? typed.size() : 0);
    control.dwCtrlWakeupMask = 1u << L'\t';
    DWORD got = 0;
    if (!ReadConsoleW(Input, buffer, kLineRoom, &got, &control)) return EndOrCancel();
    std::wstring read(buffer, got);
    std::size_t tab = read.find(L'\t');
    if (tab != std::wstring::npos) {
      // The console hands back the line up to the Tab; completion acts on that.
      std::string before = Utf8(read.substr(0, tab));
      typed = Wide(Completed(before, text));
      continue;
    }
    std::size_t end = read.find(L"\r\n");
    // Ctrl-Z then Enter at the start of a line is the console's end of input.
    if (end == std::wstring::npos || (end > 0 && read[0] == L'\x1a')) return EndOrCancel();
    finished = Utf8(read.substr(0, end));
    *line = finished;
    return EditStatus::kLine;
  }
}

// The console keeps the history of its line input itself.
void AddToHistory(EditorPrompt, std::string_view) {}
