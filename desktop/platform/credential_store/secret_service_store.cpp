/*
 * Stores secrets through libsecret's blocking calls, each operation under a time limit enforced by
 * a cancelling watchdog thread. An operation creates its BoundedCall, connects to the Secret
 * Service, and then searches, creates or deletes items with the same cancellable. Small holder
 * structs release the GLib objects on every return path, and GLib errors are mapped to the store's
 * own. Locked items and collections are reported instead of unlocked, which keeps the keyring from
 * prompting.
 */
#include "desktop/platform/credential_store/secret_service_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace orvo::desktop::platform {
namespace {

// A GCancellable that a watchdog cancels once the bound has passed.
class BoundedCall {
 public:
  // Starts the watchdog in the constructor body, when the mutex and condition variable it uses
  // already exist. The limit runs from here and covers every call given this cancellable together,
  // not each one separately.
  explicit BoundedCall(std::chrono::milliseconds bound) : m_cancellable(g_cancellable_new()) {
    m_watchdog = std::jthread([this, bound](std::stop_token stop) {
      std::unique_lock lock(m_mutex);
      // The predicate is always false, so the wait ends only by time-out or stop request and
      // returns false for both. The stop token then tells them apart, and only a time-out cancels.
      if (!m_done.wait_for(lock, stop, bound, [] { return false; })) {
        if (!stop.stop_requested()) g_cancellable_cancel(m_cancellable);
      }
    });
  }
  ~BoundedCall() {
    // The stop request wakes the watchdog early, so a quick call does not wait out the limit. The
    // join must come before the unref, as the thread may still be using the cancellable.
    m_watchdog.request_stop();
    m_watchdog.join();
    g_object_unref(m_cancellable);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;
  GCancellable* get() const { return m_cancellable; }

 private:
  GCancellable* m_cancellable;
  std::mutex m_mutex;
  std::condition_variable_any m_done;
  std::jthread m_watchdog;
};

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

// Maps the few errors a caller can act on. A call cancelled by the watchdog carries a GIO error
// that matches none of them and so ends as Unavailable.
CredentialStoreError from_gerror(const GError* error) {
  if (error == nullptr) return CredentialStoreError::Unavailable;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return CredentialStoreError::InteractionNotAllowed;
  }
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT)
    return CredentialStoreError::NotFound;
  if (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_ACCESS_DENIED) {
    return CredentialStoreError::AccessDenied;
  }
  return CredentialStoreError::Unavailable;
}

// The session bus must be named; without it GIO could try to start one.
bool session_bus_named() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

// Describes items by two string attributes. DONT_MATCH_NAME makes searches compare the attributes
// alone, so items stored under another schema name are found too. The typed null pointer ends the
// variadic list; a plain 0 might not be passed with pointer width.
struct SchemaHolder {
  SecretSchema* schema;
  explicit SchemaHolder(std::string_view service)
      : schema(secret_schema_new(std::string(service).c_str(), SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                                 SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                 static_cast<char*>(nullptr))) {}
  ~SchemaHolder() { secret_schema_unref(schema); }
};

// The table owns copies of its keys and values and frees them with g_free. The length-limited copy
// is needed because a string_view need not end in a null byte.
struct AttributesHolder {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  AttributesHolder(std::string_view service, std::string_view account) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, g_strdup("account"), g_strndup(account.data(), account.size()));
  }
  ~AttributesHolder() { g_hash_table_unref(table); }
};

struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  // Takes the list and leaves the source null, so that returning it through CredentialResult
  // releases each item once.
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// On success the caller owns a reference and must release it, which the operations do with
// ServiceHolder. Any failure to connect, a time-out included, is Unavailable.
CredentialResult<SecretService*> connect(GCancellable* cancellable) {
  if (!session_bus_named()) return std::unexpected(CredentialStoreError::Unavailable);
  ErrorHolder error;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error.error);
  if (service == nullptr) return std::unexpected(CredentialStoreError::Unavailable);
  return service;
}

CredentialResult<ItemList> search(SecretService* service, std::string_view name, std::string_view account,
                                  bool load_secrets, GCancellable* cancellable) {
  SchemaHolder schema(name);
  AttributesHolder attributes(name, account);
  ErrorHolder error;
  // ALL asks for every match instead of the first. The unlock flag is left out, so locked items
  // come back still locked and the callers have to check for them.
  int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  ItemList list;
  list.items = secret_service_search_sync(service, schema.schema, attributes.table,
                                          static_cast<SecretSearchFlags>(flags), cancellable, &error.error);
  // The error decides, not the list: a null GList is simply an empty result.
  if (error.error != nullptr) return std::unexpected(from_gerror(error.error));
  return list;
}

}  // namespace

struct ServiceHolder {
  SecretService* service = nullptr;
  ~ServiceHolder() {
    if (service != nullptr) g_object_unref(service);
  }
};

CredentialResult<std::optional<core::SecretText>> SecretServiceCredentialStore::read(
    std::string_view service_name, std::string_view account) {
  BoundedCall call(m_bound);
  auto connected = connect(call.get());
  if (!connected) return std::unexpected(connected.error());
  ServiceHolder service{*connected};
  auto found = search(service.service, service_name, account, true, call.get());
  if (!found) return std::unexpected(found.error());
  std::optional<core::SecretText> secret;
  for (GList* node = found->items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    // One locked match fails the whole read, even if an earlier item has already given a secret.
    if (secret_item_get_locked(item)) return std::unexpected(CredentialStoreError::InteractionNotAllowed);
    SecretValue* value = secret_item_get_secret(item);
    // No secret was loaded for this item although the search asked for it; that is reported like a
    // lock, not as a missing item.
    if (value == nullptr) return std::unexpected(CredentialStoreError::InteractionNotAllowed);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The first match supplies the answer, and later ones are still checked for locks. The bytes
    // are copied by length before the value is released; with no match the result stays empty,
    // which is a success.
    if (!secret) secret = core::SecretText(std::string(bytes, length));
    secret_value_unref(value);
  }
  return secret;
}

CredentialResult<void> SecretServiceCredentialStore::write(std::string_view service_name,
                                                           std::string_view account,
                                                           const core::SecretText& secret) {
  // One item per pair: items another schema stored under the same attributes go first.
  if (auto removed = remove(service_name, account); !removed) return removed;
  // Starts a fresh limit: remove() above had its own, so a write can take up to twice the bound.
  BoundedCall call(m_bound);
  auto connected = connect(call.get());
  if (!connected) return std::unexpected(connected.error());
  ServiceHolder service{*connected};
  ErrorHolder error;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.get(), &error.error);
  // A null collection without an error means that the default alias points to none, hence the
  // separate Unavailable.
  if (collection == nullptr) {
    return std::unexpected(error.error != nullptr ? from_gerror(error.error)
                                                  : CredentialStoreError::Unavailable);
  }
  struct CollectionHolder {
    SecretCollection* collection;
    ~CollectionHolder() { g_object_unref(collection); }
  } holder{collection};
  // Creating an item in a locked collection could raise a prompt, so the write stops here.
  if (secret_collection_get_locked(collection))
    return std::unexpected(CredentialStoreError::InteractionNotAllowed);
  SchemaHolder schema(service_name);
  AttributesHolder attributes(service_name, account);
  // The length is passed explicitly, so the secret's view need not be null-terminated.
  SecretValue* value =
      secret_value_new(secret.view().data(), static_cast<gssize>(secret.size()), "text/plain");
  std::string label = std::string(service_name) + " (" + std::string(account) + ")";
  SecretItem* item = secret_item_create_sync(collection, schema.schema, attributes.table, label.c_str(),
                                             value, SECRET_ITEM_CREATE_REPLACE, call.get(), &error.error);
  secret_value_unref(value);
  if (item == nullptr) return std::unexpected(from_gerror(error.error));
  g_object_unref(item);
  return {};
}

CredentialResult<void> SecretServiceCredentialStore::remove(std::string_view service_name,
                                                            std::string_view account) {
  BoundedCall call(m_bound);
  auto connected = connect(call.get());
  if (!connected) return std::unexpected(connected.error());
  ServiceHolder service{*connected};
  // Secrets are not loaded, as deletion needs just the items and their lock state.
  auto found = search(service.service, service_name, account, false, call.get());
  if (!found) return std::unexpected(found.error());
  // Deleting a locked item would ask the keyring to prompt.
  for (GList* node = found->items; node != nullptr; node = node->next) {
    // All items are checked before any is deleted: with one unlocked and one locked match, the
    // call fails and both remain.
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) {
      return std::unexpected(CredentialStoreError::InteractionNotAllowed);
    }
  }
  for (GList* node = found->items; node != nullptr; node = node->next) {
    // A new holder for each item, because GLib expects the error pointer to be null at the start
    // of a call.
    ErrorHolder error;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), call.get(), &error.error)) {
      CredentialStoreError mapped = from_gerror(error.error);
      // NotFound means that the item vanished between search and deletion, which is the wanted
      // outcome, so the loop goes on. Other errors stop it, with earlier items already deleted.
      if (mapped != CredentialStoreError::NotFound) return std::unexpected(mapped);
    }
  }
  return {};
}

}  // namespace orvo::desktop::platform
