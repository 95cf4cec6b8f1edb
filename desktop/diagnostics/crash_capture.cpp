#include "desktop/diagnostics/crash_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cxxabi.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "core/broken_invariant.h"
#include "desktop/diagnostics/diagnostic_event_json.h"
#include "desktop/diagnostics/fatal_signal_capture.h"

namespace orvo::desktop::diagnostics {
namespace {

// The crash file path, set once by start-up and read by the terminate handler.
// Never freed: it lives as long as the process.
std::atomic<const std::filesystem::path*> g_crash_path{nullptr};
std::once_flag g_crash_capture_installed;

constexpr std::string_view kPendingSuffix = ".pending";

std::filesystem::path pending_path_of_this_writer(const std::filesystem::path& crash_path) {
  return std::filesystem::path(crash_path)
      .replace_extension(fmt::format("{}-{}{}", ::getpid(), ::gettid(), kPendingSuffix));
}

DiagnosticsResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::unexpected(io_error("write crash file", errno));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

DiagnosticsResult<void> sync_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("open crash file directory", errno));
  const int rc = ::fsync(fd);
  const int sync_errno = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error("flush crash file directory", sync_errno));
  return {};
}

// The report of the failure that is ending the process. A failure raised
// through panic() carries its report; a broken invariant carries its
// location; any other exception is reported at the site that threw it, which
// the stack still shows (the runtime calls terminate without unwinding when
// no handler exists), with its type.
DiagnosticEvent escaping_failure_event(const std::string& stack_text) {
  if (const std::exception_ptr escaping = std::current_exception()) {
    try {
      std::rethrow_exception(escaping);
    } catch (const Panic& failure) {
      return failure.crash_event();
    } catch (const orvo::BrokenInvariant& failure) {
      return crash_event_for(location_text(failure.where()));
    } catch (...) {
      // Neither: its origin is the stack below.
    }
  }
  const std::type_info* type = abi::__cxa_current_exception_type();
  return crash_event_for(
      fmt::format("uncaught {} at {}", type != nullptr ? type->name() : "nothing", stack_text));
}

void capture_escaping_failure() {
  const std::filesystem::path* crash_path = g_crash_path.load(std::memory_order_acquire);
  if (crash_path == nullptr) return;
  const std::string stack_text = current_code_location_text();
  if (!claim_crash_report()) return;
  struct Finish {
    ~Finish() { finish_crash_report(); }
  } finish;
  (void)persist_crash_event(*crash_path, escaping_failure_event(stack_text));
}

[[noreturn]] void on_terminate() noexcept {
  thread_local bool entered = false;
  if (!entered) {
    entered = true;
    try {
      capture_escaping_failure();
    } catch (...) {
      // The process is ending; a report that cannot be written is given up.
    }
  }
  std::abort();
}

}  // namespace

Panic::Panic(std::string_view message, std::source_location where, DiagnosticEvent crash_event)
    : std::logic_error(fmt::format("{}: {}", diagnostics::location_text(where), message)),
      m_location_text(diagnostics::location_text(where)),
      m_crash_event(std::move(crash_event)) {}

std::string location_text(const std::source_location& where) {
  // The build maps the checkout's path away; a compile cache that hands the
  // compiler paths relative to the build folder leaves "../" in front, which
  // names the same file.
  std::string_view file = where.file_name();
  while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
  return fmt::format("{}:{}:{}", file, where.line(), where.column());
}

DiagnosticEvent crash_event_for(std::string_view location_text) {
  DiagnosticContext context;
  context.fault_fingerprint = fingerprint_of(location_text);
  return new_event(kCrashCategory, kCrashEventCode, DiagnosticSource::NativePanic, DiagnosticSeverity::Fatal,
                   std::move(context));
}

void panic(std::string_view message, std::source_location where) {
  throw Panic(message, where, crash_event_for(location_text(where)));
}

void install_crash_capture() {
  std::call_once(g_crash_capture_installed, [] {
    std::set_terminate(&on_terminate);
    install_fatal_signal_handlers();
  });
}

bool arm_crash_file(const std::filesystem::path& crash_path) {
  auto* candidate = new std::filesystem::path(crash_path);
  const std::filesystem::path* expected = nullptr;
  if (g_crash_path.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
    (void)arm_fatal_signal_capture(crash_path, crash_event_for("fatal signal"));
    return true;
  }
  delete candidate;
  return false;
}

DiagnosticsResult<void> persist_crash_event(const std::filesystem::path& crash_path,
                                            const DiagnosticEvent& event) {
  const std::filesystem::path pending = pending_path_of_this_writer(crash_path);
  if (::unlink(pending.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(io_error("remove pending crash file", errno));
  }
  const std::string json = to_json(event);
  if (json.empty()) {
    return std::unexpected(DiagnosticsError{DiagnosticsErrc::Serialization, 0, "crash event is empty"});
  }
  const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error("create pending crash file", errno));
  if (auto wrote = write_all(fd, json); !wrote) {
    ::close(fd);
    return wrote;
  }
  if (::fsync(fd) != 0) {
    const int sync_errno = errno;
    ::close(fd);
    return std::unexpected(io_error("flush pending crash file", sync_errno));
  }
  if (::close(fd) != 0) return std::unexpected(io_error("close pending crash file", errno));
  if (::rename(pending.c_str(), crash_path.c_str()) != 0) {
    return std::unexpected(io_error("install crash file", errno));
  }
  return sync_directory(crash_path.parent_path().empty() ? std::filesystem::path(".")
                                                         : crash_path.parent_path());
}

bool keep_previous_crash_file(const std::filesystem::path& crash_path) {
  // Only a regular file is a report; anything else there stays for the
  // recovery, which moves it aside and says so.
  struct stat found {};
  if (::lstat(crash_path.c_str(), &found) != 0) return errno == ENOENT;
  if (!S_ISREG(found.st_mode)) return true;
  const std::filesystem::path kept =
      std::filesystem::path(crash_path).replace_extension(fmt::format("{}-0{}", ::getpid(), kPendingSuffix));
  return ::rename(crash_path.c_str(), kept.c_str()) == 0 || errno == ENOENT;
}

bool is_pending_crash_file(const std::filesystem::path& crash_path, std::string_view file_name) {
  const std::string prefix = crash_path.stem().string() + ".";
  return file_name.size() > prefix.size() && file_name.starts_with(prefix) &&
         file_name.ends_with(kPendingSuffix);
}

}  // namespace orvo::desktop::diagnostics
