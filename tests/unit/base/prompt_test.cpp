// Questions to the operator and raw output through the reporter: the question is shown whole
// before the answer is read, and the answer is its first word.
#include "base/prompt.h"

#include <gtest/gtest.h>

#include "base/reporter.h"

namespace quillfen::testing {
namespace {

// Notes when it was flushed, to tell that the question was out before the answer was read.
class FlushNoting : public base::RecordingReporter {
 public:
  void flush() override { flushedAt = out().size(); }
  size_t flushedAt = 0;
};

TEST(Prompt, AsksThenTakesTheFirstWordOfTheAnswer) {
  const std::pair<std::deque<std::string>, std::string> cases[] = {
      {{"  y  please"}, "y"}, {{"Yes"}, "Yes"}, {{""}, ""}, {{}, ""},  // the end of input
  };
  for (const auto& [lines, word] : cases) {
    FlushNoting out;
    base::ScriptedPrompt in(lines);
    EXPECT_EQ(base::ask(out, in, "Go on? [y/N]: "), word);
    EXPECT_EQ(out.out(), "Go on? [y/N]: ");
    EXPECT_EQ(out.flushedAt, out.out().size());
  }
}

TEST(Prompt, EachAnswerIsOneLine) {
  base::RecordingReporter out;
  base::ScriptedPrompt in({"n", "y"});
  EXPECT_EQ(base::ask(out, in, "a? "), "n");
  EXPECT_EQ(base::ask(out, in, "b? "), "y");
  EXPECT_EQ(base::ask(out, in, "c? "), "");
}

TEST(Reporter, RawTextKeepsItsBytesOnItsStream) {
  base::RecordingReporter out;
  out.text("\033[2J\033[H");
  out.errorText("\r  12 bytes received");
  out.text("no line end");
  EXPECT_EQ(out.out(), "\033[2J\033[Hno line end");
  EXPECT_EQ(out.err(), "\r  12 bytes received");
}

}  // namespace
}  // namespace quillfen::testing
