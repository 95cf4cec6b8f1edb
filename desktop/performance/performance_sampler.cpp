/*
 * Appends timing samples and milestones as JSON lines to one file when four environment variables
 * describe a session; with none of them set, nothing is recorded. from_environment() reads the
 * variables, and from_values() checks them and their paths before it opens the output and builds
 * the Sampler. Interactive sessions time quick captures from begin_quick_capture() to ready() and
 * take other durations through record_from_page(), both ending in record(). Warm start sessions
 * write two milestones through ready(), in a fixed order. Each piece of shared state has its own
 * mutex, and output_mutex is taken last, inside the counts or marks lock.
 */
#include "desktop/performance/performance_sampler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/performance/performance_texts.h"
#include "desktop/platform/instance/user_private_dir.h"

namespace orvo::desktop::performance {
namespace fs = std::filesystem;
using platform::OsErrc;
using platform::OsError;
using platform::OsResult;

// Held through a unique_ptr: mutexes cannot be moved, but the state that owns this one can. A null
// pointer means sampling is off.
struct PerformanceSamplerState::Sampler {
  // What a warm start session has written so far, so that each milestone is written once and
  // startup comes before warm start. `warm_start_pending` remembers a warm start reported too
  // early.
  struct WarmStartMarks {
    bool startup_written = false;
    bool warm_start_written = false;
    bool warm_start_pending = false;
  };

  std::string session_id;
  fs::path app_data_dir;
  std::string account_keychain_service;
  PerformanceSamplerMode mode = PerformanceSamplerMode::Interactive;
  Clock clock;

  std::mutex output_mutex;
  int output_fd = -1;
  std::mutex counts_mutex;
  // Indexed by the numeric value of PerformanceMetric, so there must be a slot for every metric.
  std::array<std::size_t, 4> sample_counts{};
  std::mutex marks_mutex;
  WarmStartMarks marks;
  std::mutex quick_capture_mutex;
  std::optional<std::chrono::steady_clock::time_point> quick_capture_started_at;

  ~Sampler() {
    if (output_fd >= 0) ::close(output_fd);
  }

  // One whole line, straight to the file; output_mutex held by the caller.
  OsResult<void> write_line(const std::string& line) {
    // write() may take fewer bytes than it was given, so the loop goes on from what has been
    // written. EINTR means nothing was taken, and the same bytes are tried again.
    std::size_t written = 0;
    while (written < line.size()) {
      ssize_t got = ::write(output_fd, line.data() + written, line.size() - written);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(OsError::from_errno(errno, "cannot write the performance sample"));
      }
      written += static_cast<std::size_t>(got);
    }
    return {};
  }

  // Leaves the object open: the caller adds its own fields and closes it.
  void line_head(core::json::JsonWriter& out, std::string_view kind) const {
    out.begin_object();
    out.key("schemaVersion").integer(1);
    out.key("sessionId").string(session_id);
    out.key("kind").string(kind);
  }

  OsResult<void> write_milestone(PerformanceMilestone milestone) {
    core::json::JsonWriter out;
    line_head(out, "milestone");
    out.key("milestone").string(milestone_name(milestone));
    out.end_object();
    std::string line = out.take() + "\n";
    // Locked only once the line is complete, so other writers wait for the file and not for the
    // formatting.
    std::lock_guard lock(output_mutex);
    return write_line(line);
  }
};

namespace {

OsError invalid_input(std::string_view message) {
  return OsError{OsErrc::InvalidInput, std::string(message), 0};
}
OsError denied(std::string_view message) {
  return OsError{OsErrc::PermissionDenied, std::string(message), 0};
}
CommandError sampler_error(std::string_view message) {
  return CommandError::make(texts::kErrorCode, message);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Compares component by component, so "a//b" equals "a/b". Neither the file system nor links are
// consulted, and paths of different length are unequal.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Whether `inner` lies inside `outer` (a component prefix; equal counts).
bool has_prefix(const fs::path& inner, const fs::path& outer) {
  // Whole components are compared, so "/tmp/ab" does not lie inside "/tmp/a". A ".." would count
  // as a plain name, which is why from_values() resolves both paths first.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The parent as a path with at least one component; none for a root or a bare name.
std::optional<fs::path> parent_of(const fs::path& path) {
  // A trailing slash leaves no filename, so "/a/b/" has no parent here; "b" alone has a filename
  // but an empty parent.
  if (!path.has_filename()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

OsResult<struct stat> own_metadata(const fs::path& path) {
  struct stat info {};
  // lstat() describes a link itself and not its target, so a symbolic link fails the type test of
  // both validators.
  if (::lstat(path.c_str(), &info) != 0)
    return std::unexpected(OsError::from_errno(errno, "cannot read the sampler path"));
  return info;
}

OsResult<void> validate_private_directory(const fs::path& path) {
  struct stat info = TRY(own_metadata(path));
  // Any permission for group or others is refused: 0700 passes, while 0750 leaves 0050 under the
  // mask.
  if (!S_ISDIR(info.st_mode) || (info.st_mode & 0077) != 0 || info.st_uid != ::geteuid())
    return std::unexpected(denied(texts::kDirectoryNotPrivate));
  return {};
}

OsResult<void> validate_private_file(const fs::path& path) {
  struct stat info = TRY(own_metadata(path));
  // The mask also covers the owner's execute bit, so 0600 passes and 0700 does not.
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0177) != 0 || info.st_uid != ::geteuid())
    return std::unexpected(denied(texts::kFileNotPrivate));
  return {};
}

OsResult<fs::path> canonical_path(const fs::path& path) {
  std::error_code error;
  // Needs an existing path; the error_code form turns a missing one into an OsError instead of an
  // exception.
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::unexpected(OsError::from_errno(error.value(), "cannot resolve the sampler path"));
  return resolved;
}

std::optional<std::string> variable(std::string_view name) {
  // getenv() needs a terminated string, which a string_view does not promise. A variable set to
  // nothing gives an empty string, not nullopt, and so counts as set in from_values().
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view mode_name(PerformanceSamplerMode mode) {
  return mode == PerformanceSamplerMode::Interactive ? "interactive" : "warmStart";
}

std::string_view metric_name(PerformanceMetric metric) {
  switch (metric) {
    case PerformanceMetric::EditorInput: return "editorInput";
    case PerformanceMetric::Autosave: return "autosave";
    case PerformanceMetric::QuickCapture: return "quickCapture";
    case PerformanceMetric::AgentFirstProgress: return "agentFirstProgress";
  }
  return "editorInput";
}

std::string_view milestone_name(PerformanceMilestone milestone) {
  switch (milestone) {
    case PerformanceMilestone::StartupFirstContent: return "startupFirstContent";
    case PerformanceMilestone::WarmStartReady: return "warmStartReady";
    case PerformanceMilestone::QuickCaptureReady: return "quickCaptureReady";
  }
  return "startupFirstContent";
}

// Searches the names metric_name() gives, so both directions share one spelling. A new metric must
// also join this list, or its name is not recognised.
std::optional<PerformanceMetric> metric_from_name(std::string_view name) {
  for (auto metric : {PerformanceMetric::EditorInput, PerformanceMetric::Autosave,
                      PerformanceMetric::QuickCapture, PerformanceMetric::AgentFirstProgress}) {
    if (metric_name(metric) == name) return metric;
  }
  return std::nullopt;
}

std::optional<PerformanceMilestone> milestone_from_name(std::string_view name) {
  for (auto milestone : {PerformanceMilestone::StartupFirstContent, PerformanceMilestone::WarmStartReady,
                         PerformanceMilestone::QuickCaptureReady}) {
    if (milestone_name(milestone) == name) return milestone;
  }
  return std::nullopt;
}

std::string duration_ms_text(double ms) {
  // Rounds to whole thousandths and then works on integers only: 12.3456 becomes 12346 and gives
  // "12.346".
  long long thousandths = std::llround(ms * 1000.0);
  bool negative = thousandths < 0;
  // Negated as unsigned, because the smallest long long has no positive counterpart.
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(thousandths)
                                          : static_cast<unsigned long long>(thousandths);
  std::string text = negative ? "-" : "";
  text += std::to_string(magnitude / 1000);
  std::string fraction = std::to_string(magnitude % 1000);
  // Restores the zeros the integer lost: 1.05 has the remainder 50, padded to "050" and then
  // trimmed to "05". One digit is kept at the end, so 5 becomes "5.0".
  fraction.insert(0, 3 - fraction.size(), '0');
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return text + "." + fraction;
}

SamplerEnvironment read_sampler_environment() {
  return SamplerEnvironment{variable(kSessionVariable), variable(kModeVariable), variable(kOutputVariable),
                            variable(kAppDataVariable)};
}

PerformanceSamplerState::PerformanceSamplerState() = default;
PerformanceSamplerState::~PerformanceSamplerState() = default;
PerformanceSamplerState::PerformanceSamplerState(PerformanceSamplerState&&) noexcept = default;
PerformanceSamplerState& PerformanceSamplerState::operator=(PerformanceSamplerState&&) noexcept = default;
PerformanceSamplerState::PerformanceSamplerState(std::unique_ptr<Sampler> sampler)
    : m_sampler(std::move(sampler)) {}

OsResult<PerformanceSamplerState> PerformanceSamplerState::from_values(const SamplerEnvironment& environment,
                                                                       const fs::path& temp_dir,
                                                                       Clock clock) {
  // All four variables or none: with none the sampler is merely off, while a partial set is an
  // error, so a mistyped session does not pass unnoticed.
  int set = environment.session.has_value() + environment.mode.has_value() + environment.output.has_value() +
            environment.app_data.has_value();
  if (set == 0) return PerformanceSamplerState();
  if (set != 4) return std::unexpected(invalid_input(texts::kIncomplete));

  const std::string& session = *environment.session;
  // One to 64 hexadecimal digits. The value becomes part of the keychain service name below and of
  // every line.
  if (session.empty() || session.size() > 64 ||
      !std::all_of(session.begin(), session.end(), [](char c) { return is_hex_digit(c); }))
    return std::unexpected(invalid_input(texts::kInvalidSession));
  PerformanceSamplerMode mode;
  if (*environment.mode == "interactive")
    mode = PerformanceSamplerMode::Interactive;
  else if (*environment.mode == "warm-start")
    mode = PerformanceSamplerMode::WarmStart;
  else
    return std::unexpected(invalid_input(texts::kInvalidMode));

  fs::path output(*environment.output);
  fs::path app_data(*environment.app_data);
  std::optional<fs::path> output_parent = parent_of(output);
  if (!output_parent) return std::unexpected(invalid_input(texts::kOutputNoParent));
  std::optional<fs::path> data_parent = parent_of(app_data);
  if (!data_parent) return std::unexpected(invalid_input(texts::kAppDataNoParent));
  // The output and the data directory must be siblings, so checking one session directory covers
  // the parent of both.
  if (!same_components(*output_parent, *data_parent))
    return std::unexpected(denied(texts::kNotOneSessionDir));
  std::string session_dir_name = output_parent->filename().string();
  if (output.filename() != "events.jsonl" || app_data.filename() != "app-data" ||
      !session_dir_name.starts_with(texts::kSessionDirPrefix))
    return std::unexpected(denied(texts::kNotSessionLayout));

  // Both sides are resolved before they are compared, since the temporary directory may itself be
  // reached through a link. A session directory whose path leads elsewhere through a link is
  // refused.
  fs::path session_dir = TRY(canonical_path(*output_parent));
  fs::path private_temp = TRY(canonical_path(temp_dir));
  if (!has_prefix(session_dir, private_temp)) return std::unexpected(denied(texts::kOutsideTempDir));
  // Checks the path as given, not the resolved one, so a session directory that is itself a link
  // is refused.
  TRY(validate_private_directory(*output_parent));
  TRY(validate_private_directory(app_data));
  TRY(validate_private_file(output));

  // Without O_CREAT the file must already exist. O_APPEND puts each write at the end, O_NOFOLLOW
  // refuses a link in the last component at the moment of opening, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int fd = ::open(output.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::from_errno(errno, "cannot open the sampler output"));
  auto sampler = std::make_unique<Sampler>();
  // From here the Sampler owns the descriptor and closes it in its destructor.
  sampler->output_fd = fd;
  sampler->session_id = session;
  sampler->app_data_dir = app_data;
  sampler->account_keychain_service = std::string(texts::kKeychainServicePrefix) + session;
  sampler->mode = mode;
  // An empty clock means the steady clock; a caller may pass its own to control the measured
  // times.
  sampler->clock = clock ? std::move(clock) : Clock(std::chrono::steady_clock::now);
  return PerformanceSamplerState(std::move(sampler));
}

OsResult<PerformanceSamplerState> PerformanceSamplerState::from_environment() {
  SamplerEnvironment environment = read_sampler_environment();
  if (!environment.session && !environment.mode && !environment.output && !environment.app_data)
    return PerformanceSamplerState();
  // The private temporary directory is only needed (and created) for a session.
  fs::path temp_dir = TRY(platform::instance::user_private_temp_dir());
  return from_values(environment, temp_dir);
}

std::optional<PerformanceSamplerMode> PerformanceSamplerState::mode() const {
  if (!m_sampler) return std::nullopt;
  return m_sampler->mode;
}

std::optional<fs::path> PerformanceSamplerState::app_data_dir() const {
  if (!m_sampler) return std::nullopt;
  return m_sampler->app_data_dir;
}

std::optional<std::string> PerformanceSamplerState::account_keychain_service() const {
  if (!m_sampler) return std::nullopt;
  return m_sampler->account_keychain_service;
}

void PerformanceSamplerState::begin_quick_capture() {
  if (!m_sampler || m_sampler->mode != PerformanceSamplerMode::Interactive) return;
  std::lock_guard lock(m_sampler->quick_capture_mutex);
  // A second begin before ready() replaces the first start, so the time runs from the latest one.
  m_sampler->quick_capture_started_at = m_sampler->clock();
}

void PerformanceSamplerState::clear_quick_capture() {
  if (!m_sampler) return;
  std::lock_guard lock(m_sampler->quick_capture_mutex);
  // With the start gone, the next ready() succeeds without writing a sample.
  m_sampler->quick_capture_started_at.reset();
}

OsResult<void> PerformanceSamplerState::record(PerformanceMetric metric, double ms) {
  if (!m_sampler) return {};
  // NaN and infinity are tested apart, as NaN would pass both comparisons.
  if (!std::isfinite(ms) || ms < 0.0 || ms > kMaxDurationMs)
    return std::unexpected(invalid_input(texts::kInvalidDuration));
  Sampler& sampler = *m_sampler;
  // Held until the line is written, so the limit check, the write and the increment act as one
  // step and concurrent callers cannot exceed the limit.
  std::lock_guard counts(sampler.counts_mutex);
  std::size_t& count = sampler.sample_counts[static_cast<std::size_t>(metric)];
  // A full metric is no error: further samples are dropped and the caller sees success.
  if (count >= kMaxSamplesPerMetric) return {};
  core::json::JsonWriter out;
  sampler.line_head(out, "sample");
  out.key("metric").string(metric_name(metric));
  out.key("durationMs").raw(duration_ms_text(ms));
  out.end_object();
  std::string line = out.take() + "\n";
  {
    std::lock_guard output(sampler.output_mutex);
    TRY(sampler.write_line(line));
  }
  // Counted only after a successful write, so a failed one does not use up a place.
  ++count;
  return {};
}

CommandResult<void> PerformanceSamplerState::ready(PerformanceMilestone milestone) {
  if (!m_sampler) return {};
  Sampler& sampler = *m_sampler;
  if (sampler.mode == PerformanceSamplerMode::Interactive) {
    if (milestone != PerformanceMilestone::QuickCaptureReady)
      return std::unexpected(sampler_error(texts::kMilestoneNotInSession));
    std::optional<std::chrono::steady_clock::time_point> started;
    {
      std::lock_guard lock(sampler.quick_capture_mutex);
      // Takes the start and clears it in one step, so each begin gives at most one sample. A
      // repeated ready() finds nothing and succeeds.
      started = std::exchange(sampler.quick_capture_started_at, std::nullopt);
    }
    if (!started) return {};
    double ms = std::chrono::duration<double, std::milli>(sampler.clock() - *started).count();
    // A duration that record() refuses as out of range is reported with the same text as a failed
    // write.
    if (!record(PerformanceMetric::QuickCapture, ms))
      return std::unexpected(sampler_error(texts::kWriteFailed));
    return {};
  }
  if (milestone == PerformanceMilestone::QuickCaptureReady)
    return std::unexpected(sampler_error(texts::kMilestoneNotInSession));
  // Held across the writes, so two callers cannot both find a milestone unwritten and write it
  // twice.
  std::lock_guard lock(sampler.marks_mutex);
  auto write = [&](PerformanceMilestone which) -> CommandResult<void> {
    if (!sampler.write_milestone(which)) return std::unexpected(sampler_error(texts::kWriteFailed));
    return {};
  };
  Sampler::WarmStartMarks& marks = sampler.marks;
  if (milestone == PerformanceMilestone::WarmStartReady) {
    if (marks.warm_start_written) return {};
    if (!marks.startup_written) {
      // Warm start was reported first. Nothing is written yet; the later StartupFirstContent call
      // writes both lines in order.
      marks.warm_start_pending = true;
      return {};
    }
    TRY(write(PerformanceMilestone::WarmStartReady));
    // Set only after the write succeeded, so the same call can be made again after a failure.
    marks.warm_start_written = true;
    return {};
  }
  if (!marks.startup_written) {
    TRY(write(PerformanceMilestone::StartupFirstContent));
    marks.startup_written = true;
  }
  // Also reached when startup was written earlier. If this write fails, the pending mark stays,
  // and a repeated StartupFirstContent writes only the missing line.
  if (marks.warm_start_pending && !marks.warm_start_written) {
    TRY(write(PerformanceMilestone::WarmStartReady));
    marks.warm_start_written = true;
    marks.warm_start_pending = false;
  }
  return {};
}

CommandResult<void> PerformanceSamplerState::record_from_page(PerformanceMetric metric, double ms) {
  if (!m_sampler) return {};
  // Quick capture is timed by ready() itself, so a page may not report it, and a warm start
  // session accepts no durations from a page.
  if (metric == PerformanceMetric::QuickCapture || m_sampler->mode == PerformanceSamplerMode::WarmStart)
    return std::unexpected(sampler_error(texts::kMetricNotInSession));
  if (!record(metric, ms)) return std::unexpected(sampler_error(texts::kWriteFailed));
  return {};
}

std::string PerformanceSamplerState::status_json() const {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("enabled").boolean(enabled());
  out.key("mode");
  if (m_sampler)
    out.string(mode_name(m_sampler->mode));
  else
    out.null();
  out.end_object();
  return out.take();
}

}  // namespace orvo::desktop::performance
