// The support bundle's parts: the tar.gz writer (read back by tar, a second real reader), the
// page with hostile values, --since on events and restarts, and the bundle's names.
#include "observe/support_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/archive.h"
#include "support/cli_runner.h"

namespace quillfen::testing {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// The environment is fixed so that the result doesn't depend on the caller's: PATH lets tar find
// gzip for the z option, and TZ settles the times it lists.
RunResult tar(const std::vector<std::string>& args) {
  return runProgram("/usr/bin/tar", args, {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}}, "", 30);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: a regular
  // file's 0100600 becomes 0600. If stat failed, st is still zeroed and the result is 0.
  return st.st_mode & 07777;
}

TEST(PackTarGz, TarReadsBackNamesContentsAndModes) {
  TempDir dir;
  std::string path = dir.file("b.tar.gz");
  // Tar stores data in blocks of 512 bytes. 200000 is 390 full blocks and 320 bytes, so this entry
  // spans many blocks and needs padding at its end.
  std::string big(200000, 'x');
  ASSERT_TRUE(base::packTarGz(path, {{.name = "top", .mode = 0755, .directory = true},
                                     {.name = "top/a.json", .data = "{}\n", .mode = 0644},
                                     {.name = "top/logs", .mode = 0755, .directory = true},
                                     {.name = "top/logs/p_c.log", .data = big, .mode = 0600},
                                     {.name = "top/empty", .data = "", .mode = 0644}}));
  // The archive itself is readable by its owner only, whatever modes its entries carry.
  EXPECT_EQ(modeOf(path), 0600u);
  auto list = tar({"-tvzf", path});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("drwxr-xr-x"));
  EXPECT_THAT(list.out, HasSubstr("-rw------- "));
  auto names = tar({"-tzf", path});
  // Entries come back in the order they were given. Directories were passed without a slash, and
  // the listing shows them with one.
  EXPECT_EQ(names.out, "top/\ntop/a.json\ntop/logs/\ntop/logs/p_c.log\ntop/empty\n");

  // Extracts beside the archive, which is why the count at the end expects two entries.
  ASSERT_EQ(tar({"-xzf", path, "-C", dir.path()}).status, 0);
  EXPECT_EQ(readText(dir.file("top/a.json")), "{}\n");
  EXPECT_EQ(readText(dir.file("top/logs/p_c.log")), big);
  EXPECT_EQ(readText(dir.file("top/empty")), "");
  EXPECT_EQ(modeOf(dir.file("top/logs/p_c.log")), 0600u);
  // Only the bundle and what was extracted: no temporary file is left beside it.
  size_t entries = 0;
  // The iterator doesn't descend, so it sees just b.tar.gz and top.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(PackTarGz, AFailureNamesWhyAndLeavesTheOldFile) {
  TempDir dir;
  // The parent directory doesn't exist, so the archive can't be created; the system's own reason
  // must reach the error text.
  auto missing = base::packTarGz(dir.file("no/such/b.tar.gz"), {{.name = "a", .data = "1"}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("No such file or directory"));

  // A directory where the bundle should go: the rename fails, the temporary file goes.
  std::filesystem::create_directory(dir.file("taken"));
  auto taken = base::packTarGz(dir.file("taken"), {{.name = "a", .data = "1"}});
  ASSERT_FALSE(taken);
  // The message must name both the step that failed and the target path.
  EXPECT_THAT(taken.error().text(), HasSubstr("rename to " + dir.file("taken")));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Only the directory "taken" remains. A leftover from either failed call would raise the count.
  EXPECT_EQ(entries, 1u);
}

TEST(SupportBundle, NamesBesideTheDirectory) {
  struct Case {
    const char* dir;
    const char* bundle;
    const char* folder;
  } cases[] = {
      {"./troubleshoot-report", "./troubleshoot-report.tar.gz", "troubleshoot-report"},
      {"/tmp/r/", "/tmp/r.tar.gz", "r"},
      {"r", "r.tar.gz", "r"},
      {"./", "./troubleshoot-report.tar.gz", "troubleshoot-report"},
      {".", "./troubleshoot-report.tar.gz", "troubleshoot-report"},
      {"a/..", "a/../troubleshoot-report.tar.gz", "troubleshoot-report"},
      {"/", "/troubleshoot-report.tar.gz", "troubleshoot-report"},
  };
  // A trailing slash is dropped before the suffix is added, so /tmp/r/ gives /tmp/r.tar.gz. Paths
  // that end in no name of their own (".", "./", "/", "a/..") get troubleshoot-report, placed
  // inside that directory.
  for (const auto& c : cases) {
    EXPECT_EQ(observe::defaultBundlePath(c.dir), c.bundle) << c.dir;
    EXPECT_EQ(observe::bundleFolderName(c.dir), c.folder) << c.dir;
  }
}

TEST(SupportBundle, LastLines) {
  struct Case {
    const char* text;
    size_t n;
    const char* want;
  } cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\nb\n", 5, "a\nb\n"},
      {"", 3, ""},
      {"a\n", 0, ""},
  };
  // A final newline ends the last line and doesn't start another, so two lines of "a\nb\nc\n" are
  // b and c. An unfinished last line counts as a line and stays unfinished; asking for more lines
  // than there are returns the whole text.
  for (const auto& c : cases) EXPECT_EQ(observe::lastLines(c.text, c.n), c.want) << c.text;
}

TEST(SupportBundle, RunLogKeepsWhatBothStreamsShowed) {
  base::RecordingReporter inner;
  // The log passes each call on to the inner reporter and keeps its own copy. The inner one splits
  // output and error streams, while the copy has both in call order. progress() leaves its line
  // open, so the warning lands on the same line.
  observe::RunLog log(inner);
  log.progress("Step...");
  log.warn("bad", 1);
  log.notice("on stderr");
  log.line("done");
  EXPECT_EQ(inner.out(), "Step... [WARNING] bad\ndone\n");
  EXPECT_EQ(inner.err(), "on stderr\n");
  EXPECT_EQ(log.logged(), "Step... [WARNING] bad\non stderr\ndone\n");
}

TEST(SupportBundle, CollectorsDocument) {
  // A step that succeeded has null as its error, not an empty string, and the steps keep their
  // order.
  EXPECT_EQ(observe::collectorsDocument({{"Collecting system information", true, ""},
                                         {"Collecting Kubernetes events", false, "forbidden"}}),
            Json::parse(R"([{"name":"Collecting system information","ok":true,"error":null},
                            {"name":"Collecting Kubernetes events","ok":false,"error":"forbidden"}])"));
}

Json event(const std::string& name, Json times) {
  // Created long before the cutoff used below, so an event is only kept if one of the times passed
  // in is recent enough.
  Json e = {{"metadata", {{"name", name}, {"creationTimestamp", "2026-01-01T00:00:00Z"}}},
            {"type", "Warning"},
            {"reason", "BackOff"},
            {"message", "m " + name},
            {"involvedObject", {{"kind", "Pod"}, {"name", "p"}}}};
  // Lays the given fields over the event's top level, which lets a case set any mix of
  // firstTimestamp, lastTimestamp, eventTime and series.
  for (auto it = times.begin(); it != times.end(); ++it) e[it.key()] = *it;
  return e;
}

// The newest of an event's times decides, whichever API version filled them.
TEST(SupportBundle, SinceCutsEventsByTheirNewestTime) {
  auto at = [](const char* t) { return base::parseRFC3339(t).value(); };
  // Several cases sit close to this bound: one second or half a second after it is kept, one
  // second before it is cut. The series case has an eventTime two hours too early, but its
  // lastObservedTime is an hour after the bound, so it stays.
  auto cutoff = at("2026-03-01T12:00:00Z");
  struct Case {
    const char* name;
    Json times;
    bool kept;
  } cases[] = {
      {"last-after", {{"lastTimestamp", "2026-03-01T12:30:00Z"}}, true},
      {"last-before", {{"lastTimestamp", "2026-03-01T11:00:00Z"}}, false},
      {"first-old-last-new",
       {{"firstTimestamp", "2026-02-01T00:00:00Z"}, {"lastTimestamp", "2026-03-01T12:00:01Z"}},
       true},
      {"event-time-only", {{"eventTime", "2026-03-01T12:00:00.500000Z"}}, true},
      {"series",
       {{"eventTime", "2026-03-01T10:00:00Z"},
        {"series", {{"lastObservedTime", "2026-03-01T13:00:00Z"}}}},
       true},
      {"first-only-old", {{"firstTimestamp", "2026-03-01T11:59:59Z"}}, false},
      {"no-times-created-old", Json::object(), false},
  };
  Json list = {{"items", Json::array()}};
  for (const auto& c : cases) list["items"].push_back(event(c.name, c.times));
  Json report = {{"namespace", "q"}, {"deploymentStatus", {{"overall", true}}}};
  auto page = observe::bundlePageOf(report, nullptr, &list, {}, cutoff, std::chrono::hours(1));
  std::set<std::string> shown;
  // event() writes the message as "m " and the name; dropping two characters gives the case's name
  // back.
  for (const auto& t : page.timeline) shown.insert(t.message.substr(2));
  // Checks both directions, so an event wrongly shown fails as much as one wrongly cut.
  for (const auto& c : cases) EXPECT_EQ(shown.count(c.name), c.kept ? 1u : 0u) << c.name;
  // Newest first.
  ASSERT_FALSE(page.timeline.empty());
  // The series was last seen at 13:00, later than the 12:30 of last-after, which comes first in
  // the input.
  EXPECT_EQ(page.timeline.front().message, "m series");

  // Without a bound nothing is cut, not even the event that has only its creation time.
  auto all = observe::bundlePageOf(report, nullptr, &list, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(all.timeline.size(), std::size(cases));
}

Json crashingPod(const std::string& name, const std::string& finishedAt) {
  // The arguments are pasted into the JSON text as they are, so they must not contain quotes or
  // backslashes. The phase says Running although the container is waiting in a crash loop, as a
  // real cluster reports it.
  return Json::parse(R"({"metadata":{"name":")" + name + R"("},"status":{"phase":"Running",
    "containerStatuses":[{"name":"app","ready":false,"restartCount":3,
      "state":{"waiting":{"reason":"CrashLoopBackOff"}},
      "lastState":{"terminated":{"exitCode":1,"reason":"Error","finishedAt":")" +
                     finishedAt + R"("}}}]}})");
}

TEST(BundlePage, ShowsFailingPodsRestartsAndLogs) {
  Json pods = {{"items",
                {crashingPod("crashy", "2026-03-01T12:10:00Z"),
                 crashingPod("older", "2026-03-01T11:00:00Z")}}};
  // The report lists crashy and fine, while the pod document above has crashy and older. The
  // overlap shows which source each part of the page draws on.
  Json report = {
      {"namespace", "q"},
      {"timestamp", "2026-03-01T12:30:00Z"},
      {"deploymentStatus",
       {{"overall", false},
        {"workloads",
         {{{"type", "Deployment"},
           {"name", "web"},
           {"ready", 0},
           {"desired", 1},
           {"healthy", false}}}},
        {"pods",
         {{{"name", "crashy"}, {"status", "Running"}, {"restarts", 3}, {"healthy", false}},
          {{"name", "fine"}, {"status", "Running"}, {"restarts", 0}, {"healthy", true}}}}}},
      {"containerLogs", {{"crashy/app", "l1\nl2\n"}}}};
  std::vector<observe::CollectorOutcome> steps = {{"Collecting container logs", true, ""},
                                                  {"Collecting Kubernetes events", false, "nope"}};
  auto page = observe::bundlePageOf(report, &pods, nullptr, steps,
                                    base::parseRFC3339("2026-03-01T12:00:00Z").value(),
                                    std::chrono::minutes(30));
  // The pod table follows the report, so older isn't in it and fine is, even without an entry in
  // the pod document.
  ASSERT_EQ(page.pods.size(), 2u);
  // The report says Running; the waiting reason from the pod document replaces it, as it tells why
  // the pod isn't ready.
  EXPECT_EQ(page.pods[0].status, "CrashLoopBackOff");
  EXPECT_TRUE(page.pods[0].failing);
  EXPECT_FALSE(page.pods[1].failing);
  ASSERT_EQ(page.timeline.size(), 1u);  // the older pod's restart is before the bound
  EXPECT_EQ(page.timeline[0].kind, "Restart");
  // Built from the container's lastState and restartCount. The time that counts is finishedAt:
  // 12:10 is after the 12:00 bound, 11:00 is not.
  EXPECT_EQ(page.timeline[0].message, "container app exited with code 1 (restarts: 3)");

  std::string html = observe::renderBundlePage(page);
  EXPECT_THAT(html, HasSubstr("<tr class=\"failing\" data-pod=\"crashy\">"));
  EXPECT_THAT(html, HasSubstr("<td class=\"status\">CrashLoopBackOff</td>"));
  EXPECT_THAT(html, HasSubstr("<tr class=\"ok\" data-pod=\"fine\">"));
  EXPECT_THAT(html, HasSubstr("<section id=\"incomplete\">"));
  // A failed step is named on the page with its error, so that a reader knows which data is
  // absent.
  EXPECT_THAT(html, HasSubstr("<li>Collecting Kubernetes events: nope</li>"));
  EXPECT_THAT(html, HasSubstr("<pre>l1\nl2\n</pre>"));
  EXPECT_THAT(html, HasSubstr("<span id=\"overall\" class=\"failing\">Unhealthy</span>"));
}

TEST(BundlePage, EscapesEveryValueAndLoadsNothing) {
  // Holds the five characters that matter in HTML text and attributes: both angle brackets, both
  // kinds of quote and the ampersand.
  const std::string hostile = "<script>alert('x')</script> & \"q\"";
  observe::BundlePage page;
  page.ns = hostile;
  page.collectedAt = hostile;
  page.collectors = {{hostile, false, hostile}};
  page.workloads = {{hostile, hostile, 1, 1, true}};
  page.pods = {{hostile, hostile, 0, true}};
  // An entry without a time must still be rendered.
  page.timeline = {{std::nullopt, hostile, hostile, hostile, hostile}};
  page.logs = {{hostile, "line with <script>document.write(1)</script> & more\n"}};
  std::string html = observe::renderBundlePage(page);
  // Searches the whole page, so the template can't contain a script element of its own either.
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("alert('x')")));
  EXPECT_THAT(html, Not(HasSubstr("\"q\"")));
  EXPECT_THAT(html,
              HasSubstr("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;"));
  // The same value inside an attribute. An unescaped double quote there would end the attribute
  // and let the rest be read as markup.
  EXPECT_THAT(html, HasSubstr("data-pod=\"&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; "
                              "&quot;q&quot;\""));
  EXPECT_THAT(html, HasSubstr("line with &lt;script&gt;document.write(1)&lt;/script&gt; &amp; "
                              "more"));
  // The policy forbids loading anything and allows only inline styles, so the page's styling has
  // to be part of the page.
  EXPECT_THAT(html, HasSubstr("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                              "'none'; style-src 'unsafe-inline'\">"));
  // None of the values above contain these attributes, so a match could only come from the
  // template.
  EXPECT_THAT(html, Not(HasSubstr("src=")));
  EXPECT_THAT(html, Not(HasSubstr("href=")));
}

}  // namespace
}  // namespace quillfen::testing
