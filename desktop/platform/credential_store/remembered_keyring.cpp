/*
 * Wraps another credential store and remembers when the keyring as a whole is out of reach. A read
 * returns the remembered failure if there is one; otherwise it asks the inner store, as writes and
 * removals do unconditionally, and passes the answer through noted(), which updates the shared
 * state. The first such failure can also start a bus watch, whose callback calls recheck() so that
 * the next read asks again. The mutex guards the remembered state but is not held while the inner
 * store is asked.
 */
#include "desktop/platform/credential_store/remembered_keyring.h"

#include <gio/gio.h>

#include <cstdlib>
#include <utility>

#include "desktop/platform/credential_store/secret_service_store.h"

namespace orvo::desktop::platform {
namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

bool named_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

// What the bus watch holds: the keyring, weakly, as the watch lives as long
// as the process's main context.
struct WatchTarget {
  std::weak_ptr<RememberedKeyring> keyring;
};

void on_name_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  // The lock fails once the keyring is gone, and the event is then ignored.
  if (auto keyring = static_cast<WatchTarget*>(data)->keyring.lock()) keyring->recheck();
}

gboolean watch_on_main_context(gpointer data) {
  // The watch owns the WatchTarget from here on, and the last argument deletes it when the watch
  // is released.
  g_bus_watch_name(G_BUS_TYPE_SESSION, kSecretServiceName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared,
                   nullptr, data, [](gpointer target) { delete static_cast<WatchTarget*>(target); });
  // Makes this a one-shot call; a repeated one would add another watch using the same target.
  return G_SOURCE_REMOVE;
}

}  // namespace

bool is_keyring_state(CredentialStoreError error) {
  return error == CredentialStoreError::Unavailable || error == CredentialStoreError::InteractionNotAllowed;
}

template <class T>
CredentialResult<T> RememberedKeyring::noted(CredentialResult<T> answer) {
  bool watch = false;
  {
    const std::lock_guard lock(m_mutex);
    ++m_questions;
    if (!answer && is_keyring_state(answer.error())) {
      m_failure = answer.error();
      // Lets one failure at most start the watch: the first exchange returns false and gives true,
      // later ones return true and give false. Without m_watch_bus the flag is never touched.
      watch = m_watch_bus && !std::exchange(m_watching, true);
    } else {
      // A success, NotFound or AccessDenied shows that the keyring did answer, so an older failure
      // no longer holds.
      m_failure.reset();
    }
  }
  // Called after the mutex is released, since g_main_context_invoke may run its function at once
  // on this thread and recheck() takes the same mutex.
  if (watch) start_bus_watch();
  return answer;
}

CredentialResult<std::optional<core::SecretText>> RememberedKeyring::read(std::string_view service,
                                                                          std::string_view account) {
  {
    const std::lock_guard lock(m_mutex);
    // Returns without counting a question. The lock ends with this block, so reads that start
    // together before a failure is noted may each ask the keyring.
    if (m_failure) return std::unexpected(*m_failure);
  }
  return noted(m_inner->read(service, account));
}

CredentialResult<void> RememberedKeyring::write(std::string_view service, std::string_view account,
                                                const core::SecretText& secret) {
  return noted(m_inner->write(service, account, secret));
}

CredentialResult<void> RememberedKeyring::remove(std::string_view service, std::string_view account) {
  return noted(m_inner->remove(service, account));
}

void RememberedKeyring::recheck() {
  const std::lock_guard lock(m_mutex);
  m_failure.reset();
}

std::optional<CredentialStoreError> RememberedKeyring::remembered_failure() const {
  const std::lock_guard lock(m_mutex);
  return m_failure;
}

std::uint64_t RememberedKeyring::questions() const {
  const std::lock_guard lock(m_mutex);
  return m_questions;
}

void RememberedKeyring::start_bus_watch() {
  // Without a named session bus nothing can appear on it: the process's
  // environment does not change.
  if (!named_session_bus()) return;
  // The watch's callbacks run on the main context that set it up; the main
  // loop iterates the default one.
  g_main_context_invoke(nullptr, watch_on_main_context, new WatchTarget{weak_from_this()});
}

std::shared_ptr<RememberedKeyring> system_keyring() {
  // Initialised once, even with concurrent first callers. It must be owned by a shared_ptr, or
  // weak_from_this() would hand the watch an empty pointer.
  static const std::shared_ptr<RememberedKeyring> keyring =
      std::make_shared<RememberedKeyring>(std::make_shared<SecretServiceCredentialStore>(), true);
  return keyring;
}

}  // namespace orvo::desktop::platform
