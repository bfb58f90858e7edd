/*
 * Runs a Node.js authorization server as a child process and plays the person in a browser against
 * it. The constructor forks the child, waits for the line that names its address and keeps the
 * write end of its input pipe; closing that end is how stop() asks it to leave. introspect() posts
 * a token to the running server. approveDevice() needs just an address: it carries one Browser
 * through a chain of pages, where findForm() reads a form out of the HTML, submit() posts it back
 * and base::Result hands the first failure on to the caller.
 */
#include "support/oidc_provider.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>
#include "support/build_paths.h"

namespace quillfen::testing {

namespace {

// Bounds the whole wait for the server's first line, however many reads that takes.
constexpr auto kStartLimit = std::chrono::seconds(30);

std::string serverDir() {
  return std::string(sourceDir()) + "/tests/oauth";
}

// One browser: a cookie jar and redirects followed, as the provider's pages expect.
class Browser {
 public:
  struct Page {
    long status = 0;
    std::string url;  // after redirects
    std::string body;
  };

  // The handle is reused for the life of the object, so cookies and these options carry over from
  // one request to the next.
  Browser() : curl_(curl_easy_init(), curl_easy_cleanup) {
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    // Matches every host, so proxy settings in the environment cannot redirect these requests.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Browser::write);
  }

  base::Result<Page> get(const std::string& url) { return send(url, nullptr); }

  base::Result<Page> post(const std::string& url, const std::map<std::string, std::string>& form) {
    std::string body;
    for (const auto& [k, v] : form) {
      if (!body.empty()) body += '&';
      body += escape(k) + "=" + escape(v);
    }
    // libcurl keeps a pointer to the POST data instead of copying it; body outlives the transfer
    // because send() returns before it goes out of scope.
    return send(url, &body);
  }

 private:
  // libcurl may call this several times for one response. Returning less than it was given would
  // abort the transfer.
  static size_t write(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  std::string escape(const std::string& s) {
    char* e = curl_easy_escape(curl_.get(), s.data(), static_cast<int>(s.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
  }

  // Every request sets its own URL, output string and method, since the shared handle still holds
  // those of the request before. A final status other than 200 is a failure, with the page's text
  // in the error.
  base::Result<Page> send(const std::string& url, const std::string* form) {
    CURL* c = curl_.get();
    Page page;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &page.body);
    if (form) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
    } else {
      // Switches the handle back to GET after an earlier POST.
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
      return base::fail(url + ": " + curl_easy_strerror(rc));
    }
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &page.status);
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    // The effective address belongs to the handle, so it is copied before the next request can
    // change it.
    page.url = effective ? effective : url;
    if (page.status != 200) {
      return base::fail(page.url + " answered " + std::to_string(page.status) + ": " + page.body);
    }
    return page;
  }

  std::unique_ptr<CURL, void (*)(CURL*)> curl_;
};

std::string unescapeHTML(std::string s) {
  for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}}) {
    for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, strlen(from), to);
  }
  return s;
}

struct Form {
  std::string action;
  std::map<std::string, std::string> fields;  // the hidden inputs
};

// The form whose opening tag contains `marker` (the first form when empty), with its hidden
// inputs. The provider's pages are small and regular enough for this.
base::Result<Form> findForm(const Browser::Page& page, const std::string& marker = "") {
  static const std::regex kFormTag(R"(<form\b[^>]*>)");
  static const std::regex kAction(R"re(action="([^"]*)")re");
  static const std::regex kHidden(
      R"re(<input\s+type="hidden"\s+name="([^"]*)"\s+value="([^"]*)")re");
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), kFormTag);
       it != std::sregex_iterator(); ++it) {
    std::string tag = it->str();
    // With a marker, forms whose opening tag lacks it are passed over.
    if (!marker.empty() && tag.find(marker) == std::string::npos) continue;
    Form f;
    std::smatch m;
    if (!std::regex_search(tag, m, kAction)) break;
    f.action = unescapeHTML(m[1]);
    if (f.action.starts_with("/")) {
      auto origin = page.url.substr(0, page.url.find('/', page.url.find("//") + 2));
      f.action = origin + f.action;
    }
    size_t start = static_cast<size_t>(it->position() + it->length());
    size_t end = page.body.find("</form>", start);
    // Only this form's inputs are read, up to its closing tag, or to the end of the page when
    // there is none.
    std::string inner = page.body.substr(start, end == std::string::npos ? end : end - start);
    for (auto in = std::sregex_iterator(inner.begin(), inner.end(), kHidden);
         in != std::sregex_iterator(); ++in) {
      f.fields[(*in)[1]] = unescapeHTML((*in)[2]);
    }
    return f;
  }
  return base::fail("no form" + (marker.empty() ? "" : " " + marker) + " on " + page.url + ":\n" +
                    page.body);
}

base::Result<Browser::Page> submit(Browser& b, const base::Result<Browser::Page>& page,
                                   const std::string& marker,
                                   std::map<std::string, std::string> extra = {}) {
  // An error from the previous step passes straight through, so calls can be chained and checked
  // once at the end.
  if (!page) return base::fail(page.error());
  auto form = findForm(*page, marker);
  if (!form) return base::fail(form.error());
  // Values from extra are added to the hidden inputs and replace one of the same name.
  for (auto& [k, v] : extra) form->fields[k] = v;
  return b.post(form->action, form->fields);
}

}  // namespace

OIDCProvider::OIDCProvider() {
  const std::string dir = serverDir();
  // Checked before the pipes and the fork, so this throw leaves no child or descriptor behind.
  if (!std::filesystem::exists(dir + "/node_modules/oidc-provider")) {
    throw std::runtime_error(
        dir + "/node_modules is missing: run scripts/install-deps.sh (npm ci there)");
  }
  int in[2], out[2];
  // Close-on-exec keeps the child from holding the write end of its own input after exec, which
  // would stop it from seeing the end of that input. The copies made by dup2 below do not inherit
  // the flag and stay open.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  const std::string logPath = dir_.file("server.log");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (log >= 0) dup2(log, 2);
    // The child leaves through _exit on failure, so the exit handlers and buffered output copied
    // from the parent do not run twice.
    if (chdir(dir.c_str()) != 0) _exit(126);
    execlp("node", "node", "server.js", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // Without this the parent would hold a write end itself, and read() would not report the end
  // when the child dies early.
  close(out[1]);
  stdin_ = in[1];

  // The first line is "listening on <url>".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // The line may arrive in pieces, so chunks are joined until a newline shows up. The time left is
  // worked out anew each round; a timeout, an error or the end of the output leaves the line
  // incomplete for the check below.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t got = read(out[0], buf, sizeof buf);
    if (got <= 0) break;
    line.append(buf, static_cast<size_t>(got));
  }
  close(out[0]);
  const std::string prefix = "listening on ";
  if (!line.starts_with(prefix) || line.find('\n') == std::string::npos) {
    std::string why = "the authorization server did not start (node " + dir +
                      "/server.js; Node.js 20 and scripts/install-deps.sh needed):\n" + log();
    // The destructor does not run for an object whose constructor throws, so the child is ended
    // here.
    stop();
    throw std::runtime_error(why);
  }
  url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
}

OIDCProvider::~OIDCProvider() {
  stop();
}

// Can be called again without effect, because both members go back to -1. The wait is up to 100
// rounds of 50 ms, about five seconds, before the kill; the waitpid after it reaps the child so
// that no zombie remains.
void OIDCProvider::stop() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  if (pid_ <= 0) return;
  // It leaves when its input closes; a stuck one is killed.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string OIDCProvider::log() const {
  return readText(dir_.file("server.log"));
}

nlohmann::json OIDCProvider::introspect(const std::string& token) const {
  Browser b;
  auto page = b.post(url_ + "/oauth2/v1/introspect",
                     {{"client_id", kCIClient}, {"client_secret", kCISecret}, {"token", token}});
  if (!page) throw std::runtime_error("introspection failed: " + page.error().text());
  return nlohmann::json::parse(page->body);
}

base::Result<std::string> approveDevice(const std::string& verificationURI, Decision decision,
                                        const std::string& user) {
  Browser b;
  // The address carries the code: the page posts it back itself, then asks to confirm it.
  auto confirm = submit(b, b.get(verificationURI), "");
  // The marker picks the confirmation form by its opening tag, in case the page holds others.
  auto login = submit(b, confirm, "op.deviceConfirmForm");
  auto consent = submit(b, login, "", {{"login", user}, {"password", "any"}});
  if (!consent) return base::fail(consent.error());
  // submit() accepts any page that answers 200, so the content has to show that the sign-in really
  // led to the consent page.
  if (consent->body.find(R"(name="prompt" value="consent")") == std::string::npos) {
    return base::fail("no consent page at " + consent->url + ":\n" + consent->body);
  }
  base::Result<Browser::Page> done;
  if (decision == Decision::Approve) {
    done = submit(b, consent, "");
  } else {
    // Cancelling is a link and not a form: the first href ending in /abort is followed with the
    // same cookies.
    static const std::regex kCancel(R"re(href="([^"]*/abort)")re");
    std::smatch m;
    if (!std::regex_search(consent->body, m, kCancel)) {
      return base::fail("no cancel link on the consent page:\n" + consent->body);
    }
    done = b.get(unescapeHTML(m[1]));
  }
  if (!done) return base::fail(done.error());
  return done->body;
}

}  // namespace quillfen::testing
