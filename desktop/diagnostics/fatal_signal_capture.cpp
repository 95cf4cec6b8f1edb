#include "desktop/diagnostics/fatal_signal_capture.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "desktop/diagnostics/diagnostic_event_json.h"

namespace orvo::desktop::diagnostics {
namespace {

// ---- what the handler reads, prepared by arm_fatal_signal_capture ----------

constexpr std::size_t kMaxModules = 512;
constexpr std::size_t kModuleNameBytes = 64;

struct Module {
  std::uintptr_t start = 0;  // the lowest and one past the highest address of its loaded segments
  std::uintptr_t end = 0;
  std::uintptr_t base = 0;  // the load bias offsets are counted from
  char name[kModuleNameBytes] = {};
};

std::array<Module, kMaxModules> g_modules;
std::size_t g_module_count = 0;

constexpr std::size_t kReportBytes = 4096;
constexpr std::size_t kPathBytes = PATH_MAX;

char g_template[kReportBytes];
std::size_t g_template_size = 0;
std::size_t g_id_at = 0;
std::size_t g_time_at = 0;
std::size_t g_fingerprint_at = 0;
char g_crash_path[kPathBytes];
char g_directory[kPathBytes];
char g_pending_stem[kPathBytes];  // "<dir>/last-client-crash." before "<pid>-<tid>.pending"

std::atomic<bool> g_armed{false};
std::atomic<bool> g_report_claimed{false};
std::atomic<bool> g_report_finished{false};
std::atomic<bool> g_handlers_installed{false};

// The handler's own working space: only the claimant of the report uses it.
char g_report[kReportBytes];
char g_location[2048];
char g_pending_path[kPathBytes + 64];

constexpr std::size_t kAltStackBytes = 64 * 1024;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kCallerFrames = 6;
constexpr std::size_t kIdBytes = 36;    // a hyphenated UUID
constexpr std::size_t kTimeBytes = 24;  // "YYYY-MM-DDTHH:MM:SS.mmmZ"
constexpr std::size_t kFingerprintHexBytes = 64;

// ---- text without allocation --------------------------------------------

struct Text {
  char* data;
  std::size_t capacity;
  std::size_t size = 0;

  void add(const char* bytes, std::size_t count) {
    const std::size_t room = capacity > size + 1 ? capacity - size - 1 : 0;
    const std::size_t n = count < room ? count : room;
    std::memcpy(data + size, bytes, n);
    size += n;
    data[size] = '\0';
  }
  void add(const char* text) { add(text, std::strlen(text)); }
  void add_hex(std::uintptr_t value) {
    char digits[2 * sizeof value];
    std::size_t n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    char out[2 * sizeof value];
    for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    add(out, n);
  }
  void add_decimal(std::uint64_t value, std::size_t min_digits = 1) {
    char digits[24];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 || n < min_digits);
    char out[24];
    for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    add(out, n);
  }
};

// ---- SHA-256 (FIPS 180-4), on the stack ------------------------------------

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(std::uint32_t (&state)[8], const unsigned char* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 =
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// ---- the module table -------------------------------------------------------

int add_module(dl_phdr_info* info, std::size_t, void*) {
  if (g_module_count >= kMaxModules) return 1;
  Module& module = g_modules[g_module_count];
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    low = std::min(low, start);
    high = std::max(high, start + segment.p_memsz);
  }
  if (low >= high) return 0;
  module.start = low;
  module.end = high;
  module.base = info->dlpi_addr;
  const char* path = info->dlpi_name;
  const char* name = "exe";
  if (path != nullptr && path[0] != '\0') {
    const char* slash = std::strrchr(path, '/');
    name = slash != nullptr ? slash + 1 : path;
  }
  Text text{module.name, sizeof module.name};
  text.add(name);
  ++g_module_count;
  return 0;
}

void add_code_address(Text& text, std::uintptr_t address) {
  for (std::size_t i = 0; i < g_module_count; ++i) {
    const Module& module = g_modules[i];
    if (address < module.start || address >= module.end) continue;
    text.add(module.name);
    text.add("+0x");
    text.add_hex(address - module.base);
    return;
  }
  text.add("?");
}

const char* module_name_of(std::uintptr_t address) {
  for (std::size_t i = 0; i < g_module_count; ++i) {
    if (address >= g_modules[i].start && address < g_modules[i].end) return g_modules[i].name;
  }
  return "";
}

// ---- the report --------------------------------------------------------------

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "SIGNAL";
  }
}

std::uintptr_t faulting_address(void* context) {
  const auto* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(user->uc_mcontext.pc);
#else
  (void)user;
  return 0;
#endif
}

// The fault's location text: the signal, the faulting instruction and its
// callers as the unwinder finds them past the signal frame.
void write_fault_location(Text& text, int signal, void* context) {
  text.add(signal_name(signal));
  const std::uintptr_t pc = faulting_address(context);
  text.add(" at ");
  add_code_address(text, pc);
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  int at = -1;
  for (int i = 0; i < count; ++i) {
    if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
      at = i;
      break;
    }
  }
  if (at < 0) return;
  for (int i = at + 1; i < count && static_cast<std::size_t>(i - at) <= kCallerFrames; ++i) {
    text.add(" < ");
    add_code_address(text, reinterpret_cast<std::uintptr_t>(frames[i]));
  }
}

void fill_hex(char* out, const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = "0123456789abcdef"[bytes[i] >> 4];
    out[2 * i + 1] = "0123456789abcdef"[bytes[i] & 0xF];
  }
}

// A UUID version 7 for the current time, as new_event() makes them.
void fill_diagnostic_id(char* out, const timespec& now) {
  unsigned char bytes[16] = {};
  if (::getrandom(bytes + 6, 10, GRND_NONBLOCK) != 10) {
    // No randomness at hand: the process and thread ids keep ids apart.
    const auto pid = static_cast<std::uint64_t>(::getpid());
    const auto tid = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    const std::uint64_t mixed = (pid << 32) ^ tid ^ static_cast<std::uint64_t>(now.tv_nsec);
    for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<unsigned char>(mixed >> (8 * i));
  }
  const std::uint64_t millis =
      static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(millis >> (8 * (5 - i)));
  bytes[6] = static_cast<unsigned char>(0x70 | (bytes[6] & 0x0F));
  bytes[8] = static_cast<unsigned char>(0x80 | (bytes[8] & 0x3F));
  char hex[32];
  fill_hex(hex, bytes, 16);
  std::size_t o = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out[o++] = '-';
    out[o++] = hex[i];
  }
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC (the civil calendar from a day count).
void fill_time(char* out, const timespec& now) {
  const std::int64_t seconds = now.tv_sec;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buffer[kTimeBytes + 1];
  Text text{buffer, sizeof buffer};
  text.add_decimal(static_cast<std::uint64_t>(std::clamp<std::int64_t>(year, 0, 9999)), 4);
  text.add("-");
  text.add_decimal(static_cast<std::uint64_t>(month), 2);
  text.add("-");
  text.add_decimal(static_cast<std::uint64_t>(day), 2);
  text.add("T");
  text.add_decimal(static_cast<std::uint64_t>(rest / 3600), 2);
  text.add(":");
  text.add_decimal(static_cast<std::uint64_t>(rest / 60 % 60), 2);
  text.add(":");
  text.add_decimal(static_cast<std::uint64_t>(rest % 60), 2);
  text.add(".");
  text.add_decimal(static_cast<std::uint64_t>(now.tv_nsec / 1'000'000), 3);
  text.add("Z");
  std::memcpy(out, buffer, kTimeBytes);
}

bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// The crash file, written as persist_crash_event() writes it: a pending file
// of this writer, flushed, renamed into place, the directory flushed.
void write_crash_file(const char* report, std::size_t size) {
  Text path{g_pending_path, sizeof g_pending_path};
  path.add(g_pending_stem);
  path.add_decimal(static_cast<std::uint64_t>(::getpid()));
  path.add("-");
  path.add_decimal(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
  path.add(".pending");
  (void)::unlink(g_pending_path);
  const int fd = ::open(g_pending_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = write_all(fd, report, size) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written) return;
  if (::rename(g_pending_path, g_crash_path) != 0) return;
  const int directory = ::open(g_directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;
  (void)::fsync(directory);
  (void)::close(directory);
}

void write_signal_report(int signal, void* context) {
  Text location{g_location, sizeof g_location};
  write_fault_location(location, signal, context);
  std::memcpy(g_report, g_template, g_template_size);
  timespec now{};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  fill_diagnostic_id(g_report + g_id_at, now);
  fill_time(g_report + g_time_at, now);
  char hex[kFingerprintHexBytes];
  signal_safe_sha256_hex(std::string_view(location.data, location.size), hex);
  std::memcpy(g_report + g_fingerprint_at, hex, sizeof hex);
  write_crash_file(g_report, g_template_size);
}

void wait_for_report() {
  timespec step{0, 10'000'000};
  for (int i = 0; i < 500 && !g_report_finished.load(std::memory_order_acquire); ++i) {
    (void)::nanosleep(&step, nullptr);
  }
}

[[noreturn]] void end_with(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signal, &action, nullptr);
  (void)::raise(signal);
  // A fault returns here only to fault again, now under the default action;
  // a signal sent to the process is pending until the handler returns.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signal);
}

void on_fatal_signal(int signal, siginfo_t*, void* context) {
  const int saved_errno = errno;
  if (g_armed.load(std::memory_order_acquire)) {
    if (claim_crash_report()) {
      write_signal_report(signal, context);
      finish_crash_report();
    } else {
      wait_for_report();
    }
  }
  errno = saved_errno;
  end_with(signal);
}

bool copy_path(char (&target)[kPathBytes], const std::string& text) {
  if (text.size() + 1 > kPathBytes) return false;
  std::memcpy(target, text.c_str(), text.size() + 1);
  return true;
}

// Where `marker` stands in `text`, when it stands there exactly once.
std::optional<std::size_t> only_place_of(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos || text.find(marker, at + 1) != std::string_view::npos)
    return std::nullopt;
  return at;
}

}  // namespace

void install_fatal_signal_handlers() {
  if (g_handlers_installed.exchange(true)) return;
  // Mapped rather than static: AddressSanitizer unmaps the alternate stack of
  // a thread that ends, and the thread installing this need not be the main
  // one (a test's, say); a static buffer cannot be unmapped and aborted it.
  void* mapped = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped != MAP_FAILED) {
    stack_t stack{};
    stack.ss_sp = mapped;
    stack.ss_size = kAltStackBytes;
    (void)::sigaltstack(&stack, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) (void)::sigaction(signal, &action, nullptr);
}

bool arm_fatal_signal_capture(const std::filesystem::path& crash_path, const DiagnosticEvent& model) {
  if (g_armed.load(std::memory_order_acquire)) return false;
  // The module table serves the terminate handler's locations too, so it is
  // listed even when the signal report cannot be prepared.
  g_module_count = 0;
  ::dl_iterate_phdr(add_module, nullptr);
  // The first backtrace loads the unwinder; the handler must not be the one
  // to do that.
  void* frames[4];
  (void)::backtrace(frames, 4);
  const std::string id_marker(kIdBytes, 'I');
  const std::string time_marker(kTimeBytes, 'T');
  const std::string fingerprint_marker(kFingerprintHexBytes, 'F');
  DiagnosticEvent event = model;
  event.diagnostic_id = id_marker;
  event.occurred_at = time_marker;
  event.fault_fingerprint = "sha256:" + fingerprint_marker;
  const std::string text = to_json(event);
  const auto id_at = only_place_of(text, id_marker);
  const auto time_at = only_place_of(text, time_marker);
  const auto fingerprint_at = only_place_of(text, fingerprint_marker);
  if (!id_at || !time_at || !fingerprint_at || text.size() > kReportBytes) return false;
  const std::filesystem::path directory =
      crash_path.parent_path().empty() ? std::filesystem::path(".") : crash_path.parent_path();
  const std::string stem = std::filesystem::path(crash_path).replace_extension("").string() + ".";
  if (!copy_path(g_crash_path, crash_path.string()) || !copy_path(g_directory, directory.string()) ||
      !copy_path(g_pending_stem, stem)) {
    return false;
  }
  std::memcpy(g_template, text.data(), text.size());
  g_template_size = text.size();
  g_id_at = *id_at;
  g_time_at = *time_at;
  g_fingerprint_at = *fingerprint_at;
  g_armed.store(true, std::memory_order_release);
  return true;
}

bool claim_crash_report() { return !g_report_claimed.exchange(true, std::memory_order_acq_rel); }

void finish_crash_report() { g_report_finished.store(true, std::memory_order_release); }

std::string code_location_text(std::span<void* const> addresses) {
  std::string out;
  char buffer[256];
  for (void* address : addresses) {
    Text text{buffer, sizeof buffer};
    add_code_address(text, reinterpret_cast<std::uintptr_t>(address));
    if (!out.empty()) out += " < ";
    out.append(text.data, text.size);
  }
  return out;
}

std::string current_code_location_text() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // The frames of this capture and of the runtime's terminate and throw
  // machinery come first; the site begins after the last runtime frame of
  // that leading run.
  int begin = 0;
  int first_runtime = -1;
  for (int i = 0; i < count; ++i) {
    if (std::string_view(module_name_of(reinterpret_cast<std::uintptr_t>(frames[i])))
            .starts_with("libstdc++")) {
      first_runtime = i;
      break;
    }
  }
  if (first_runtime >= 0) {
    begin = first_runtime;
    while (begin < count && std::string_view(module_name_of(reinterpret_cast<std::uintptr_t>(frames[begin])))
                                .starts_with("libstdc++"))
      ++begin;
  }
  const int end = std::min(count, begin + static_cast<int>(kCallerFrames) + 1);
  if (begin >= end) return "?";
  return code_location_text(std::span<void* const>(frames + begin, static_cast<std::size_t>(end - begin)));
}

void signal_safe_sha256_hex(std::string_view bytes, char (&hex)[64]) {
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  const std::uint64_t bit_length = static_cast<std::uint64_t>(size) * 8;
  while (size >= 64) {
    compress(state, data);
    data += 64;
    size -= 64;
  }
  unsigned char tail[128] = {};
  std::memcpy(tail, data, size);
  tail[size] = 0x80;
  const std::size_t tail_size = size + 1 + 8 <= 64 ? 64 : 128;
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bit_length >> (8 * i));
  compress(state, tail);
  if (tail_size == 128) compress(state, tail + 64);
  unsigned char digest[32];
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<unsigned char>(state[i] >> 24);
    digest[4 * i + 1] = static_cast<unsigned char>(state[i] >> 16);
    digest[4 * i + 2] = static_cast<unsigned char>(state[i] >> 8);
    digest[4 * i + 3] = static_cast<unsigned char>(state[i]);
  }
  fill_hex(hex, digest, sizeof digest);
}

}  // namespace orvo::desktop::diagnostics
