#include "HTTPKeychain.h"
#include "HVConstants.h"
#include "HVLog.h"

#include <libsecret/secret.h>

#include <sys/stat.h>
#include <cstdlib>
#include <mutex>
#include <string>

namespace hv {
namespace {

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

// A session bus must exist before libsecret is asked: without one GLib would try
// to launch a bus of its own.
bool sessionBusExists() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    return runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

void logUnavailableOnce(const std::string& why) {
    static std::once_flag once;
    std::call_once(once,
                   [&] { HVLog("HTTPKeychain: no Secret Service ({}); credentials are kept for this run only", why); });
}

}  // namespace

bool HTTPKeychain::isAvailable() {
    if (!sessionBusExists()) {
        logUnavailableOnce("no session bus");
        return false;
    }
    return true;
}

std::optional<std::pair<std::string, std::string>> HTTPKeychain::find(const HTTPServerKey& server,
                                                                      const std::string& realm) {
    if (!isAvailable()) return std::nullopt;
    GError* error = nullptr;
    GList* items = secret_password_search_sync(
        schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error,
        "scheme", server.scheme.c_str(), "host", server.host.c_str(), "port", static_cast<int>(server.port), "realm",
        realm.c_str(), nullptr);
    if (error) {
        logUnavailableOnce(error->message);
        g_error_free(error);
        return std::nullopt;
    }
    std::optional<std::pair<std::string, std::string>> found;
    for (GList* l = items; l && !found; l = l->next) {
        auto* item = static_cast<SecretRetrievable*>(l->data);
        GHashTable* attrs = secret_retrievable_get_attributes(item);
        const auto* user = static_cast<const char*>(g_hash_table_lookup(attrs, "username"));
        SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, nullptr);
        if (user && value) found.emplace(user, secret_value_get_text(value));
        if (value) secret_value_unref(value);
        g_hash_table_unref(attrs);
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

bool HTTPKeychain::store(const HTTPServerKey& server, const std::string& realm, const std::string& username,
                         const std::string& password) {
    if (!isAvailable()) return false;
    GError* error = nullptr;
    const std::string label = "Halvena: " + username + "@" + server.host;
    // One entry per server and realm: a newer password replaces the old one.
    secret_password_clear_sync(schema(), nullptr, nullptr, "scheme", server.scheme.c_str(), "host", server.host.c_str(),
                               "port", static_cast<int>(server.port), "realm", realm.c_str(), nullptr);
    const bool ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                               nullptr, &error, "scheme", server.scheme.c_str(), "host",
                                               server.host.c_str(), "port", static_cast<int>(server.port), "realm",
                                               realm.c_str(), "username", username.c_str(), nullptr);
    if (error) {
        logUnavailableOnce(error->message);
        g_error_free(error);
        return false;
    }
    return ok;
}

}  // namespace hv
