#include "auth/keyring.h"

#include <libsecret/secret.h>

#include <chrono>

#include "auth/secret_stubs.h"

namespace quillfen::auth {

namespace {

// Matches on the attributes alone, so entries written by other Secret Service clients with the
// same service/username layout are found too.
const SecretSchema kSchema = {"org.freedesktop.Secret.Generic",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// One asynchronous libsecret call. The caller may give up on it; the completion callback then
// frees it whenever the main context happens to dispatch it.
struct Pending {
  GAsyncResult* result = nullptr;
  bool done = false;
  bool abandoned = false;
  ~Pending() {
    if (result) g_object_unref(result);
  }
};

void onReady(GObject*, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (p->abandoned) {
    delete p;
    return;
  }
  p->result = G_ASYNC_RESULT(g_object_ref(res));
  p->done = true;
}

gboolean wakeUp(gpointer) {
  return G_SOURCE_REMOVE;
}

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table, g_strdup("username"), g_strdup(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

class SecretServiceKeyring final : public Keyring {
 public:
  SecretServiceKeyring(base::Duration limit, base::Duration answerLimit)
      : limit_(limit), answerLimit_(answerLimit) {}
  ~SecretServiceKeyring() override {
    // A call abandoned on time-out may still reference the context; keep it alive then.
    if (ctx_ && !abandoned_) g_main_context_unref(ctx_);
  }

  base::Result<void> set(const std::string& service, const std::string& account,
                         const std::string& secret) override {
    Attributes attrs(service, account);
    std::string label = "Password for '" + account + "' on '" + service + "'";
    auto r = run([&](GCancellable* c, Pending* p) {
      secret_password_storev(&kSchema, attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                             secret.c_str(), c, onReady, p);
    });
    if (!r) return base::fail(r.error());
    GError* err = nullptr;
    gboolean ok = secret_password_store_finish(*r, &err);
    g_object_unref(*r);
    if (!ok) return base::fail(gerror(err, "failed to store secret"));
    return {};
  }

  base::Result<std::string> get(const std::string& service, const std::string& account) override {
    Attributes attrs(service, account);
    auto r = run([&](GCancellable* c, Pending* p) {
      secret_password_lookupv(&kSchema, attrs.table, c, onReady, p);
    });
    if (!r) return base::fail(r.error());
    GError* err = nullptr;
    gchar* secret = secret_password_lookup_finish(*r, &err);
    g_object_unref(*r);
    if (err) return base::fail(gerror(err, "failed to read secret"));
    if (!secret) return base::fail(base::Error("secret not found in keyring", KeyringNotFound{}));
    std::string out(secret);
    secret_password_free(secret);  // wipes the copy libsecret handed out
    return out;
  }

  base::Result<void> remove(const std::string& service, const std::string& account) override {
    Attributes attrs(service, account);
    auto r = run([&](GCancellable* c, Pending* p) {
      secret_password_clearv(&kSchema, attrs.table, c, onReady, p);
    });
    if (!r) return base::fail(r.error());
    GError* err = nullptr;
    gboolean removed = secret_password_clear_finish(*r, &err);
    g_object_unref(*r);
    if (err) return base::fail(gerror(err, "failed to delete secret"));
    if (!removed) {
      // A locked keyring whose unlock prompt failed or was dismissed also removes nothing and
      // says nothing: only an entry that is really absent (locked ones included) is "not found".
      auto held = lockedEntries(attrs);
      if (!held) return base::fail(held.error());
      if (*held > 0) {
        return base::fail(
            "the keyring is locked: the entry is still in it (unlock the keyring and try again)");
      }
      return base::fail(base::Error("secret not found in keyring", KeyringNotFound{}));
    }
    return {};
  }

 private:
  static base::Error gerror(GError* err, const char* what) {
    std::string msg = err && err->message ? err->message : "unknown error";
    // Without a bus, or with no Secret Service on it, there is no keyring at all; anything
    // else (locked, dismissed prompt, a failing daemon) is a keyring that is there.
    bool absent =
        err &&
        ((err->domain == G_DBUS_ERROR && (err->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                          err->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                                          err->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
                                          err->code == G_DBUS_ERROR_NOT_SUPPORTED)) ||
         (err->domain == G_IO_ERROR && err->code != G_IO_ERROR_CANCELLED));
    if (err) g_error_free(err);
    base::Error e(std::string(what) + ": " + msg);
    if (absent) e = base::Error(e.text(), KeyringUnavailable{});
    return e;
  }

  // Starts a call on our own main context and drives that context until the call completes or
  // the time limit passes. On time-out the call is cancelled, given a short grace period to
  // wind down, and abandoned if it still has not.
  // How many matching entries the keyring holds, locked ones included; nothing is unlocked.
  base::Result<int> lockedEntries(const Attributes& attrs) {
    auto r = run([&](GCancellable* c, Pending* p) {
      secret_service_search(nullptr, &kSchema, attrs.table, SECRET_SEARCH_ALL, c, onReady, p);
    });
    if (!r) return base::fail(r.error());
    GError* err = nullptr;
    GList* items = secret_service_search_finish(nullptr, *r, &err);
    g_object_unref(*r);
    if (err) return base::fail(gerror(err, "failed to search the keyring"));
    int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
  }

  // Whether the Secret Service answers at all, asked once within `answerLimit_`. A locked
  // keyring answers this at once; only its items wait for the owner.
  base::Result<void> reachService() {
    if (reached_) return {};
    // Without the libraries there is no keyring to reach, as without a bus.
    if (auto lib = loadSecretLibraries(); !lib) {
      return base::fail(
          base::Error("failed to reach the keyring: " + lib.error().text(), KeyringUnavailable{}));
    }
    if (!ctx_) ctx_ = g_main_context_new();
    auto r = runFor(answerLimit_, [&](GCancellable* c, Pending* p) {
      secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, onReady, p);
    });
    if (!r) return base::fail(r.error());
    GError* err = nullptr;
    SecretService* service = secret_service_get_finish(*r, &err);
    g_object_unref(*r);
    if (!service) return base::fail(gerror(err, "failed to reach the keyring"));
    g_object_unref(service);
    reached_ = true;
    return {};
  }

  template <class Start>
  base::Result<GAsyncResult*> run(Start start) {
    if (auto r = reachService(); !r) return base::fail(r.error());
    return runFor(limit_, start);
  }

  template <class Start>
  base::Result<GAsyncResult*> runFor(base::Duration limit, Start start) {
    using Clock = std::chrono::steady_clock;
    g_main_context_push_thread_default(ctx_);
    GCancellable* cancel = g_cancellable_new();
    auto* p = new Pending;
    start(cancel, p);
    bool timedOut = false;
    auto deadline = Clock::now() + limit;
    while (!p->done) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        if (timedOut) break;
        timedOut = true;
        g_cancellable_cancel(cancel);
        deadline = Clock::now() + std::chrono::milliseconds(200);
        continue;
      }
      GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
      g_source_set_callback(timer, wakeUp, nullptr, nullptr);
      g_source_attach(timer, ctx_);
      g_main_context_iteration(ctx_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    g_main_context_pop_thread_default(ctx_);
    g_object_unref(cancel);
    auto timeoutError = [&] {
      return base::Error("keyring did not answer within " + base::formatDuration(limit),
                         KeyringTimeout{});
    };
    if (!p->done) {
      p->abandoned = true;
      abandoned_ = true;
      return base::fail(timeoutError());
    }
    GAsyncResult* res = p->result;
    p->result = nullptr;
    delete p;
    if (timedOut) {
      // Completed only because it was cancelled.
      g_object_unref(res);
      return base::fail(timeoutError());
    }
    return res;
  }

  base::Duration limit_;
  base::Duration answerLimit_;
  GMainContext* ctx_ = nullptr;  // made once the libraries are there
  bool abandoned_ = false;
  bool reached_ = false;
};

}  // namespace

std::shared_ptr<Keyring> secretServiceKeyring(base::Duration limit, base::Duration answerLimit) {
  return std::make_shared<SecretServiceKeyring>(limit, answerLimit);
}

}  // namespace quillfen::auth
