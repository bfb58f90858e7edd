#pragma once
// Where a command reads the operator's answer to a question (a confirmation). The one reader of
// standard input; tests script the answers.
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/reporter.h"

namespace quillfen::base {

class Prompt {
 public:
  virtual ~Prompt() = default;
  // The next line typed, without its line end; nullopt at the end of input.
  virtual std::optional<std::string> readLine() = 0;
};

// Lines of standard input.
class StdinPrompt : public Prompt {
 public:
  std::optional<std::string> readLine() override;
};

// Answers given in advance, for tests; then the end of input.
class ScriptedPrompt : public Prompt {
 public:
  explicit ScriptedPrompt(std::deque<std::string> lines = {}) : lines_(std::move(lines)) {}
  std::optional<std::string> readLine() override;

 private:
  std::deque<std::string> lines_;
};

// Shows `question` (no line end) at once and returns the first word of the answer: empty for a
// blank line or the end of input.
std::string ask(Reporter& out, Prompt& in, std::string_view question);

}  // namespace quillfen::base
