// Tab completion's choice of words, the same on every system.
#include <algorithm>

#include "line_editor.h"

Completion CompleteFrom(std::string_view typed, std::vector<std::string> words) {
  Completion found;
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  for (std::string& word : words)
    if (word.compare(0, typed.size(), typed) == 0 && word.size() >= typed.size())
      found.matches.push_back(std::move(word));
  if (found.matches.empty()) return found;
  found.common = found.matches.front();
  for (const std::string& word : found.matches) {
    std::size_t same = 0;
    while (same < found.common.size() && same < word.size() && found.common[same] == word[same])
      ++same;
    found.common.resize(same);
  }
  return found;
}
