#include "line_editor.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <histedit.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "terminal.h"

volatile std::sig_atomic_t InterruptRequested = 0;

namespace {

// libedit is loaded only once a terminal asks for it: a piped run never
// maps it, nor the terminal libraries it pulls in.
struct Libedit {
  EditLine* (*el_init)(const char*, FILE*, FILE*, FILE*);
  int (*el_set)(EditLine*, int, ...);
  const char* (*el_gets)(EditLine*, int*);
  const LineInfo* (*el_line)(EditLine*);
  int (*el_insertstr)(EditLine*, const char*);
  void (*el_deletestr)(EditLine*, int);
  int (*el_cursor)(EditLine*, int);
  void (*el_reset)(EditLine*);
  void (*el_resize)(EditLine*);
  History* (*history_init)();
  int (*history)(History*, HistEvent*, int, ...);
};
Libedit Api;

EditLine* Editor = nullptr;
std::FILE* EditorOut = nullptr;  // the terminal the editor draws on
History* Histories[2] = {nullptr, nullptr};
EditorPrompt CurrentPrompt = EditorPrompt::kSelect;
const char* PromptText = "";
CompletionSource Source = nullptr;
ShownWord Shown = nullptr;
// The terminal's settings as the shell left them, given back to it while
// the program is stopped.
termios ShellMode;
bool HaveShellMode = false;
// Ctrl-Z ignored by whoever started the program (a shell without job
// control): it stays ignored.
bool StopIgnored = false;
volatile std::sig_atomic_t ResizeRequested = 0;
volatile std::sig_atomic_t ContinueRequested = 0;
// Set once the prompt of the line being read went to standard output.
bool PromptCopied = false;

template <typename Function>
bool Resolve(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
  return *function != nullptr;
}

// Loads libedit, or says in one line why the line editor is off.
bool LoadLibedit() {
  void* library = dlopen(OMBREL_LIBEDIT_SONAME, RTLD_NOW | RTLD_LOCAL);
  bool found =
      library != nullptr && Resolve(library, "el_init", &Api.el_init) &&
      Resolve(library, "el_set", &Api.el_set) && Resolve(library, "el_gets", &Api.el_gets) &&
      Resolve(library, "el_line", &Api.el_line) &&
      Resolve(library, "el_insertstr", &Api.el_insertstr) &&
      Resolve(library, "el_deletestr", &Api.el_deletestr) &&
      Resolve(library, "el_cursor", &Api.el_cursor) &&
      Resolve(library, "el_reset", &Api.el_reset) &&
      Resolve(library, "el_resize", &Api.el_resize) &&
      Resolve(library, "history_init", &Api.history_init) &&
      Resolve(library, "history", &Api.history);
  if (found) return true;
  const char* reason = dlerror();
  std::fprintf(stderr, "ombrel-console: line editing is off (%s); lines are read as typed\n",
               reason != nullptr ? reason : OMBREL_LIBEDIT_SONAME " lacks a function");
  return false;
}

History* HistoryOf(EditorPrompt prompt) { return Histories[prompt == EditorPrompt::kCommand]; }

char* ShowPrompt(EditLine*) { return const_cast<char*>(PromptText); }

void OnInterrupt(int) { InterruptRequested = 1; }
void OnResize(int) { ResizeRequested = 1; }
void OnContinue(int) { ContinueRequested = 1; }

bool InstallHandler(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, nullptr) == 0) return true;
  std::perror("ombrel-console: sigaction");
  return false;
}

// Ctrl-Z while a line is edited: the shell gets its terminal settings
// back for as long as the program is stopped, and the editor's come back
// on continuing. Only async-signal-safe calls here.
void OnStop(int) {
  int saved = errno;
  termios editing;
  bool haveEditing = tcgetattr(STDIN_FILENO, &editing) == 0;
  if (haveEditing && HaveShellMode) tcsetattr(STDIN_FILENO, TCSADRAIN, &ShellMode);
  struct sigaction stop {}, previous {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, &previous);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(SIGTSTP);  // stopped here until continued
  sigaction(SIGTSTP, &previous, nullptr);
  if (haveEditing) tcsetattr(STDIN_FILENO, TCSADRAIN, &editing);
  ContinueRequested = 1;
  errno = saved;
}

// Handlers while el_gets reads: none restarts the read, so that each one's
// work is done at once (see ReadKey). Outside el_gets, Ctrl-C restarts what
// it interrupts (a write to a terminal held by Ctrl-S, say), except poll,
// which never restarts: so it ends a reply wait and nothing else; Ctrl-Z
// and continuing are left to the system, the terminal being in the shell's
// mode then.
void HandleSignals(bool reading) {
  int flags = reading ? 0 : SA_RESTART;
  InstallHandler(SIGINT, OnInterrupt, flags);
  InstallHandler(SIGWINCH, OnResize, flags);
  if (StopIgnored) return;
  InstallHandler(SIGTSTP, reading ? OnStop : SIG_DFL, 0);
  InstallHandler(SIGCONT, reading ? OnContinue : SIG_DFL, 0);
}

// Reads one character of the terminal for the editor, decoded in the
// terminal's encoding. A signal ends the read (EINTR): Ctrl-C ends el_gets
// too; after a resize the editor takes the new width; after a stop the
// prompt and the line typed so far are drawn again, the shell having
// written over the screen meanwhile.
int ReadKey(EditLine*, wchar_t* key) {
  std::mbstate_t state{};
  for (;;) {
    // A Ctrl-C that came before the read began would not end it.
    if (InterruptRequested) return -1;
    char byte;
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno != EINTR) return -1;
      if (ResizeRequested) {
        ResizeRequested = 0;
        Api.el_resize(Editor);
      }
      if (ContinueRequested) {
        ContinueRequested = 0;
        Api.el_set(Editor, EL_REFRESH);
      }
      continue;
    }
    std::size_t used = std::mbrtowc(key, &byte, 1, &state);
    if (used == static_cast<std::size_t>(-2)) continue;  // more bytes of one character
    // A byte the encoding cannot take is dropped, never guessed at.
    if (used == static_cast<std::size_t>(-1)) {
      state = std::mbstate_t{};
      continue;
    }
    return 1;
  }
}

int OutputColumns() {
  int columns = TerminalColumns(EditorOut == stdout ? StdStream::kOutput : StdStream::kInput);
  return columns > 0 ? columns : 80;
}

// Lists several candidates below the line, in columns, as a shell does.
void ListCandidates(const std::vector<std::string>& words) {
  std::size_t width = 0;
  for (const std::string& word : words) width = std::max(width, word.size());
  width += 2;
  std::size_t columns =
      std::max<std::size_t>(1, static_cast<std::size_t>(OutputColumns()) / width);
  std::fputs("\r\n", EditorOut);
  for (std::size_t i = 0; i < words.size(); ++i) {
    bool last = (i + 1) % columns == 0 || i + 1 == words.size();
    std::string shown = Shown(words[i]);
    std::fputs(shown.c_str(), EditorOut);
    if (last) {
      std::fputs("\r\n", EditorOut);
    } else {
      for (std::size_t pad = shown.size(); pad < width; ++pad) std::fputc(' ', EditorOut);
    }
  }
  std::fflush(EditorOut);
}

unsigned char Complete(EditLine* editor, int) {
  const LineInfo* info = Api.el_line(editor);
  std::string_view typed(info->buffer, static_cast<std::size_t>(info->cursor - info->buffer));
  Completion found =
      CompleteFrom(typed, Source != nullptr ? Source(CurrentPrompt) : std::vector<std::string>{});
  if (found.matches.empty()) return CC_ERROR;
  if (found.common.size() > typed.size()) {
    std::string rest = found.common.substr(typed.size());
    // A word the editor cannot take (not valid in the terminal's encoding) is no completion.
    return Api.el_insertstr(editor, rest.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
  }
  if (found.matches.size() == 1) return CC_NORM;
  ListCandidates(found.matches);
  return CC_REDISPLAY;
}

// Ctrl-D: the end on an empty line, drawn as nothing (the editor's own
// key would leave "^D" on the screen); elsewhere it deletes the character
// under the cursor.
unsigned char EndOrDelete(EditLine* editor, int) {
  const LineInfo* info = Api.el_line(editor);
  if (info->buffer == info->lastchar) return CC_EOF;
  if (info->cursor == info->lastchar) return CC_ERROR;
  Api.el_cursor(editor, 1);
  Api.el_deletestr(editor, 1);
  return CC_REFRESH;
}

// The terminal to draw on: standard output when it is one, else standard
// error, else the process's terminal; null when there is none.
std::FILE* DrawingStream() {
  if (IsTerminal(StdStream::kOutput)) return stdout;
  if (IsTerminal(StdStream::kError)) return stderr;
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* tty = fdopen(fd, "w");
  if (tty == nullptr) close(fd);
  return tty;
}

// Output through a pipe may come back to this terminal (| tee log): the
// reader is given a moment to take what was written and show it, so that
// the prompt is drawn after it, not into it. A reader that does not read
// (| less, a full disk) is not waited for beyond a fifth of a second. A
// failed fstat or FIONREAD only means there is nothing to wait for.
void AwaitOutputReader() {
  struct stat info {};
  if (fstat(STDOUT_FILENO, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  const timespec slice{0, 5 * 1000 * 1000};
  for (int waited = 0; waited < 40; ++waited) {
    int pending = 0;
    if (ioctl(STDOUT_FILENO, FIONREAD, &pending) != 0) return;
    if (pending == 0) break;
    nanosleep(&slice, nullptr);  // EINTR: the loop is bounded anyway
  }
  // The reader has taken it all; its write to the terminal follows, given
  // the time a busy machine may take to run it. Nobody types that fast.
  const timespec grace{0, 20 * 1000 * 1000};
  nanosleep(&grace, nullptr);
}

// Standard output is not this terminal: it gets the prompt as a piped run
// writes it, and the editor draws it here. The terminal goes into the
// editor's mode first, so that keys typed once the copy shows are neither
// echoed nor taken as a line by the terminal.
void CopyPrompt(const char* text) {
  // A stop from here on finds the terminal in the editor's mode; the write
  // to standard output goes on after it.
  if (!StopIgnored) {
    InstallHandler(SIGTSTP, OnStop, SA_RESTART);
    InstallHandler(SIGCONT, OnContinue, SA_RESTART);
  }
  Api.el_set(Editor, EL_PREP_TERM, 1);
  if (!PromptCopied) {
    // A failure shows in stdout's error flag, which the console checks.
    std::fputs(text, stdout);
    std::fflush(stdout);
    PromptCopied = true;
  }
  AwaitOutputReader();
  // Drawn from the first column: over the copy of it that came back
  // through the pipe, if one did, else on a row of its own.
  std::fputc('\r', EditorOut);
}

void BindKeys() {
  Api.el_set(Editor, EL_EDITOR, "emacs");
  Api.el_set(Editor, EL_PROMPT, ShowPrompt);
  Api.el_set(Editor, EL_GETCFN, ReadKey);
  Api.el_set(Editor, EL_ADDFN, "ombrel-complete", "complete a word", Complete);
  Api.el_set(Editor, EL_BIND, "^I", "ombrel-complete", nullptr);
  Api.el_set(Editor, EL_ADDFN, "ombrel-end-or-delete", "end or delete", EndOrDelete);
  Api.el_set(Editor, EL_BIND, "^D", "ombrel-end-or-delete", nullptr);
  // Home and End as most terminals send them, besides Ctrl-A and Ctrl-E.
  for (const char* key : {"\033[H", "\033OH", "\033[1~"})
    Api.el_set(Editor, EL_BIND, key, "ed-move-to-beg", nullptr);
  for (const char* key : {"\033[F", "\033OF", "\033[4~"})
    Api.el_set(Editor, EL_BIND, key, "ed-move-to-end", nullptr);
  Api.el_set(Editor, EL_BIND, "\033[3~", "ed-delete-next-char", nullptr);
  Api.el_set(Editor, EL_BIND, "^W", "ed-delete-prev-word", nullptr);
  Api.el_set(Editor, EL_BIND, "^U", "em-kill-line", nullptr);
}

}  // namespace

bool StartLineEditor(CompletionSource source, ShownWord shown) {
  if (!IsTerminal(StdStream::kInput)) return false;
  EditorOut = DrawingStream();
  if (EditorOut == nullptr || !LoadLibedit()) return false;
  HaveShellMode = tcgetattr(STDIN_FILENO, &ShellMode) == 0;
  struct sigaction stop {};
  StopIgnored = sigaction(SIGTSTP, nullptr, &stop) == 0 && stop.sa_handler == SIG_IGN;
  // The terminal's encoding, so that typed UTF-8 is taken as characters.
  std::setlocale(LC_CTYPE, "");
  Editor = Api.el_init("ombrel-console", stdin, EditorOut, stderr);
  if (Editor == nullptr) {
    std::fputs("ombrel-console: cannot start the line editor\n", stderr);
    return false;
  }
  for (History*& list : Histories) {
    list = Api.history_init();
    HistEvent event;
    Api.history(list, &event, H_SETSIZE, 500);
    Api.history(list, &event, H_SETUNIQUE, 1);
  }
  Source = source;
  Shown = shown;
  BindKeys();
  HandleSignals(false);
  return true;
}

EditStatus ReadEditedLine(EditorPrompt prompt, const char* text, std::string_view* line) {
  CurrentPrompt = prompt;
  PromptText = text;
  Api.el_set(Editor, EL_HIST, Api.history, HistoryOf(prompt));
  if (ResizeRequested) {
    ResizeRequested = 0;
    Api.el_resize(Editor);
  }
  InterruptRequested = 0;
  ContinueRequested = 0;
  if (EditorOut != stdout) CopyPrompt(text);
  int count = 0;
  HandleSignals(true);
  const char* got = Api.el_gets(Editor, &count);
  HandleSignals(false);
  if (InterruptRequested) {
    InterruptRequested = 0;
    // What el_gets gave back is the unfinished line: never used.
    Api.el_reset(Editor);
    std::fputs("\r\n", EditorOut);
    std::fflush(EditorOut);
    return EditStatus::kCancelled;
  }
  PromptCopied = false;
  if (got == nullptr || count <= 0) {
    // The line break that ends the prompt's row goes to standard output,
    // which may not come back here: the terminal gets one of its own.
    if (EditorOut != stdout) std::fputs("\r\n", EditorOut);
    std::fflush(EditorOut);
    return EditStatus::kEnd;
  }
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
  Api.history(HistoryOf(prompt), &event, H_ENTER, text.c_str());
}
