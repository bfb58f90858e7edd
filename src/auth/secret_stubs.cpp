// libsecret's functions and the glib, gobject and gio ones the keyring uses, forwarded to the
// distribution's libraries opened on first use: the keyring stack (D-Bus, gio, gobject, glib)
// is the largest part of what the dynamic loader would otherwise resolve at every start, and
// only the commands that store or read a token reach it.
#include "auth/secret_stubs.h"

#include <libsecret/secret.h>

#include "base/dynlib.h"

namespace {

using quillfen::base::SharedLibrary;

// Each of these four accessors keeps its handle as a function-local static: the first call
// constructs it, even when several threads arrive at once, and later calls return the same object.
// That is how loadSecretLibraries() and the forwarders at the end of the file come to share one
// handle per library.
SharedLibrary& secret() {
  // The first string is the soname with its ABI number, which the run-time package installs; the
  // unnumbered .so link comes only with the development files. The second is the name of the
  // Debian package that carries the library.
  static SharedLibrary lib("libsecret-1.so.0", "libsecret-1-0");
  return lib;
}
SharedLibrary& glib() {
  // glib, gobject and gio ship in one Debian package, so the three accessors give the same second
  // string and differ in the soname alone.
  static SharedLibrary lib("libglib-2.0.so.0", "libglib2.0-0");
  return lib;
}
SharedLibrary& gobject() {
  static SharedLibrary lib("libgobject-2.0.so.0", "libglib2.0-0");
  return lib;
}
SharedLibrary& gio() {
  static SharedLibrary lib("libgio-2.0.so.0", "libglib2.0-0");
  return lib;
}

}  // namespace

namespace quillfen::auth {

// Goes through all four handles up front, so that a missing library comes back as an error the
// caller can handle, before any forwarder has been reached. A forwarder has the signature of the C
// function it stands for and so has no way of its own to report a failed load.
base::Result<void> loadSecretLibraries() {
  // Goes from the bottom of the stack up: gobject builds on glib, gio on gobject, and libsecret on
  // all three. A missing base library is thus reported under its own name rather than as a failure
  // of libsecret.
  for (SharedLibrary* lib : {&glib(), &gobject(), &gio(), &secret()}) {
    // The first failure ends the walk and its error is passed on unchanged; the libraries after it
    // are not tried. Nothing is remembered here, so a later call starts again from glib.
    if (auto r = lib->load(); !r) return base::fail(r.error());
  }
  return {};
}

}  // namespace quillfen::auth

// The forwarders stand outside any namespace because they define the very C functions that the
// libsecret and glib headers declare. Each entry names the library, the function, its parameters
// and the arguments to pass on, which must keep the parameters' order. The inner parentheses make
// each list a single macro argument despite its commas. For storing, lookup and clearing the "v"
// variants are used: they take the attributes as a hash table, whereas a variadic call could not
// be passed on by a fixed argument list. A function newly used by the keyring needs an entry here
// under the library that exports it.
QUILLFEN_FORWARD(secret(), secret_password_storev,
                 (const SecretSchema* schema, GHashTable* attributes, const gchar* collection,
                  const gchar* label, const gchar* password, GCancellable* cancellable,
                  GAsyncReadyCallback callback, gpointer data),
                 (schema, attributes, collection, label, password, cancellable, callback, data))
QUILLFEN_FORWARD(secret(), secret_password_store_finish, (GAsyncResult * result, GError** error),
                 (result, error))
QUILLFEN_FORWARD(secret(), secret_password_lookupv,
                 (const SecretSchema* schema, GHashTable* attributes, GCancellable* cancellable,
                  GAsyncReadyCallback callback, gpointer data),
                 (schema, attributes, cancellable, callback, data))
QUILLFEN_FORWARD(secret(), secret_password_lookup_finish, (GAsyncResult * result, GError** error),
                 (result, error))
QUILLFEN_FORWARD(secret(), secret_password_clearv,
                 (const SecretSchema* schema, GHashTable* attributes, GCancellable* cancellable,
                  GAsyncReadyCallback callback, gpointer data),
                 (schema, attributes, cancellable, callback, data))
QUILLFEN_FORWARD(secret(), secret_password_clear_finish, (GAsyncResult * result, GError** error),
                 (result, error))
QUILLFEN_FORWARD(secret(), secret_password_free, (gchar * password), (password))
QUILLFEN_FORWARD(secret(), secret_service_get,
                 (SecretServiceFlags flags, GCancellable* cancellable, GAsyncReadyCallback callback,
                  gpointer data),
                 (flags, cancellable, callback, data))
QUILLFEN_FORWARD(secret(), secret_service_get_finish, (GAsyncResult * result, GError** error),
                 (result, error))
QUILLFEN_FORWARD(secret(), secret_service_search,
                 (SecretService * service, const SecretSchema* schema, GHashTable* attributes,
                  SecretSearchFlags flags, GCancellable* cancellable, GAsyncReadyCallback callback,
                  gpointer data),
                 (service, schema, attributes, flags, cancellable, callback, data))
QUILLFEN_FORWARD(secret(), secret_service_search_finish,
                 (SecretService * service, GAsyncResult* result, GError** error),
                 (service, result, error))

QUILLFEN_FORWARD(glib(), g_free, (gpointer mem), (mem))
QUILLFEN_FORWARD(glib(), g_strdup, (const gchar* str), (str))
QUILLFEN_FORWARD(glib(), g_error_free, (GError * error), (error))
QUILLFEN_FORWARD(glib(), g_str_hash, (gconstpointer v), (v))
QUILLFEN_FORWARD(glib(), g_str_equal, (gconstpointer a, gconstpointer b), (a, b))
QUILLFEN_FORWARD(glib(), g_hash_table_new_full,
                 (GHashFunc hash, GEqualFunc equal, GDestroyNotify key, GDestroyNotify value),
                 (hash, equal, key, value))
QUILLFEN_FORWARD(glib(), g_hash_table_insert, (GHashTable * table, gpointer key, gpointer value),
                 (table, key, value))
QUILLFEN_FORWARD(glib(), g_hash_table_unref, (GHashTable * table), (table))
QUILLFEN_FORWARD(glib(), g_list_length, (GList * list), (list))
QUILLFEN_FORWARD(glib(), g_list_free_full, (GList * list, GDestroyNotify free), (list, free))
QUILLFEN_FORWARD(glib(), g_main_context_new, (void), ())
QUILLFEN_FORWARD(glib(), g_main_context_unref, (GMainContext * ctx), (ctx))
QUILLFEN_FORWARD(glib(), g_main_context_iteration, (GMainContext * ctx, gboolean block),
                 (ctx, block))
QUILLFEN_FORWARD(glib(), g_main_context_push_thread_default, (GMainContext * ctx), (ctx))
QUILLFEN_FORWARD(glib(), g_main_context_pop_thread_default, (GMainContext * ctx), (ctx))
QUILLFEN_FORWARD(glib(), g_timeout_source_new, (guint interval), (interval))
QUILLFEN_FORWARD(glib(), g_source_set_callback,
                 (GSource * source, GSourceFunc func, gpointer data, GDestroyNotify notify),
                 (source, func, data, notify))
QUILLFEN_FORWARD(glib(), g_source_attach, (GSource * source, GMainContext* ctx), (source, ctx))
QUILLFEN_FORWARD(glib(), g_source_destroy, (GSource * source), (source))
QUILLFEN_FORWARD(glib(), g_source_unref, (GSource * source), (source))

QUILLFEN_FORWARD(gobject(), g_object_ref, (gpointer object), (object))
QUILLFEN_FORWARD(gobject(), g_object_unref, (gpointer object), (object))
QUILLFEN_FORWARD(gobject(), g_type_check_instance_cast, (GTypeInstance * instance, GType type),
                 (instance, type))

QUILLFEN_FORWARD(gio(), g_async_result_get_type, (void), ())
QUILLFEN_FORWARD(gio(), g_cancellable_new, (void), ())
QUILLFEN_FORWARD(gio(), g_cancellable_cancel, (GCancellable * cancellable), (cancellable))
QUILLFEN_FORWARD(gio(), g_dbus_error_quark, (void), ())
QUILLFEN_FORWARD(gio(), g_io_error_quark, (void), ())
