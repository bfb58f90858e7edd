// `quillfen logs` against the fake API server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "support/build_paths.h"
#include "support/cli_runner.h"
#include "support/fake_k8s_client.h"
#include "support/observe_fixtures.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using base::Json;
using namespace obs;
using namespace std::chrono_literals;

// Runs the real `quillfen logs` binary against a fake API server and compares its output, exit
// status and requests with fixed expectations. The fixture loads two pods with three containers
// and four log lines; a test may add lines, then starts the binary and checks what it printed.
// Follow tests also need a second thread, which watches the server's request count to learn when
// the binary has begun reading, and only then appends lines. That thread is joined before the
// results are judged.
base::TimePoint at(const char* text) {
  return base::parseRFC3339(text).value();
}

// The four lines are interleaved in time: api-0/main holds seconds 0 and 3, api-0/proxy second 1
// and worker-0/main second 2. Output that merely joined the containers one after another would
// therefore be in the wrong order and fail the tests.
class LogsCommand : public CommandOnCluster {
 protected:
  void SetUp() override {
    CommandOnCluster::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so this one has to stop
    // by itself before it touches a cluster that may not be set up.
    if (HasFatalFailure()) return;
    fc_.api.put(pod("q", "api-0", "api", "Running", {{"main"}, {"proxy"}}));
    fc_.api.put(pod("q", "worker-0", "worker", "Running", {{"main"}}));
    fc_.api.appendLog("q", "api-0", "main",
                      {{at("2024-05-01T10:00:00Z"), "starting server"},
                       {at("2024-05-01T10:00:03Z"), "ERROR upstream connection refused"}});
    fc_.api.appendLog("q", "api-0", "proxy",
                      {{at("2024-05-01T10:00:01Z"), "WARN slow request <timeout>"}});
    fc_.api.appendLog("q", "worker-0", "main", {{at("2024-05-01T10:00:02Z"), "debug tick"}});
  }
  // Waits until the binary has made `n` requests under `path`.
  void waitForRequests(const std::string& path, long n) {
    // Gives up after 1000 waits of 10 ms, about ten seconds, and returns without failing the test.
    // The caller then carries on, and the miss shows up in its own assertions on the output.
    for (int i = 0; i < 1000 && fc_.api.requestCount("GET", path) < n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
};

TEST_F(LogsCommand, AllPodsNewestFirst) {
  // No filter and no pod name: both pods and all their containers are merged into one list. The
  // symbol follows the level found in the message text, and a line naming no level, such as
  // "starting server", is shown as info.
  auto r = cli_.run({"logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Showing 4 log entries:\n\n"
            "2024-05-01 10:00:03 [api-0/main] ❌ ERROR upstream connection refused\n"
            "2024-05-01 10:00:02 [worker-0/main] 🐛 debug tick\n"
            "2024-05-01 10:00:01 [api-0/proxy] ⚠️ WARN slow request <timeout>\n"
            "2024-05-01 10:00:00 [api-0/main] ℹ️ starting server\n");
}

TEST_F(LogsCommand, Filters) {
  // What the rows pin down: --errors wins over --warnings, while --warnings alone lets errors
  // through too. --since keeps a line stamped exactly at the limit (10:00:02), and a limit of
  // 10:00:01.5 drops the line at 10:00:01. Keywords ignore case, and one match is enough, whether
  // they are joined by commas or given by repeating the flag.
  struct {
    std::vector<std::string> args;
    std::vector<std::string> messages;
  } cases[] = {
      {{"--errors", "--warnings"}, {"ERROR upstream connection refused"}},
      {{"--warnings"}, {"ERROR upstream connection refused", "WARN slow request <timeout>"}},
      {{"--since", "2024-05-01T10:00:02Z"}, {"ERROR upstream connection refused", "debug tick"}},
      {{"--since", "2024-05-01T10:00:01.5+00:00"},
       {"ERROR upstream connection refused", "debug tick"}},
      {{"--keywords", "TIMEOUT,refused"},
       {"ERROR upstream connection refused", "WARN slow request <timeout>"}},
      {{"--keywords", "tick", "--keywords", "server"}, {"debug tick", "starting server"}},
      {{"--lines", "1"}, {"ERROR upstream connection refused"}},
      {{"--container", "proxy"}, {"WARN slow request <timeout>"}},
      {{"api-0", "-c", "main"}, {"ERROR upstream connection refused", "starting server"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"logs", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = cli_.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = base::parseJSON(r.out);
    ASSERT_TRUE(doc) << r.out;
    std::vector<std::string> got;
    for (const auto& e : (*doc)["logs"]) got.push_back(e["message"]);
    EXPECT_EQ(got, c.messages) << base::join(c.args, " ");
    // The count is taken after filtering, so it must equal the number of entries listed, not the
    // four lines stored.
    EXPECT_EQ((*doc)["count"], c.messages.size());
  }
}

// --lines is sent to the server as each container's tail and cut again over the merged list.
// With the three containers above (2, 1 and 1 lines) --lines 3 merges exactly one entry more
// than the limit: only the oldest may go.
TEST_F(LogsCommand, LinesCutTheMergedListAtItsBoundary) {
  // With 4 the limit equals the merged size and nothing is dropped. With 2 the servers' tails
  // still yield all four lines, since no container has more than two, so the cut on the merged
  // list alone removes the older two.
  struct {
    const char* lines;
    std::vector<std::string> messages;
  } cases[] = {
      {"3", {"ERROR upstream connection refused", "debug tick", "WARN slow request <timeout>"}},
      {"4",
       {"ERROR upstream connection refused", "debug tick", "WARN slow request <timeout>",
        "starting server"}},
      {"2", {"ERROR upstream connection refused", "debug tick"}},
  };
  for (const auto& c : cases) {
    auto r = cli_.run({"logs", "--json", "--lines", c.lines});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = base::parseJSON(r.out);
    ASSERT_TRUE(doc) << r.out;
    std::vector<std::string> got;
    for (const auto& e : (*doc)["logs"]) got.push_back(e["message"]);
    EXPECT_EQ(got, c.messages) << "--lines " << c.lines;
  }
  // The heading must count what is left after the cut: 3, although 4 lines were merged.
  auto human = cli_.run({"logs", "--lines", "3"});
  EXPECT_TRUE(human.out.starts_with("Showing 3 log entries:\n")) << human.out;
  EXPECT_THAT(human.out, Not(HasSubstr("starting server"))) << human.out;
}

TEST_F(LogsCommand, JSONEntryForm) {
  auto r = cli_.run({"logs", "--json", "--errors"});
  auto doc = base::parseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  // Comparing the compact text, not the parsed values, also fixes the order of the keys. `raw`
  // keeps the nine-digit fraction of the server's timestamp, which `timestamp` leaves out.
  EXPECT_EQ(
      base::toJsonCompact((*doc)["logs"][0]),
      R"({"timestamp":"2024-05-01T10:00:03Z","level":"ERROR","message":"ERROR upstream connection refused",)"
      R"("pod":"api-0","container":"main","raw":"2024-05-01T10:00:03.000000000Z ERROR upstream connection refused"})");
  std::vector<std::string> keys;
  // Walks the document in its stored order; sorted keys would begin with "count" and fail.
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "count", "logs"}));
}

// On a terminal a container's escape sequences and carriage returns are shown, not obeyed;
// --raw, and any pipe, keep the bytes as written.
TEST_F(LogsCommand, ControlCharactersAreShownOnATerminal) {
  fc_.api.appendLog("q", "worker-0", "main",
                    {{at("2024-05-01T10:00:05Z"), "evil \x1b]0;owned\x07 title\rover"}});
  auto onTerminal = [&](const std::vector<std::string>& args) {
    // script(1) gives the program a terminal of its own; its output comes back through ours.
    std::string line = "exec " + std::string(quillfenBinary());
    // Plain single quotes suffice only while no argument contains one itself.
    for (const auto& a : args) line += " '" + a + "'";
    // -e makes script return the program's exit status, which the status check below relies on; -q
    // leaves out script's own messages, and the session record goes to /dev/null.
    return runProgram("/usr/bin/script", {"-qec", line, "/dev/null"}, cli_.env, "", 60);
  };
  auto shown = onTerminal({"logs", "worker-0"});
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_THAT(shown.out, HasSubstr("evil \\x1b]0;owned\\x07 title\\x0dover"));
  EXPECT_THAT(shown.out, Not(HasSubstr("\x1b]0;")));
  auto raw = onTerminal({"logs", "worker-0", "--raw"});
  EXPECT_THAT(raw.out, HasSubstr("evil \x1b]0;owned\x07 title\rover"));
  auto piped = cli_.run({"logs", "worker-0"});
  EXPECT_THAT(piped.out, HasSubstr("evil \x1b]0;owned\x07 title\rover"));
}

TEST_F(LogsCommand, NothingFound) {
  // The proxy container exists but holds just a warning, so --errors leaves nothing. That is a
  // success with a notice, unlike a container that does not exist.
  auto r = cli_.run({"logs", "--container", "proxy", "--errors"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "No logs found for Quillfen components in namespace 'q'\n(filtered by level: ERROR)\n");
  // A duration counts back from the present, and the fixture's lines are from 2024, so all fall
  // outside the last hour. Unlike the level, --since is not mentioned in the notice.
  auto recent = cli_.run({"logs", "--since", "1h"});
  EXPECT_EQ(recent.out, "No logs found for Quillfen components in namespace 'q'\n");
  auto pod = cli_.run({"logs", "worker-0", "--errors"});
  EXPECT_EQ(pod.out, "No logs found for pod 'worker-0' in namespace 'q'\n");
}

// A container the pods do not have, or previous instances none of them has, is no empty log: the
// run fails with the server's reason, as kubectl's does.
TEST_F(LogsCommand, WhatCannotBeReadFailsWithTheServersReason) {
  // The first reason stops after "for pod " because either pod could be the one reported; the
  // second row asks for one pod and can name it. Each row needs at least two arguments, as args[1]
  // labels the failures below.
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"logs", "--container", "nope"}, "container nope is not valid for pod "},
      {{"logs", "worker-0", "-c", "nope"}, "container nope is not valid for pod worker-0"},
      {{"logs", "--previous"}, "previous terminated container"},
  };
  for (const auto& c : cases) {
    auto r = cli_.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1] << r.out;
    EXPECT_THAT(r.err, HasSubstr(c.reason)) << c.args[1];
    EXPECT_THAT(r.out, Not(HasSubstr("No logs found"))) << c.args[1];
  }
}

TEST_F(LogsCommand, BadSinceAndMissingPod) {
  auto r = cli_.run({"logs", "--since", "yesterday"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("invalid --since format: yesterday (use duration like '1h' or RFC3339 "
                        "timestamp)"))
      << r.err;
  // The message is built from nested steps, the log read around the pod lookup; the server's own
  // reason comes after the last colon and is left open.
  auto gone = cli_.run({"logs", "gone-0"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, HasSubstr("failed to get logs for pod gone-0: failed to get pod gone-0: "))
      << gone.err;
}

TEST_F(LogsCommand, TailLimitSentOnlyWhenPositive) {
  fc_.api.resetCounters();
  ASSERT_EQ(cli_.run({"logs", "--lines", "0"}).status, 0);
  ASSERT_EQ(cli_.run({"logs", "--lines", "7"}).status, 0);
  int with = 0, without = 0;
  for (const auto& req : fc_.api.requests()) {
    // Listing the pods also makes requests; only reads of the log subresource can carry a tail
    // limit.
    if (!req.path.ends_with("/log")) continue;
    (req.query.find("tailLines=") == std::string::npos ? without : with)++;
    if (req.query.find("tailLines=") != std::string::npos) {
      EXPECT_THAT(req.query, HasSubstr("tailLines=7"));
    }
  }
  // Each run reads three containers, two in api-0 and one in worker-0. The run with 0 therefore
  // accounts for the three requests without a limit and the run with 7 for the three with it.
  EXPECT_EQ(without, 3);
  EXPECT_EQ(with, 3);
}

TEST_F(LogsCommand, FollowOnePod) {
  // Appending only after the first log request shows that the line arrives through the open
  // stream. endLog then finishes the stream, which lets the command return without an interrupt.
  std::thread writer([&] {
    waitForRequests("/api/v1/namespaces/q/pods/worker-0/log", 1);
    std::this_thread::sleep_for(100ms);
    fc_.api.appendLog("q", "worker-0", "main", {{at("2024-05-01T11:00:00Z"), "ERROR later"}});
    fc_.api.endLog("q", "worker-0", "main");
  });
  auto r = cli_.run({"logs", "worker-0", "-f"});
  // The thread uses the fixture by reference, and destroying a std::thread that is still joinable
  // terminates the process, so the join comes before any check.
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  // Following prints in order of arrival, oldest first, with the time of day only; the line
  // already stored comes before the new one.
  EXPECT_EQ(r.out,
            "Following logs for pod 'worker-0' in namespace 'q' (press Ctrl+C to stop)...\n\n"
            "10:00:02 [worker-0/main] 🐛 debug tick\n"
            "11:00:00 [worker-0/main] ❌ ERROR later\n");
}

TEST_F(LogsCommand, FollowOnePodWithSeveralContainersNeedsOne) {
  auto r = cli_.run({"logs", "api-0", "-f"});
  // A stream that cannot be opened fails the command, said once.
  EXPECT_EQ(r.status, 1) << r.err;
  // The failure is reported on standard output, where the followed lines go, so standard error
  // must stay empty.
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out,
              HasSubstr("Error streaming logs: failed to open log stream: a container name must be "
                        "specified for pod api-0"))
      << r.out;
}

TEST_F(LogsCommand, FollowAllPodsShowsOnlyNewLines) {
  // Forty ticks of 30 ms bound the loop to somewhat over a second of waiting, so the run ends by
  // itself while leaving the writer time for both batches.
  cli_.env["QUILLFEN_TEST_TICK"] = "30ms";
  cli_.env["QUILLFEN_TEST_MAX_TICKS"] = "40";
  std::thread writer([&] {
    waitForRequests("/api/v1/namespaces/q/pods/worker-0/log", 1);
    // The new lines carry the current time, taken after the first read, so they count as new; the
    // fixture's lines from 2024 do not.
    auto t = nowTP();
    std::vector<LogLine> lines;
    for (int i = 0; i < 5; ++i)
      lines.push_back({t + std::chrono::milliseconds(i), "new " + std::to_string(i)});
    fc_.api.appendLog("q", "worker-0", "main", lines);
    // Taken after the append, so the next read of this log starts with the five lines in place.
    // The one after it shows that the round which read them is over. Without this wait both
    // batches could land in one round, and "ERROR newest" would be sorted to the top.
    long seen = fc_.api.requestCount("GET", "/api/v1/namespaces/q/pods/worker-0/log");
    waitForRequests("/api/v1/namespaces/q/pods/worker-0/log", seen + 2);
    fc_.api.appendLog("q", "api-0", "main", {{nowTP(), "ERROR newest"}});
  });
  auto r = cli_.run({"logs", "-f"});
  writer.join();
  std::string body = r.out.substr(r.out.find("\n\n") + 2);
  std::vector<std::string> lines = base::split(body, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Exactly six also proves that no fixture line is shown and that successive polls do not print a
  // line twice.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  // Within one poll the newest line comes first, so the five appear as new 4 down to new 0.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(lines[i].ends_with("[worker-0/main] ℹ️ new " + std::to_string(4 - i)))
        << lines[i];
  }
  // A later poll's lines go below earlier ones, so the newest line of all is last.
  EXPECT_TRUE(lines[5].ends_with("[api-0/main] ❌ ERROR newest")) << lines[5];
  EXPECT_TRUE(
      r.out.starts_with("Following logs for all Quillfen components in namespace 'q' "
                        "(press Ctrl+C to stop)...\n\n"));
}

}  // namespace
}  // namespace quillfen::testing
