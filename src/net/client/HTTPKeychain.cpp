/*
 * Keeps HTTP credentials across runs in the desktop Secret Service through libsecret, which is
 * opened with dlopen on first use instead of being linked. secretLibrary() binds the needed
 * libsecret and GLib functions once into a static table and records why that failed, if it did.
 * isAvailable() checks for a session bus and then that table, and find() and store() call it
 * before touching any bound function. Entries are keyed by scheme, host, port and realm under one
 * schema, with the username as a further attribute, and store() clears the matching entry before
 * adding the new one. Every failure is reported once per process through logUnavailableOnce(), and
 * callers then get nullopt or false.
 */
#include "net/client/HTTPKeychain.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"

// Only the declarations: the library is loaded on first use (see secretLibrary()).
#include <libsecret/secret.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>

namespace hv {
namespace {

// The attribute names here must match the ones find() and store() pass. The search leaves out
// "username", so a lookup by server and realm returns whichever username was kept. "port" is an
// integer attribute, which is why the callers cast the port to int, and the list ends with an
// entry whose name is null.
const SecretSchema* schema() {
    static const SecretSchema kSchema = {"org.halvena.Halvena.HTTPCredential",
                                         SECRET_SCHEMA_NONE,
                                         {
                                             {"scheme", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"host", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
                                             {"realm", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
    return &kSchema;
}

// libsecret, with GLib and GIO under it, is loaded when credentials are first
// looked up or kept: most commands (serve among them) never do, and having it
// loaded costs every process a couple of MiB of pages.
struct SecretLibrary {
    // Each pointer takes the exact type of the declared function through decltype, so calls
    // through the table are checked like direct calls even though the library is not linked.
    decltype(&secret_password_search_sync) passwordSearch = nullptr;
    decltype(&secret_password_clear_sync) passwordClear = nullptr;
    decltype(&secret_password_store_sync) passwordStore = nullptr;
    decltype(&secret_retrievable_get_attributes) retrievableAttributes = nullptr;
    decltype(&secret_retrievable_retrieve_secret_sync) retrievableSecret = nullptr;
    decltype(&secret_value_get_text) valueText = nullptr;
    decltype(&secret_value_unref) valueUnref = nullptr;
    decltype(&g_error_free) errorFree = nullptr;
    decltype(&g_hash_table_lookup) hashTableLookup = nullptr;
    decltype(&g_hash_table_unref) hashTableUnref = nullptr;
    decltype(&g_list_free_full) listFreeFull = nullptr;
    decltype(&g_object_unref) objectUnref = nullptr;
    // Empty when the library opened and every symbol was found; otherwise it holds only the first
    // reason.
    std::string failure;  // why it could not be loaded
};

const SecretLibrary& secretLibrary() {
    // The lambda runs once, under the language's guarantee for static locals. A failure is
    // remembered for the whole process and never retried.
    static const SecretLibrary library = [] {
        SecretLibrary l;
        // Never unloaded: GLib does not support it.
        void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            l.failure = why ? why : "libsecret-1.so.0 cannot be loaded";
            return l;
        }
        // Looked up in the library and the ones it loaded (GLib, GObject).
        const auto bind = [&](auto& fn, const char* name) {
            // fn is a reference to one of the table's pointer fields, so remove_reference gives
            // the pointer type to cast the dlsym result to.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
            // Only the first missing name is recorded, and later binds still run. A pointer left
            // null is never called, because isAvailable() refuses whenever failure is non-empty.
            if (!fn && l.failure.empty()) l.failure = std::string("no ") + name + " in libsecret";
        };
        bind(l.passwordSearch, "secret_password_search_sync");
        bind(l.passwordClear, "secret_password_clear_sync");
        bind(l.passwordStore, "secret_password_store_sync");
        bind(l.retrievableAttributes, "secret_retrievable_get_attributes");
        bind(l.retrievableSecret, "secret_retrievable_retrieve_secret_sync");
        bind(l.valueText, "secret_value_get_text");
        bind(l.valueUnref, "secret_value_unref");
        bind(l.errorFree, "g_error_free");
        bind(l.hashTableLookup, "g_hash_table_lookup");
        bind(l.hashTableUnref, "g_hash_table_unref");
        bind(l.listFreeFull, "g_list_free_full");
        bind(l.objectUnref, "g_object_unref");
        return l;
    }();
    return library;
}

// A session bus must exist before libsecret is asked: without one GLib would try
// to launch a bus of its own.
bool sessionBusExists() {
    // A non-empty bus address counts on its own. Otherwise the per-user socket
    // "$XDG_RUNTIME_DIR/bus" must exist, and an empty DBUS_SESSION_BUS_ADDRESS counts as unset.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    return runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

void logUnavailableOnce(const std::string& why) {
    // Only the first reason in the process is logged, whichever of isAvailable(), find() or
    // store() reports it. Later failures with other reasons stay silent.
    static std::once_flag once;
    std::call_once(once,
                   [&] { HVLog("HTTPKeychain: no Secret Service ({}); credentials are kept for this run only", why); });
}

}  // namespace

// The bus is checked first, so a session without one never loads the library at all, because
// secretLibrary() is not reached.
bool HTTPKeychain::isAvailable() {
    if (!sessionBusExists()) {
        logUnavailableOnce("no session bus");
        return false;
    }
    if (const std::string& failure = secretLibrary().failure; !failure.empty()) {
        logUnavailableOnce(failure);
        return false;
    }
    return true;
}

std::optional<std::pair<std::string, std::string>> HTTPKeychain::find(const HTTPServerKey& server,
                                                                      const std::string& realm) {
    if (!isAvailable()) return std::nullopt;
    const SecretLibrary& lib = secretLibrary();
    GError* error = nullptr;
    // The variadic attributes are name/value pairs ended by nullptr. The flags ask the service to
    // unlock a locked collection and to load the secrets together with the items.
    GList* items =
        lib.passwordSearch(schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                           nullptr, &error, "scheme", server.scheme.c_str(), "host", server.host.c_str(), "port",
                           static_cast<int>(server.port), "realm", realm.c_str(), nullptr);
    if (error) {
        logUnavailableOnce(error->message);
        lib.errorFree(error);
        return std::nullopt;
    }
    std::optional<std::pair<std::string, std::string>> found;
    // The loop stops at the first item that has both a "username" attribute and a secret, and
    // skips items missing either. Each item's attribute table and secret value are released inside
    // the same pass.
    for (GList* l = items; l && !found; l = l->next) {
        auto* item = static_cast<SecretRetrievable*>(l->data);
        GHashTable* attrs = lib.retrievableAttributes(item);
        const auto* user = static_cast<const char*>(lib.hashTableLookup(attrs, "username"));
        SecretValue* value = lib.retrievableSecret(item, nullptr, nullptr);
        if (user && value) found.emplace(user, lib.valueText(value));
        if (value) lib.valueUnref(value);
        lib.hashTableUnref(attrs);
    }
    // The list is freed whether or not a match was found, with g_object_unref on each item.
    lib.listFreeFull(items, lib.objectUnref);
    return found;
}

bool HTTPKeychain::store(const HTTPServerKey& server, const std::string& realm, const std::string& username,
                         const std::string& password) {
    if (!isAvailable()) return false;
    const SecretLibrary& lib = secretLibrary();
    GError* error = nullptr;
    const std::string label = "Halvena: " + username + "@" + server.host;
    // One entry per server and realm: a newer password replaces the old one.
    lib.passwordClear(schema(), nullptr, nullptr, "scheme", server.scheme.c_str(), "host", server.host.c_str(), "port",
                      static_cast<int>(server.port), "realm", realm.c_str(), nullptr);
    // The clear above matches on scheme, host, port and realm only, so an entry kept for another
    // username in the same realm is replaced too.
    const bool ok =
        lib.passwordStore(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr, &error,
                          "scheme", server.scheme.c_str(), "host", server.host.c_str(), "port",
                          static_cast<int>(server.port), "realm", realm.c_str(), "username", username.c_str(), nullptr);
    // An error from the store counts as failure whatever ok says, and its message goes to the
    // once-only log.
    if (error) {
        logUnavailableOnce(error->message);
        lib.errorFree(error);
        return false;
    }
    return ok;
}

}  // namespace hv
