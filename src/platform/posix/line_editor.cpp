#include "line_editor.h"

#include <histedit.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "terminal.h"
#include "terminal_text.h"

volatile std::sig_atomic_t InterruptRequested = 0;

namespace {

EditLine* Editor = nullptr;
History* Histories[2] = {nullptr, nullptr};
EditorPrompt CurrentPrompt = EditorPrompt::kSelect;
const char* PromptText = "";
CompletionSource Source = nullptr;
volatile std::sig_atomic_t ResizeRequested = 0;

History* HistoryOf(EditorPrompt prompt) { return Histories[prompt == EditorPrompt::kCommand]; }

char* ShowPrompt(EditLine*) { return const_cast<char*>(PromptText); }

void OnInterrupt(int) { InterruptRequested = 1; }
void OnResize(int) { ResizeRequested = 1; }

bool InstallHandler(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, nullptr) == 0) return true;
  std::perror("ombrel-console: sigaction");
  return false;
}

int OutputColumns() {
  int columns = TerminalColumns(StdStream::kOutput);
  return columns > 0 ? columns : 80;
}

// Lists several candidates below the line, in columns, as a shell does.
void ListCandidates(const std::vector<std::string>& words) {
  std::size_t width = 0;
  for (const std::string& word : words) width = std::max(width, word.size());
  width += 2;
  std::size_t columns =
      std::max<std::size_t>(1, static_cast<std::size_t>(OutputColumns()) / width);
  std::fputs("\r\n", stdout);
  for (std::size_t i = 0; i < words.size(); ++i) {
    bool last = (i + 1) % columns == 0 || i + 1 == words.size();
    // Names may come from a device list the operator did not write.
    std::string shown = VisibleText(words[i]);
    std::fputs(shown.c_str(), stdout);
    if (last) {
      std::fputs("\r\n", stdout);
    } else {
      for (std::size_t pad = shown.size(); pad < width; ++pad) std::fputc(' ', stdout);
    }
  }
  std::fflush(stdout);
}

unsigned char Complete(EditLine* editor, int) {
  const LineInfo* info = el_line(editor);
  std::string_view typed(info->buffer, static_cast<std::size_t>(info->cursor - info->buffer));
  Completion found =
      CompleteFrom(typed, Source != nullptr ? Source(CurrentPrompt) : std::vector<std::string>{});
  if (found.matches.empty()) return CC_ERROR;
  if (found.common.size() > typed.size()) {
    std::string rest = found.common.substr(typed.size());
    // A word the editor cannot take (not valid in the terminal's encoding) is no completion.
    return el_insertstr(editor, rest.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
  }
  if (found.matches.size() == 1) return CC_NORM;
  ListCandidates(found.matches);
  return CC_REDISPLAY;
}

}  // namespace

bool StartLineEditor(CompletionSource source) {
  if (!IsTerminal(StdStream::kInput) || !IsTerminal(StdStream::kOutput)) return false;
  // The terminal's encoding, so that typed UTF-8 is taken as characters.
  std::setlocale(LC_CTYPE, "");
  Editor = el_init("ombrel-console", stdin, stdout, stderr);
  if (Editor == nullptr) {
    std::fputs("ombrel-console: cannot start the line editor\n", stderr);
    return false;
  }
  for (History*& list : Histories) {
    list = history_init();
    HistEvent event;
    history(list, &event, H_SETSIZE, 500);
    history(list, &event, H_SETUNIQUE, 1);
  }
  Source = source;
  el_set(Editor, EL_EDITOR, "emacs");
  el_set(Editor, EL_PROMPT, ShowPrompt);
  el_set(Editor, EL_ADDFN, "ombrel-complete", "complete a word", Complete);
  el_set(Editor, EL_BIND, "^I", "ombrel-complete", nullptr);
  // Home and End as most terminals send them, besides Ctrl-A and Ctrl-E.
  for (const char* key : {"\033[H", "\033OH", "\033[1~"})
    el_set(Editor, EL_BIND, key, "ed-move-to-beg", nullptr);
  for (const char* key : {"\033[F", "\033OF", "\033[4~"})
    el_set(Editor, EL_BIND, key, "ed-move-to-end", nullptr);
  el_set(Editor, EL_BIND, "\033[3~", "ed-delete-next-char", nullptr);
  el_set(Editor, EL_BIND, "^W", "ed-delete-prev-word", nullptr);
  el_set(Editor, EL_BIND, "^U", "em-kill-line", nullptr);
  // Outside el_gets, Ctrl-C restarts what it interrupts (a write to a
  // terminal held by Ctrl-S, say), except poll, which never restarts: so it
  // ends a reply wait and nothing else.
  InstallHandler(SIGINT, OnInterrupt, SA_RESTART);
  InstallHandler(SIGWINCH, OnResize, SA_RESTART);
  return true;
}

EditStatus ReadEditedLine(EditorPrompt prompt, const char* text, std::string_view* line) {
  CurrentPrompt = prompt;
  PromptText = text;
  el_set(Editor, EL_HIST, history, HistoryOf(prompt));
  if (ResizeRequested) {
    ResizeRequested = 0;
    el_resize(Editor);
  }
  InterruptRequested = 0;
  int count = 0;
  // Inside el_gets, Ctrl-C must end the read of the terminal with EINTR, or
  // the key would do nothing until the next key.
  InstallHandler(SIGINT, OnInterrupt, 0);
  const char* got = el_gets(Editor, &count);
  InstallHandler(SIGINT, OnInterrupt, SA_RESTART);
  if (InterruptRequested) {
    InterruptRequested = 0;
    // What el_gets gave back is the unfinished line: never used.
    el_reset(Editor);
    return EditStatus::kCancelled;
  }
  if (got == nullptr || count <= 0) return EditStatus::kEnd;
  std::size_t length = static_cast<std::size_t>(count);
  if (std::strlen(got) < length) {
    // A NUL typed with a quoting key cut the text the editor gave back:
    // hand on a line that holds a NUL, which is rejected, never the cut one.
    static const char kNul[1] = {'\0'};
    *line = std::string_view(kNul, 1);
    return EditStatus::kLine;
  }
  if (got[length - 1] == '\n') --length;
  *line = std::string_view(got, length);
  return EditStatus::kLine;
}

void AddToHistory(EditorPrompt prompt, std::string_view line) {
  if (Editor == nullptr || line.empty()) return;
  HistEvent event;
  std::string text(line);
  history(HistoryOf(prompt), &event, H_ENTER, text.c_str());
}
