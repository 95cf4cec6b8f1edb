/*
 * Appends model responses to a private, size-limited log as JSON lines while a saved switch is on.
 * ClientDebugRuntime::open reads the switch from its settings file, and set_enabled replaces that
 * file before it changes the flag in memory. record checks the flag, builds the line and appends
 * it under m_io_lock, which orders the threads, and under a file lock, which orders the processes.
 * initialize must run first to publish the process-wide runtime; until then the commands answer
 * with an error and record_model_response returns nothing.
 */
#include "desktop/client_debug/client_debug.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/os/unique_fd.h"
#include "core/text/utf8.h"
#include "desktop/document_assets/base64.h"

namespace orvo::desktop::client_debug {

namespace fs = std::filesystem;
using platform::OsErrc;
using platform::OsError;
using platform::OsResult;

namespace {

constexpr mode_t kFileMode = 0600;

OsError not_regular() { return OsError{OsErrc::InvalidData, "debug path is not a regular file", 0}; }
OsError not_private() {
  return OsError{OsErrc::PermissionDenied, "debug file is not private to the current user", 0};
}
// Reads errno, so it must be called straight after the failing call, before anything else can
// change it.
OsError failed(std::string_view context) { return OsError::from_errno(errno, context); }

// The opened object must be a private regular file of this user.
OsResult<void> check_open_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(failed("fstat"));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular());
  // The mask 077 covers all group and other permissions: 0600 passes, while 0640 leaves 040 and is
  // refused.
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) return std::unexpected(not_private());
  return {};
}

OsResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // bytes is not empty here, so a result of 0 means no progress; treating it as a failure keeps
    // the loop from spinning.
    if (n <= 0) return std::unexpected(failed("write"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

using core::text::lossy_utf8;

std::string utc_millis_now() {
  auto now = std::chrono::system_clock::now();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // The fraction is padded to three digits: 1700000000045 ms splits into 1700000000 seconds and
  // ".045Z". The date part takes 19 characters and this part 5, which fits the buffer.
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis % 1000));
  return text;
}

CommandError forbidden() { return CommandError::make("CLIENT_DEBUG_FORBIDDEN", "当前窗口不能修改调试设置"); }
CommandError unavailable() {
  return CommandError::diagnosed_with_context("CLIENT_DEBUG_UNAVAILABLE", "客户端调试设置尚未就绪",
                                              "client_debug", "runtime_unavailable", {});
}

// Owns the single runtime. It is read and set under process_runtime_mutex; other callers go
// through the atomic pointer below and need no mutex.
std::unique_ptr<ClientDebugRuntime>& process_runtime() {
  static std::unique_ptr<ClientDebugRuntime> instance;
  return instance;
}
std::mutex& process_runtime_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::atomic<ClientDebugRuntime*>& process_runtime_pointer() {
  static std::atomic<ClientDebugRuntime*> pointer{nullptr};
  return pointer;
}

// The flock of the lock file, waited for at most kLogLockWait: a process
// stuck while holding it must not halt every model call.
class LogLock {
 public:
  // Tries the lock without blocking, pausing 10 ms between attempts, until it succeeds or the
  // deadline passes. The returned object carries the open descriptor, so the lock lasts as long as
  // that object.
  static OsResult<LogLock> acquire(const fs::path& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    // With O_NOFOLLOW, a symbolic link at the path makes open fail with ELOOP, which is reported
    // as not being a regular file.
    if (!fd) return std::unexpected(errno == ELOOP ? not_regular() : failed("open lock"));
    if (auto checked = check_open_file(fd.get()); !checked) return std::unexpected(checked.error());
    // The steady clock keeps the wait the same length when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + kLogLockWait;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // Only a lock held elsewhere or an interrupted call is worth another try; other errors end
      // the wait at once.
      if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(failed("flock"));
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(failed("flock"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return LogLock(std::move(fd));
  }

 private:
  explicit LogLock(core::UniqueFd fd) : m_fd(std::move(fd)) {}
  core::UniqueFd m_fd;  // closing it releases the lock
};

}  // namespace

std::string ClientDebugSettings::to_json() const {
  core::json::JsonWriter w;
  w.begin_object();
  w.key("enabled").boolean(enabled);
  w.key("logPath").string(log_path);
  w.end_object();
  return w.take();
}

// Decides whether settings text switches recording on. Malformed text, a wrong version and a wrong
// type all give false, so recording needs a complete and valid record.
bool settings_say_enabled(std::string_view bytes) {
  namespace json = core::json;
  auto tree = json::parse(bytes);
  if (!tree) return false;
  const json::Node* version = nullptr;
  const json::Node* enabled = nullptr;
  // Two shapes are accepted: an array with the version first and the flag second, such as
  // [1,true], or an object with both keys.
  if (tree->type == json::NodeType::Array) {
    if (tree->elements.size() != 2) return false;
    version = &tree->elements[0];
    enabled = &tree->elements[1];
  } else {
    auto reader = json::ObjectReader::open(*tree, "struct PersistedSettings", json::UnknownKeys::Refuse);
    if (!reader) return false;
    auto v = reader->required("schemaVersion");
    auto e = reader->required("enabled");
    if (!v || !e || !reader->finish()) return false;
    version = *v;
    enabled = *e;
  }
  auto number = json::read_u64(*version);
  auto flag = json::read_bool(*enabled);
  // Only version 1 together with true passes: [1,true] gives true, while [2,true] and [1,false]
  // give false.
  return number && *number <= 255 && flag && *number == 1 && *flag;
}

std::string model_response_line(std::string_view record_id, std::string_view timestamp,
                                std::string_view operation, std::string_view client_request_id,
                                const std::optional<std::string>& server_request_id,
                                std::string_view response_body) {
  // A JSON string cannot carry arbitrary bytes, so a body that is not valid UTF-8 is stored as
  // base64 and can be recovered exactly. responseEncoding tells a reader which form was used. The
  // operation and the request ids go through lossy_utf8 instead.
  const bool utf8 = core::text::is_valid_utf8(response_body);
  core::json::JsonWriter w;
  w.begin_object();
  w.key("timestamp").string(timestamp);
  w.key("recordId").string(record_id);
  w.key("operation").string(lossy_utf8(operation));
  w.key("clientRequestId").string(lossy_utf8(client_request_id));
  if (server_request_id) w.key("serverRequestId").string(lossy_utf8(*server_request_id));
  w.key("responseEncoding").string(utf8 ? "utf8" : "base64");
  w.key("responseBody")
      .string(utf8 ? std::string(response_body) : document_assets::base64_encode(response_body));
  w.end_object();
  std::string line = w.take();
  // The newline is part of the returned line and so counts towards the log size limit.
  line += '\n';
  return line;
}

// Separates three results: an empty optional when nothing is there, the length of a private
// regular file, and an error for anything else. lstat looks at the name itself, so a link is
// refused and not followed.
OsResult<std::optional<std::uint64_t>> private_regular_file_len(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>();
    return std::unexpected(failed("lstat"));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular());
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) return std::unexpected(not_private());
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(info.st_size));
}

// Flushing a file does not make its name durable; a rename needs the directory flushed as well.
OsResult<void> sync_directory(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(failed("open directory"));
  if (::fsync(fd.get()) != 0) return std::unexpected(failed("fsync directory"));
  return {};
}

// ---- the runtime ----

std::unique_ptr<ClientDebugRuntime> ClientDebugRuntime::open(const fs::path& data_directory) {
  fs::path settings = data_directory / kSettingsFileName;
  fs::path log = data_directory / kLogFileName;
  fs::path lock = log;
  lock.replace_extension("lock");
  // Stays false on every failure below, so a missing, foreign or unreadable settings file still
  // yields a runtime, with recording off.
  bool enabled = false;
  auto length = private_regular_file_len(settings);
  if (length && *length && **length <= kMaxSettingsBytes) {
    // The path may have changed since the length check, so a link is refused again, a FIFO cannot
    // block the open, and the descriptor itself is checked next.
    core::UniqueFd fd(::open(settings.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd && check_open_file(fd.get())) {
      // One byte beyond the limit shows that the file grew after its length was taken; the size
      // test below then leaves recording off.
      std::string bytes(kMaxSettingsBytes + 1, '\0');
      std::size_t filled = 0;
      while (filled < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
      }
      bytes.resize(filled);
      enabled = filled <= kMaxSettingsBytes && settings_say_enabled(bytes);
    }
  }
  return std::unique_ptr<ClientDebugRuntime>(
      new ClientDebugRuntime(std::move(settings), std::move(log), std::move(lock), enabled));
}

ClientDebugSettings ClientDebugRuntime::settings() const {
  return ClientDebugSettings{enabled(), lossy_utf8(m_log_path.native())};
}

CommandResult<ClientDebugSettings> ClientDebugRuntime::set_enabled(bool enabled) {
  // record holds the same lock while it appends. Once a call that switches recording off has
  // returned successfully, no append of this runtime is still running and later ones see the new
  // flag.
  std::lock_guard io(m_io_lock);
  const std::string bytes =
      enabled ? R"({"schemaVersion":1,"enabled":true})" : R"({"schemaVersion":1,"enabled":false})";
  // The temporary sits beside the target, so the rename stays within one file system, and the new
  // id gives each attempt its own name.
  fs::path temporary = m_settings_path;
  temporary += "." + core::new_id() + ".tmp";
  // The lambda gives all failing steps one exit, so the temporary is removed in a single place,
  // after the descriptor has been closed.
  auto write = [&]() -> OsResult<void> {
    core::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd) return std::unexpected(failed("create settings"));
    if (auto checked = check_open_file(fd.get()); !checked) return checked;
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    // The contents are flushed before the rename, so the settings name does not come to stand for
    // data that is not yet on disk.
    if (::fsync(fd.get()) != 0) return std::unexpected(failed("fsync settings"));
    if (::rename(temporary.c_str(), m_settings_path.c_str()) != 0)
      return std::unexpected(failed("rename settings"));
    return {};
  };
  auto written = write();
  if (!written) {
    (void)::unlink(temporary.c_str());
    return std::unexpected(CommandError::diagnosed_with_context("CLIENT_DEBUG_SETTINGS_ERROR",
                                                                "无法保存客户端调试设置", "client_debug",
                                                                "settings_write_failed", {}));
  }
  if (!sync_directory(m_settings_path.parent_path())) {
    // The file is in place; the setting takes effect at the next start.
    return std::unexpected(CommandError::diagnosed_with_context("CLIENT_DEBUG_SETTINGS_ERROR",
                                                                "无法保存客户端调试设置", "client_debug",
                                                                "settings_write_failed", {}));
  }
  // The flag changes last: a failure above returns early and leaves the running state as it was.
  m_enabled.store(enabled, std::memory_order_release);
  return settings();
}

// Adds one line to the log and moves a full log aside first. The file lock is held until the
// function returns, so the size check, the rotation and the write form one step for all processes
// that use this lock.
OsResult<void> ClientDebugRuntime::append_locked(std::string_view line) {
  auto lock = LogLock::acquire(m_lock_path);
  if (!lock) return std::unexpected(lock.error());
  // Such a line would not fit even in an empty log. Refusing it before the rotation keeps the
  // existing logs from being moved or deleted for nothing.
  if (line.size() > kMaxLogBytes) {
    return std::unexpected(OsError{OsErrc::InvalidData, "debug record exceeds the per-file limit", 0});
  }
  auto current_length = private_regular_file_len(m_log_path);
  if (!current_length) return std::unexpected(current_length.error());
  const std::uint64_t current = current_length->value_or(0);
  // With a limit of 100, for example, a log of 90 takes a line of 10, since exactly 100 is
  // allowed, but a line of 20 would make 110 and starts a rotation.
  if (current + line.size() > kMaxLogBytes) {
    fs::path previous = m_log_path.parent_path() / kPreviousLogFileName;
    // The older log is checked before it is deleted, so an object that is not a private regular
    // file stops the append and stays untouched.
    auto previous_length = private_regular_file_len(previous);
    if (!previous_length) return std::unexpected(previous_length.error());
    if (*previous_length && ::unlink(previous.c_str()) != 0)
      return std::unexpected(failed("remove previous log"));
    // A log already over the limit is dropped, not kept as the previous one, so rotation does not
    // carry an oversized file along.
    if (current > kMaxLogBytes) {
      if (::unlink(m_log_path.c_str()) != 0) return std::unexpected(failed("remove log"));
    } else if (current > 0 && ::rename(m_log_path.c_str(), previous.c_str()) != 0) {
      return std::unexpected(failed("rotate log"));
    }
  }
  // After a rotation the name is free and O_CREAT starts a new log; otherwise O_APPEND adds to the
  // end of the existing one.
  core::UniqueFd fd(
      ::open(m_log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd) return std::unexpected(errno == ELOOP ? not_regular() : failed("open log"));
  if (auto checked = check_open_file(fd.get()); !checked) return checked;
  return write_all(fd.get(), line);
}

std::optional<std::string> ClientDebugRuntime::record(std::string_view operation,
                                                      std::string_view client_request_id,
                                                      const std::optional<std::string>& server_request_id,
                                                      std::string_view response_body) {
  if (!enabled()) return std::nullopt;
  std::lock_guard io(m_io_lock);
  // The first check spares callers the lock while recording is off. This one is needed because
  // set_enabled may have switched it off while this thread waited.
  if (!enabled()) return std::nullopt;
  std::string record_id = core::new_id();
  std::string line = model_response_line(record_id, utc_millis_now(), operation, client_request_id,
                                         server_request_id, response_body);
  // A failed append looks the same to the caller as recording being off, so a returned id stands
  // for a line that was written in full.
  if (!append_locked(line)) return std::nullopt;
  return record_id;
}

// ---- the process-wide runtime and the commands ----

void initialize(const fs::path& data_directory) {
  std::lock_guard guard(process_runtime_mutex());
  // A later call keeps the first runtime, even if it names another directory.
  if (process_runtime()) return;
  process_runtime() = ClientDebugRuntime::open(data_directory);
  // Published only once the runtime is fully built; the release store pairs with the acquire load
  // in runtime(), so a reader that sees the pointer also sees the finished object.
  process_runtime_pointer().store(process_runtime().get(), std::memory_order_release);
}

ClientDebugRuntime* runtime() { return process_runtime_pointer().load(std::memory_order_acquire); }

CommandResult<ClientDebugSettings> set_client_debug_enabled(ClientDebugRuntime* runtime,
                                                            std::string_view window_label, bool enabled) {
  // The window is checked first, so another window is told it is forbidden whether or not a
  // runtime exists.
  if (window_label != kMainWindowLabel) return std::unexpected(forbidden());
  if (runtime == nullptr) return std::unexpected(unavailable());
  return runtime->set_enabled(enabled);
}

CommandResult<ClientDebugSettings> get_client_debug_settings(ClientDebugRuntime* runtime,
                                                             std::string_view window_label) {
  if (window_label != kMainWindowLabel) return std::unexpected(forbidden());
  if (runtime == nullptr) return std::unexpected(unavailable());
  return runtime->settings();
}

std::optional<std::string> record_model_response(std::string_view operation,
                                                 std::string_view client_request_id,
                                                 const std::optional<std::string>& server_request_id,
                                                 std::string_view response_body) {
  ClientDebugRuntime* instance = runtime();
  // Before initialize has run, the response is simply not recorded and the caller gets no id.
  if (instance == nullptr) return std::nullopt;
  return instance->record(operation, client_request_id, server_request_id, response_body);
}

}  // namespace orvo::desktop::client_debug
