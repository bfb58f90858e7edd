/*
 * Supplies answers from standard input or a prepared queue; ask() flushes its question before it
 * blocks on whichever Prompt it was given.
 */
#include "base/prompt.h"

#include <iostream>
#include <sstream>

namespace quillfen::base {

std::optional<std::string> StdinPrompt::readLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

std::optional<std::string> ScriptedPrompt::readLine() {
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::string ask(Reporter& out, Prompt& in, std::string_view question) {
  out.text(question);
  out.flush();
  std::string word;
  // Extraction skips leading blanks, so "  yes please" gives "yes".
  if (auto line = in.readLine()) std::istringstream(*line) >> word;
  return word;
}

}  // namespace quillfen::base
