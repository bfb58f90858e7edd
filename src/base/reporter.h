#pragma once
// What the program tells the operator while it works, as ninja's Status does for a build:
// tagged status lines, plain lines, a step whose outcome follows on the same line, and notices
// on standard error. Domain code writes only through a Reporter it is given; the text reporter
// writes the exact bytes people and scripts see, the recording one keeps them for tests.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::base {

class Reporter {
 public:
  enum class Kind { Info, Warn, Success, Error, Line, Progress, Outcome, Notice };
  virtual ~Reporter() = default;

  // "[INFO] text", "[WARNING] text", "[SUCCESS] text", "[ERROR] text" on a line of standard
  // output, after `indent` blanks.
  void info(std::string_view text, int indent = 0) { tagged(Kind::Info, text, indent); }
  void warn(std::string_view text, int indent = 0) { tagged(Kind::Warn, text, indent); }
  void success(std::string_view text, int indent = 0) { tagged(Kind::Success, text, indent); }
  void error(std::string_view text, int indent = 0) { tagged(Kind::Error, text, indent); }
  // A line of text for people on standard output.
  void line(std::string_view text = {});
  // A step whose outcome follows on the same line ("  Validating x..."); shown at once.
  void progress(std::string_view text);
  // The outcome of the step in progress: " [SUCCESS]", or " [WARNING] <detail>" and so on;
  // ends the line unless more follows on it.
  void outcome(Kind level, std::string_view detail = {}, bool endLine = true);
  // A line for the operator on standard error (notices that are not the command's result).
  void notice(std::string_view text);
  // Bytes as they are, no line end added: on standard output, and on standard error.
  void text(std::string_view bytes) { write(Stream::Out, bytes); }
  void errorText(std::string_view bytes) { write(Stream::Err, bytes); }
  // Makes everything written so far visible (before a prompt or a long wait).
  virtual void flush() {}
  // Whether standard output is a terminal (lines may then be rewritten in place).
  virtual bool terminal() const { return false; }
  // Whether standard error is a terminal (a counter there may be rewritten in place).
  virtual bool errorTerminal() const { return false; }

  // The tag of a level: "[INFO]", "[WARNING]", "[SUCCESS]", "[ERROR]".
  static std::string_view tag(Kind level);

 protected:
  enum class Stream { Out, Err };
  virtual void write(Stream s, std::string_view bytes) = 0;
  // Every call, for reporters that keep them.
  virtual void record(Kind, std::string_view) {}

 private:
  void tagged(Kind level, std::string_view text, int indent);
};

// Standard output and standard error as they are.
class TextReporter : public Reporter {
 public:
  TextReporter(std::FILE* out = stdout, std::FILE* err = stderr);
  void flush() override;
  bool terminal() const override { return terminal_; }
  bool errorTerminal() const override { return errorTerminal_; }

 protected:
  void write(Stream s, std::string_view bytes) override;

 private:
  std::FILE* out_;
  std::FILE* err_;
  bool terminal_;
  bool errorTerminal_;
};

// Keeps the bytes of each stream and every call, for tests.
class RecordingReporter : public Reporter {
 public:
  struct Entry {
    Kind kind;
    std::string text;
  };
  explicit RecordingReporter(bool terminal = false, bool errorTerminal = false)
      : terminal_(terminal), errorTerminal_(errorTerminal) {}
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // The texts of the calls of one kind, in order.
  std::vector<std::string> texts(Kind kind) const;
  bool terminal() const override { return terminal_; }
  bool errorTerminal() const override { return errorTerminal_; }

 protected:
  void write(Stream s, std::string_view bytes) override;
  void record(Kind kind, std::string_view text) override;

 private:
  bool terminal_;
  bool errorTerminal_;
  std::string out_, err_;
  std::vector<Entry> entries_;
};

}  // namespace quillfen::base
