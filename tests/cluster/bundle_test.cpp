// The support bundle as support receives it: packed from a real cluster's report, unpacked by
// tar, and its index.html rendered by headless Chromium, which must show the crash-looping pod
// as failing without a single script error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "base/json.h"
#include "cluster/cluster_env.h"
#include "support/build_paths.h"

namespace quillfen::testing::cluster {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kHostileLine = "<script>alert(1)</script> & done";

class Bundle : public ClusterTest {
 protected:
  void create(const std::string& objects) {
    auto r = kubectl({"create", "-n", ns_, "-f", "-"}, "", objects);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Chromium as support opens the page: headless, its own profile, bounded in time. Console
  // output is logged on standard error.
  RunResult chromium(std::vector<std::string> args) const {
    std::vector<std::string> all = {"--headless",
                                    "--no-sandbox",
                                    "--disable-gpu",
                                    "--user-data-dir=" + cli_.home() + "/chromium-profile",
                                    "--enable-logging=stderr",
                                    "--v=0"};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(kChromium, all,
                      {{"PATH", "/usr/bin:/bin"}, {"HOME", cli_.home()}, {"TZ", "UTC"}}, "", 120);
  }
};

// What the page itself logged: Chromium reports an uncaught exception, a console message and a
// refused resource (Content-Security-Policy) as CONSOLE lines; its own start-up noise (D-Bus,
// GPU) is not from the page. A page with no script logs nothing.
std::vector<std::string> pageErrors(const std::string& stderrText) {
  std::vector<std::string> found;
  std::istringstream in(stderrText);
  for (std::string line; std::getline(in, line);) {
    if (contains(line, ":CONSOLE") || contains(line, "Uncaught")) found.push_back(line);
  }
  return found;
}

// The <tr> of one pod in the rendered DOM, empty when there is none.
std::string podRow(const std::string& dom, const std::string& pod) {
  auto at = dom.find("data-pod=\"" + pod + "\"");
  if (at == std::string::npos) return "";
  auto start = dom.rfind("<tr", at);
  auto end = dom.find("</tr>", at);
  return start == std::string::npos || end == std::string::npos ? ""
                                                                : dom.substr(start, end - start);
}

TEST_F(Bundle, ACrashLoopingPodIsFailingInTheBrowser) {
  ASSERT_TRUE(std::filesystem::exists(kChromium))
      << kChromium << " is missing: scripts/install-deps.sh installs it";
  ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
  create(R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: crashy
  labels: {app.kubernetes.io/name: quillfen}
spec:
  replicas: 1
  selector: {matchLabels: {app: crashy}}
  template:
    metadata: {labels: {app: crashy, app.kubernetes.io/name: quillfen}}
    spec:
      containers: [{name: app, image: reg.example/controller-crashloop:1}]
---
apiVersion: v1
kind: Pod
metadata:
  name: hostile
  labels: {app.kubernetes.io/name: quillfen}
  annotations: {quillfen.test/log: ")" +
         std::string(kHostileLine) + R"("}
spec:
  containers: [{name: hostile, image: reg.example/hostile:1}]
---
apiVersion: v1
kind: Event
metadata: {name: hostile.old}
involvedObject: {kind: Pod, name: hostile, namespace: )" +
         ns_ + R"(}
reason: OldNews
message: long before the bound
type: Normal
count: 1
firstTimestamp: "2020-01-01T00:00:00Z"
lastTimestamp: "2020-01-01T00:00:00Z"
source: {component: test}
)");
  auto podField = [&](const std::string& path) {
    return kubectlValue({"get", "pods", "-n", ns_, "-l", "app=crashy", "-o", "jsonpath=" + path});
  };
  ASSERT_TRUE(eventually([&] {
    return podField("{.items[0].status.containerStatuses[0].restartCount}") >= "1" &&
           kubectlValue({"get", "pod", "hostile", "-n", ns_, "-o", "jsonpath={.status.phase}"}) ==
               "Running";
  }));
  std::string pod = podField("{.items[0].metadata.name}");

  std::string dir = cli_.home() + "/support";
  std::string bundle = cli_.home() + "/ticket-4711.tar.gz";
  RunResult r;
  std::string html;
  // The container runs for a moment between its back-offs: ask until it is caught waiting.
  ASSERT_TRUE(eventually(
      [&] {
        r = run(
            {"deploy", "troubleshoot", "--output-dir", dir, "--archive", bundle, "--since", "1h"});
        html = readText(dir + "/index.html");
        return r.status == 0 && contains(podRow(html, pod), "CrashLoopBackOff");
      },
      std::chrono::seconds(60)))
      << r.out << r.err << podRow(html, pod);
  EXPECT_TRUE(r.out.ends_with("\nSupport bundle: " + bundle + "\n")) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // tar, a second reader, unpacks it under one folder named like the directory.
  std::string out = cli_.home() + "/unpacked";
  std::filesystem::create_directories(out);
  auto tar =
      runProgram("/usr/bin/tar", {"-xzf", bundle, "-C", out}, {{"PATH", "/usr/bin:/bin"}}, "", 60);
  ASSERT_EQ(tar.status, 0) << tar.err;
  std::string top = out + "/support";
  for (const char* f : {"troubleshoot-report.json", "index.html", "quillfen.log", "collectors.json",
                        "logs/hostile_hostile.log", "logs/"}) {
    EXPECT_TRUE(std::filesystem::exists(top + "/" + f)) << f;
  }
  EXPECT_EQ(readText(top + "/index.html"), html);
  EXPECT_TRUE(contains(readText(top + "/logs/" + pod + "_app_previous.log"),
                       "FATAL exiting with status 1"));
  // The run log is what the operator saw, up to the bundle's own line.
  EXPECT_EQ(readText(top + "/quillfen.log") + "Support bundle: " + bundle + "\n", r.out);
  auto collectors = base::parseJSON(readText(top + "/collectors.json"));
  ASSERT_TRUE(collectors);
  ASSERT_EQ(collectors->size(), 6u) << collectors->dump(2);
  EXPECT_EQ((*collectors)[5],
            base::Json::parse(R"({"name":"Collecting container logs","ok":true,"error":null})"));
  for (const auto& c : *collectors) EXPECT_EQ(c["ok"], true) << c.dump();

  // --since left the old event out; without it, it is there.
  auto report = base::parseJSON(readText(top + "/troubleshoot-report.json"));
  ASSERT_TRUE(report);
  EXPECT_FALSE(contains((*report)["events"].dump(), "OldNews"));
  EXPECT_TRUE(contains((*report)["events"].dump(), "BackOff"));
  EXPECT_EQ((*report)["containerLogs"]["hostile/hostile"].get<std::string>().find(kHostileLine) !=
                std::string::npos,
            true);
  auto all =
      run({"deploy", "troubleshoot", "--output-dir", cli_.home() + "/all", "--include-logs=false"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(contains(readText(cli_.home() + "/all/troubleshoot-report.json"), "OldNews"));
  EXPECT_TRUE(all.out.ends_with("\nSupport bundle: " + cli_.home() + "/all.tar.gz\n")) << all.out;
  EXPECT_TRUE(std::filesystem::exists(cli_.home() + "/all.tar.gz"));

  // The browser's reading of the unpacked page.
  std::string page = "file://" + top + "/index.html";
  auto dom = chromium({"--dump-dom", page});
  ASSERT_EQ(dom.status, 0) << dom.err;
  std::string row = podRow(dom.out, pod);
  EXPECT_TRUE(contains(row, "class=\"failing\"")) << row;
  EXPECT_TRUE(contains(row, "CrashLoopBackOff")) << row;
  EXPECT_TRUE(contains(podRow(dom.out, "hostile"), "class=\"ok\"")) << podRow(dom.out, "hostile");
  EXPECT_TRUE(contains(dom.out, "&lt;script&gt;alert(1)&lt;/script&gt; &amp; done")) << dom.out;
  // The crashed run's last words, not just "waiting to start".
  EXPECT_TRUE(contains(dom.out, "FATAL exiting with status 1")) << dom.out;
  EXPECT_FALSE(contains(dom.out, "<script")) << dom.out;
  EXPECT_TRUE(contains(dom.out, "<span id=\"overall\" class=\"failing\">Unhealthy</span>"));
  EXPECT_EQ(pageErrors(dom.err), std::vector<std::string>{}) << dom.err;

  std::string shot =
      std::filesystem::path(quillfenBinary()).parent_path().string() + "/bundle-index.png";
  std::filesystem::remove(shot);
  auto png = chromium({"--screenshot=" + shot, "--window-size=1280,1600", page});
  ASSERT_EQ(png.status, 0) << png.err;
  EXPECT_TRUE(std::filesystem::exists(shot)) << png.err;
  EXPECT_GT(std::filesystem::file_size(shot), 0u);
  EXPECT_EQ(pageErrors(png.err), std::vector<std::string>{}) << png.err;
  std::cout << "bundle page screenshot: " << shot << "\n";
}

// The directory is the report; a bundle that cannot be written fails the command but keeps it.
TEST_F(Bundle, ABundleThatCannotBeWrittenFailsAndKeepsTheDirectory) {
  std::string dir = cli_.home() + "/support";
  std::string bundle = cli_.home() + "/no/such/dir/b.tar.gz";
  auto r = run(
      {"deploy", "troubleshoot", "--output-dir", dir, "--archive", bundle, "--include-logs=false"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "failed to write support bundle " + bundle + ": ")) << r.err;
  EXPECT_TRUE(contains(r.err, "No such file or directory")) << r.err;
  EXPECT_FALSE(contains(r.out, "Support bundle:")) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir + "/troubleshoot-report.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/index.html"));
  EXPECT_FALSE(std::filesystem::exists(cli_.home() + "/no"));
}

}  // namespace
}  // namespace quillfen::testing::cluster
