/*
 * Turns each reporting call into bytes for one of two streams. The base class first passes the
 * bare text to record(), then the formatted bytes to write(); subclasses decide where both end up.
 */
#include "base/reporter.h"

#include <unistd.h>

namespace quillfen::base {

std::string_view Reporter::tag(Kind level) {
  switch (level) {
    case Kind::Info:
      return "[INFO]";
    case Kind::Warn:
      return "[WARNING]";
    case Kind::Success:
      return "[SUCCESS]";
    case Kind::Error:
      return "[ERROR]";
    default:
      return "";
  }
}

void Reporter::tagged(Kind level, std::string_view text, int indent) {
  record(level, text);
  // A negative indent counts as zero; cast directly to size_t it would become a huge length.
  std::string s(static_cast<size_t>(indent > 0 ? indent : 0), ' ');
  s.append(tag(level)).append(" ").append(text).append("\n");
  write(Stream::Out, s);
}

void Reporter::line(std::string_view text) {
  record(Kind::Line, text);
  std::string s(text);
  s += '\n';
  write(Stream::Out, s);
}

void Reporter::progress(std::string_view text) {
  record(Kind::Progress, text);
  write(Stream::Out, text);
  flush();
}

void Reporter::outcome(Kind level, std::string_view detail, bool endLine) {
  // Both arms become a string_view, and the joined string lives only until record() returns, so an
  // override must copy what it keeps.
  record(Kind::Outcome,
         detail.empty() ? tag(level) : std::string(tag(level)) + " " + std::string(detail));
  // The leading blank separates the tag from the progress text already on the line.
  std::string s = " ";
  s.append(tag(level));
  if (!detail.empty()) s.append(" ").append(detail);
  if (endLine) s += '\n';
  write(Stream::Out, s);
  if (!endLine) flush();
}

void Reporter::notice(std::string_view text) {
  record(Kind::Notice, text);
  // Pushes out buffered standard output first, so earlier lines appear before the notice on the
  // other stream.
  flush();
  std::string s(text);
  s += '\n';
  write(Stream::Err, s);
}

TextReporter::TextReporter(std::FILE* out, std::FILE* err)
    : out_(out),
      err_(err),
      terminal_(::isatty(::fileno(out)) == 1),
      errorTerminal_(::isatty(::fileno(err)) == 1) {}

void TextReporter::write(Stream s, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), s == Stream::Out ? out_ : err_);
}

void TextReporter::flush() {
  std::fflush(out_);
}

void RecordingReporter::write(Stream s, std::string_view bytes) {
  (s == Stream::Out ? out_ : err_).append(bytes);
}

void RecordingReporter::record(Kind kind, std::string_view text) {
  entries_.push_back({kind, std::string(text)});
}

std::vector<std::string> RecordingReporter::texts(Kind kind) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.kind == kind) out.push_back(e.text);
  }
  return out;
}

}  // namespace quillfen::base
