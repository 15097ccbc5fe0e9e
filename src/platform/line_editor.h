// Reading a line at a terminal through libedit: the prompt, editing keys,
// one history per prompt, Tab completion, Ctrl-C, and stopping and going
// on (Ctrl-Z, fg). Lines from a pipe or a file never come through here.
#pragma once

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

/// The two prompts, each with a history and completions of its own.
enum class EditorPrompt { kSelect, kCommand };

enum class EditStatus {
  kLine,       ///< a finished line, its line feed dropped
  kCancelled,  ///< Ctrl-C: the line being typed was dropped, the terminal on a fresh line
  kEnd,        ///< Ctrl-D on an empty line, or the terminal went away
};

/// What Tab may complete at `prompt`, read afresh at every Tab.
using CompletionSource = std::vector<std::string> (*)(EditorPrompt prompt);

/// How a word is shown when Tab lists several: the words may come from a
/// file the operator did not write, and the caller knows how such text is
/// made safe for a terminal. The word itself is what goes into the line.
using ShownWord = std::string (*)(std::string_view word);

/// Raised by Ctrl-C while the editor is in use; whoever acts on it clears it.
extern volatile std::sig_atomic_t InterruptRequested;

/// Starts the editor when standard input is a terminal, drawing on standard
/// output if that is the terminal, else beside it (standard error or the
/// terminal itself), and makes Ctrl-C raise InterruptRequested instead of
/// ending the program. Tab completes from `source` and lists words as
/// `shown` gives them. Returns whether the editor is in use; when not
/// (no terminal, or the editor cannot be loaded, which it says), nothing
/// is changed.
bool StartLineEditor(CompletionSource source, ShownWord shown);

/// Shows `prompt` and reads one edited line into `line`, valid until the
/// next call. Only the finished line is given; no editing key is in it.
/// Drawing beside standard output, the editor also writes `text` there,
/// once a line (not again after Ctrl-C), as a piped run prints its prompt.
EditStatus ReadEditedLine(EditorPrompt prompt, const char* text, std::string_view* line);

/// Adds `line` to the history of `prompt`, unless it is empty or equal to the last one.
void AddToHistory(EditorPrompt prompt, std::string_view line);

/// The longest common start of `words` that begin with `typed`, and those words.
struct Completion {
  std::string common;
  std::vector<std::string> matches;
};
Completion CompleteFrom(std::string_view typed, std::vector<std::string> words);
