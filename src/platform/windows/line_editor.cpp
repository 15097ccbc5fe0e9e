// Reading a line at a console window through the console's own line input
// (ReadConsoleW): its editing keys and its history, which is one for both
// prompts, and Tab completion through the console's wake-up mask.
#include "line_editor.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "terminal.h"
#include "wake_waits.h"

volatile std::sig_atomic_t InterruptRequested = 0;

namespace {

// Room for the longest line the console takes, and more: a longer line is
// cut by the console and then refused as too long by the caller.
constexpr DWORD kLineRoom = 4096;

// The key the Ctrl-C handler puts into the console's input to end a read
// that Ctrl-C did not end (Wine's console goes on reading, the typed text
// kept): a control character no key of a keyboard types alone, in the
// read's wake-up mask.
constexpr wchar_t kWakeKey = 0x1F;
constexpr wchar_t kEscape = 0x1B;

// Set while a read of a line is under way, for the Ctrl-C handler.
volatile LONG Reading = 0;

CompletionSource Source = nullptr;
ShownWord Shown = nullptr;
EditorPrompt CurrentPrompt = EditorPrompt::kSelect;
HANDLE Input = INVALID_HANDLE_VALUE;

// Runs on a thread of its own: the wait for a reply is woken by hand.
// Ctrl-Break and closing the window end the program as usual.
// During a read, Ctrl-C ends it: a Windows console ends it itself, dropping
// the line; the key put in ends it where the console does not, and is passed
// over by the next read where it came too late.
BOOL WINAPI OnControlEvent(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  InterruptRequested = 1;
  WakeUDPWaits();
  if (Reading != 0) {
    INPUT_RECORD key{};
    key.EventType = KEY_EVENT;
    key.Event.KeyEvent.bKeyDown = TRUE;
    key.Event.KeyEvent.wRepeatCount = 1;
    key.Event.KeyEvent.uChar.UnicodeChar = kWakeKey;
    DWORD written = 0;
    if (!WriteConsoleInputW(Input, &key, 1, &written))
      std::fprintf(stderr, "\r\nombrel-console: cannot end the line's read: error %lu\r\n",
                   GetLastError());
  }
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

// The typed line dropped, as Ctrl-C leaves it, on a fresh row.
EditStatus Cancelled() {
  InterruptRequested = 0;
  Show("^C\r\n");
  return EditStatus::kCancelled;
}

// After a read that ended with no line and no Tab: Ctrl-C, whose handler
// may run a moment after the read returns, or the end of input.
EditStatus EndOrCancel() {
  for (int i = 0; i < 20 && !InterruptRequested; ++i) Sleep(5);
  if (!InterruptRequested) return EditStatus::kEnd;
  return Cancelled();
}

// Esc in the line: the console drew the typed text; blanks over it (and
// whatever it showed of the Esc) bring the line back to the bare prompt.
void ClearTyped(const std::wstring& typed, const char* prompt) {
  std::string drawn = "\r" + std::string(prompt);
  Show(drawn + std::string(typed.size() + 8, ' ') + drawn);
}

// Reads one piece of the line into `read`, `typed` already in it; false
// when the read failed.
bool ReadPiece(const std::wstring& typed, std::wstring* read) {
  static wchar_t buffer[kLineRoom];
  std::size_t initial = typed.size() < kLineRoom ? typed.size() : 0;
  typed.copy(buffer, initial);
  CONSOLE_READCONSOLE_CONTROL control{};
  control.nLength = sizeof control;
  control.nInitialChars = static_cast<ULONG>(initial);
  control.dwCtrlWakeupMask = (1u << L'\t') | (1u << kWakeKey) | (1u << kEscape);
  DWORD got = 0;
  InterlockedExchange(&Reading, 1);
  BOOL done = ReadConsoleW(Input, buffer, kLineRoom, &got, &control);
  InterlockedExchange(&Reading, 0);
  if (!done) return false;
  read->assign(buffer, got);
  return true;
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
  // UTF-8 text written by the program shows as text. (The wait's line is
  // drawn by DrawStatusLine, which finds out whether escapes are obeyed.)
  SetConsoleOutputCP(CP_UTF8);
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
    std::wstring read;
    if (!ReadPiece(typed, &read)) return EndOrCancel();
    // Ctrl-C came during the read: the line is dropped, whatever ended it.
    if (InterruptRequested) return Cancelled();
    std::size_t woken = read.find(kWakeKey);
    if (woken != std::wstring::npos) {
      // A key put in for a read that had ended already: passed over.
      typed = read.substr(0, woken);
      continue;
    }
    if (read.find(kEscape) != std::wstring::npos) {
      ClearTyped(read, text);
      typed.clear();
      continue;
    }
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
