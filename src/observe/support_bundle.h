#pragma once
// The support bundle: the troubleshooting report directory packed into one .tar.gz that an
// operator can attach to a ticket, with what the run printed, how each collection step went and
// a page to read it all in a browser.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "base/text.h"
#include "observe/bundle_page.h"

namespace quillfen::observe {

// Passes everything on to `inner` and keeps a copy of the bytes of both streams, in order: the
// run's own log, as the operator saw it.
class RunLog : public base::Reporter {
 public:
  explicit RunLog(base::Reporter& inner) : inner_(inner) {}
  const std::string& logged() const { return logged_; }
  void flush() override { inner_.flush(); }
  bool terminal() const override { return inner_.terminal(); }
  bool errorTerminal() const override { return inner_.errorTerminal(); }

 protected:
  void write(Stream s, std::string_view bytes) override;

 private:
  base::Reporter& inner_;
  std::string logged_;
};

// Where the bundle goes unless the operator says: beside the directory, its path with ".tar.gz"
// appended. A directory named only "." or ".." (or "/") has no name to lend, so the bundle then
// goes inside it as "troubleshoot-report.tar.gz".
std::string defaultBundlePath(const std::string& outputDir);
// The one top folder of the bundle: the directory's own name, or "troubleshoot-report".
std::string bundleFolderName(const std::string& outputDir);

// When an event last happened: the newest of its last, recorded and first times (the older and
// the newer events API fill different ones); its creation when it has none.
std::optional<base::TimePoint> eventNewestTime(const base::Json& event);

// The last `n` lines of a text (a final line feed does not start another line).
std::string lastLines(const std::string& text, size_t n);

// collectors.json: [{"name", "ok", "error"}] in the order the steps ran; "error" null when ok.
base::Json collectorsDocument(const std::vector<CollectorOutcome>& outcomes);

// What the page shows, from the written report and the pod and event lists it was made from
// (either may be null when it could not be read). Restarts and events before `cutoff` are left
// out.
BundlePage bundlePageOf(const base::Json& report, const base::Json* pods, const base::Json* events,
                        const std::vector<CollectorOutcome>& outcomes,
                        std::optional<base::TimePoint> cutoff, std::optional<base::Duration> since);

// Packs the files of the report (`files`, relative to `outputDir`, in order) and `extra` members
// (named relative to the top folder) into the bundle at `path`.
base::Result<void> writeSupportBundle(
    const std::string& path, const std::string& outputDir, const std::vector<std::string>& files,
    const std::vector<std::pair<std::string, std::string>>& extra);

}  // namespace quillfen::observe
