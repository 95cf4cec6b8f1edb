#include "desktop/source_ingest/pdf_extraction.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "core/os/unique_fd.h"
#include "core/text/utf8.h"

namespace orvo::desktop::source_ingest {
namespace {

using Clock = std::chrono::steady_clock;
using core::UniqueFd;

constexpr std::string_view kInputThreadName = "orvo-pdf-worker-input";
constexpr std::string_view kOutputThreadName = "orvo-pdf-worker-output";
constexpr std::size_t kPipeStep = 64 * 1024;
constexpr int kPipeCapacity = 1 << 20;  // Linux's default limit for unprivileged processes

std::string os_text(int error_number) { return std::strerror(error_number); }

// --- the child process ---

struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
};

// Kill (errors ignored) and reap (errors ignored); a child already reaped is
// left alone, as its pid may belong to another process by now.
void terminate_pdf_worker(Child& child) {
  if (child.pid <= 0 || child.reaped) return;
  (void)::kill(child.pid, SIGKILL);
  while (::waitpid(child.pid, &child.status, 0) < 0 && errno == EINTR) {
  }
  child.reaped = true;
}

std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

// Moves `fd` onto `target` in the child, keeping it open across exec.
bool place_fd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void child_failed(int report_fd) {
  const int error_number = errno;
  (void)!::write(report_fd, &error_number, sizeof error_number);
  ::_exit(127);
}

struct Spawned {
  Child child;
  UniqueFd input;   // the child's standard input, our end
  UniqueFd output;  // the child's standard output, our end
};

// fork + exec with the limits set in the child; an exec or limit failure
// comes back through a close-on-exec error pipe.
std::expected<Spawned, std::string> start_worker(const std::filesystem::path& executable,
                                                 const PdfWorkerLimits& limits) {
  int input[2];
  int output[2];
  int report[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
  UniqueFd input_read(input[0]), input_write(input[1]);
  if (::pipe2(output, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
  UniqueFd output_read(output[0]), output_write(output[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);
  UniqueFd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_device) return std::unexpected(os_text(errno));
  // Larger pipes carry a PDF and a reply in a few handoffs instead of one per
  // 64 KiB (each a wake-up of the other side); refused sizes keep the default.
  (void)::fcntl(input_write.get(), F_SETPIPE_SZ, kPipeCapacity);
  (void)::fcntl(output_write.get(), F_SETPIPE_SZ, kPipeCapacity);

  std::string program = executable.string();
  std::string worker_switch(kPdfWorkerSwitch);
  char* argv[] = {program.data(), worker_switch.data(), nullptr};
  const auto cpu_seconds = static_cast<rlim_t>(limits.cpu.count());
  const rlimit cpu{cpu_seconds, cpu_seconds};
  const rlimit no_core{0, 0};

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_text(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    sigemptyset(&none);
    (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (!place_fd(input_read.get(), STDIN_FILENO) || !place_fd(output_write.get(), STDOUT_FILENO) ||
        !place_fd(null_device.get(), STDERR_FILENO))
      child_failed(report_write.get());
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) child_failed(report_write.get());
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) child_failed(report_write.get());
    ::execv(argv[0], argv);
    child_failed(report_write.get());
  }
  input_read.reset();
  output_write.reset();
  report_write.reset();
  null_device.reset();
  int error_number = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &error_number, sizeof error_number);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error_number)) {
    Child failed{pid};
    terminate_pdf_worker(failed);
    return std::unexpected(os_text(error_number));
  }
  return Spawned{Child{pid}, std::move(input_write), std::move(output_read)};
}

// --- the spare worker ---

// Starting the executable costs its dynamic linking before the worker reads a
// byte: tens of milliseconds for an executable that links the desktop
// libraries. So one worker of the running executable is kept started ahead
// for the next extraction. It is an ordinary worker: started with the same
// limits, blocked reading its standard input, it has seen no PDF; the
// extraction that takes it writes its PDF, supervises it from then on and
// reaps it, and nothing is shared between two extractions. Workers of an
// injected program are never kept (stub workers start fresh every time).
class SpareWorker {
 public:
  // The spare, when one matches and has not exited; an exited one is reaped.
  std::optional<Spawned> take(const std::filesystem::path& executable, std::chrono::seconds cpu) {
    std::optional<Kept> kept;
    {
      const std::lock_guard lock(m_mutex);
      kept.swap(m_kept);
    }
    if (!kept) return std::nullopt;
    if (kept->executable != executable || kept->cpu != cpu || ::getpid() != kept->owner) {
      discard(*kept);
      return std::nullopt;
    }
    const pid_t polled = ::waitpid(kept->worker.child.pid, &kept->worker.child.status, WNOHANG);
    if (polled != 0) {
      // Exited and reaped now, or no longer our child: never signalled then.
      kept->worker.child.reaped = polled == kept->worker.child.pid || errno == ECHILD;
      discard(*kept);
      return std::nullopt;
    }
    return std::move(kept->worker);
  }

  // Starts a spare unless one is kept already; a failure to start leaves none.
  void refill(const std::filesystem::path& executable, const PdfWorkerLimits& limits) {
    {
      const std::lock_guard lock(m_mutex);
      if (m_kept) return;
    }
    auto started = start_worker(executable, limits);
    if (!started) return;
    Kept fresh{*std::move(started), executable, limits.cpu, ::getpid()};
    {
      const std::lock_guard lock(m_mutex);
      if (!m_kept) {
        m_kept = std::move(fresh);
        return;
      }
    }
    discard(fresh);
  }

  ~SpareWorker() {
    const std::lock_guard lock(m_mutex);
    if (m_kept && m_kept->owner == ::getpid()) discard(*m_kept);
  }

 private:
  struct Kept {
    Spawned worker;
    std::filesystem::path executable;
    std::chrono::seconds cpu;
    pid_t owner;  // a forked copy of this process must not kill its parent's spare
  };
  static void discard(Kept& kept) {
    kept.worker.input.reset();
    kept.worker.output.reset();
    terminate_pdf_worker(kept.worker.child);
  }

  std::mutex m_mutex;
  std::optional<Kept> m_kept;
};

SpareWorker g_spare_worker;

// --- the pipe threads ---

// One pipe thread's outcome, read by the supervisor once `finished` is set.
struct PipeTask {
  std::thread thread;
  std::atomic<bool> finished{false};
  std::mutex finish_mutex;  // with `finish_signal`: wakes a supervisor waiting for the end
  std::condition_variable finish_signal;
  bool panicked = false;
  std::optional<std::string> io_error;
  std::string bytes;  // the reader's reply
  bool joined = false;

  void join() {
    if (thread.joinable()) thread.join();
    joined = true;
  }
  void mark_finished() {
    {
      const std::lock_guard lock(finish_mutex);
      finished.store(true, std::memory_order_release);
    }
    finish_signal.notify_all();
  }
  // Waits at most `pause` for the thread to finish.
  void wait_finished(std::chrono::milliseconds pause) {
    std::unique_lock lock(finish_mutex);
    finish_signal.wait_for(lock, pause, [this] { return finished.load(std::memory_order_acquire); });
  }
};

void name_thread(std::string_view name) {
  // Linux keeps 15 bytes of a thread's name.
  const std::string cut(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

// Waits until `fd` is ready for `events` or the stop pipe closes; false on stop.
bool wait_ready(int fd, short events, int stop_fd) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;  // the read or write that follows reports it
    if (fds[1].revents != 0) return false;
    return true;
  }
}

void write_all(PipeTask& task, UniqueFd fd, std::string pdf, int stop_fd) {
  name_thread(kInputThreadName);
  // A worker that died makes the write fail with EPIPE instead of a signal.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  (void)::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  while (written < pdf.size()) {
    if (!wait_ready(fd.get(), POLLOUT, stop_fd)) {
      task.io_error = "stopped";
      return;
    }
    const ssize_t put = ::write(fd.get(), pdf.data() + written, std::min(kPipeStep, pdf.size() - written));
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put < 0) {
      task.io_error = os_text(errno);
      return;
    }
    written += static_cast<std::size_t>(put);
  }
  if (fd.close() != 0) task.io_error = os_text(errno);
}

void read_all(PipeTask& task, UniqueFd fd, int stop_fd) {
  name_thread(kOutputThreadName);
  while (task.bytes.size() <= kMaxPdfReplyBytes) {
    if (!wait_ready(fd.get(), POLLIN, stop_fd)) {
      task.io_error = "stopped";
      return;
    }
    const std::size_t old_size = task.bytes.size();
    const std::size_t step = std::min(kPipeStep, kMaxPdfReplyBytes + 1 - old_size);
    task.bytes.resize(old_size + step);
    const ssize_t got = ::read(fd.get(), task.bytes.data() + old_size, step);
    if (got < 0) {
      const int error_number = errno;
      task.bytes.resize(old_size);
      if (error_number == EINTR || error_number == EAGAIN) continue;
      task.io_error = os_text(error_number);
      return;
    }
    task.bytes.resize(old_size + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
}

// Runs `body` on a new thread that marks the task finished, whatever happens.
template <class Body>
void start_pipe_task(PipeTask& task, Body body) {
  task.thread = std::thread([&task, body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
      task.panicked = true;
    }
    task.mark_finished();
  });
}

// The resident size of the process, or nullopt when it has vanished.
std::expected<std::optional<std::uint64_t>, std::string> resident_bytes(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ESRCH) return std::optional<std::uint64_t>();
    return std::unexpected(os_text(errno));
  }
  char text[256];
  ssize_t got;
  do {
    got = ::read(fd.get(), text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == ESRCH) return std::optional<std::uint64_t>();
    return std::unexpected(os_text(errno));
  }
  text[got] = '\0';
  unsigned long long size = 0;
  unsigned long long resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
}

// Sleeps for `pause`, or less when the process behind `process_fd` exits.
void wait_for_exit(const UniqueFd& process_fd, std::chrono::milliseconds pause) {
  if (!process_fd) return std::this_thread::sleep_for(pause);
  pollfd watched{process_fd.get(), POLLIN, 0};
  (void)::poll(&watched, 1, static_cast<int>(pause.count()));
}

// Everything one run holds; its destructor is the last line of defence: it
// stops the pipe threads, joins them and kills and reaps the child.
struct WorkerRun {
  Child child;
  UniqueFd stop_read;
  UniqueFd stop_write;  // closed to stop both pipe threads
  PipeTask writer;
  PipeTask reader;

  void stop_threads() { stop_write.reset(); }
  void join_pdf_worker_threads() {
    if (!writer.joined) writer.join();
    if (!reader.joined) reader.join();
  }
  // terminate_pdf_worker, then the threads stopped and joined.
  std::string fail(std::string message) {
    terminate_pdf_worker(child);
    stop_threads();
    join_pdf_worker_threads();
    return message;
  }
  ~WorkerRun() {
    terminate_pdf_worker(child);
    stop_threads();
    join_pdf_worker_threads();
  }
};

// The writer's or reader's failure after it finished, in the order checked.
std::optional<std::string> writer_failure(const PipeTask& writer) {
  if (writer.panicked) return "PDF 解析输入线程异常退出";
  if (writer.io_error) return "无法向 PDF 解析进程发送文件：" + *writer.io_error;
  return std::nullopt;
}
std::optional<std::string> reader_failure(const PipeTask& reader) {
  if (reader.panicked) return "PDF 解析输出线程异常退出";
  if (reader.io_error) return "读取 PDF 解析结果失败：" + *reader.io_error;
  if (reader.bytes.size() > kMaxPdfReplyBytes) return "PDF 解析进程返回了超限数据";
  return std::nullopt;
}

}  // namespace

PdfWorkerOutcome run_pdf_worker_process(std::string_view pdf, const PdfWorkerOptions& options) {
  std::filesystem::path executable = options.executable;
  if (executable.empty()) {
    auto found = running_executable();
    if (!found) return "无法定位 PDF 隔离解析进程：" + found.error();
    executable = *std::move(found);
  }
  const bool keeps_spare = options.executable.empty();
  std::optional<Spawned> spare;
  if (keeps_spare) spare = g_spare_worker.take(executable, options.limits.cpu);
  std::expected<Spawned, std::string> spawned = spare ? std::expected<Spawned, std::string>(*std::move(spare))
                                                      : start_worker(executable, options.limits);
  if (!spawned) return "无法启动 PDF 隔离解析进程：" + spawned.error();

  WorkerRun run;
  run.child = spawned->child;
  if (!spawned->input) return run.fail("PDF 解析进程输入不可用");
  if (!spawned->output) return run.fail("PDF 解析进程输出不可用");
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return run.fail("无法启动 PDF 解析输入线程：" + os_text(errno));
  run.stop_read.reset(stop[0]);
  run.stop_write.reset(stop[1]);
  const int stop_fd = run.stop_read.get();

  std::string copy(pdf);
  try {
    start_pipe_task(run.writer,
                    [&task = run.writer, fd = std::move(spawned->input), copy = std::move(copy),
                     stop_fd]() mutable { write_all(task, std::move(fd), std::move(copy), stop_fd); });
  } catch (const std::exception& error) {
    run.writer.joined = true;
    run.reader.joined = true;
    return run.fail(std::string("无法启动 PDF 解析输入线程：") + error.what());
  }
  try {
    start_pipe_task(run.reader, [&task = run.reader, fd = std::move(spawned->output), stop_fd]() mutable {
      read_all(task, std::move(fd), stop_fd);
    });
  } catch (const std::exception& error) {
    run.reader.joined = true;
    return run.fail(std::string("无法启动 PDF 解析输出线程：") + error.what());
  }

  // A descriptor that turns readable when the child exits, so that the
  // supervisor's pause ends at once then (none on kernels before 5.3).
  const UniqueFd process_fd(static_cast<int>(::syscall(SYS_pidfd_open, run.child.pid, 0)));
  const PdfWorkerLimits& limits = options.limits;
  const Clock::time_point start = Clock::now();
  // The next extraction's worker starts while this one works.
  if (keeps_spare) g_spare_worker.refill(executable, limits);
  const auto left = [&] {
    return limits.wall - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  };
  std::optional<std::string> reply;
  while (true) {
    if (!run.writer.joined && run.writer.finished.load(std::memory_order_acquire)) {
      run.writer.join();
      if (auto failure = writer_failure(run.writer)) return run.fail(*failure);
    }
    if (!run.reader.joined && run.reader.finished.load(std::memory_order_acquire)) {
      run.reader.join();
      if (auto failure = reader_failure(run.reader)) return run.fail(*failure);
      reply = std::move(run.reader.bytes);
    }
    const pid_t polled = ::waitpid(run.child.pid, &run.child.status, WNOHANG);
    if (polled < 0 && errno != EINTR) return run.fail("等待 PDF 解析进程失败：" + os_text(errno));
    if (polled == run.child.pid) {
      run.child.reaped = true;
      break;
    }
    if (left().count() <= 0) return run.fail("PDF 解析进程超过墙钟时间限制");
    auto resident = resident_bytes(run.child.pid);
    if (!resident) return run.fail("无法监控 PDF 解析进程内存：" + resident.error());
    if (*resident && **resident > limits.resident_bytes) return run.fail("PDF 解析进程超过内存限制");
    const auto pause = std::min(limits.step, left());
    if (pause.count() > 0) wait_for_exit(process_fd, pause);
  }

  // The child has exited: its pipes close unless something it started still
  // holds them, so the threads are waited for within what is left of the
  // wall clock rather than without bound.
  const auto pending = [](PipeTask& task) {
    return !task.joined && !task.finished.load(std::memory_order_acquire);
  };
  while (pending(run.writer) || pending(run.reader)) {
    if (left().count() <= 0) return run.fail("PDF 解析进程超过墙钟时间限制");
    (pending(run.writer) ? run.writer : run.reader).wait_finished(std::min(limits.step, left()));
  }
  if (!run.writer.joined) run.writer.join();
  if (!run.reader.joined) {
    run.reader.join();
    if (!reader_failure(run.reader)) reply = std::move(run.reader.bytes);
  }
  if (auto failure = writer_failure(run.writer)) return run.fail(*failure);
  if (auto failure = reader_failure(run.reader)) return run.fail(*failure);
  if (!WIFEXITED(run.child.status) || WEXITSTATUS(run.child.status) != 0)
    return std::string("PDF 解析进程超出资源限制或异常退出");
  return decode_pdf_worker_response(reply.value_or(std::string()));
}

IngestResult<std::vector<core::source::ExtractedChunk>> extract_pdf(std::string_view pdf,
                                                                    const PdfWorkerOptions& options) {
  PdfWorkerOutcome outcome = run_pdf_worker_process(pdf, options);
  if (std::holds_alternative<PdfTextLimitHit>(outcome))
    return std::unexpected(SourceIngestError::make(SourceIngestErrc::PdfTextLimit));
  if (std::holds_alternative<PdfPageLimitHit>(outcome))
    return std::unexpected(SourceIngestError::make(SourceIngestErrc::PdfPageLimit));
  if (auto* message = std::get_if<std::string>(&outcome))
    return std::unexpected(SourceIngestError::make(SourceIngestErrc::PdfExtraction, std::move(*message)));
  std::vector<core::source::SourceSection> sections;
  for (ExtractedPdfPage& page : std::get<std::vector<ExtractedPdfPage>>(outcome))
    sections.push_back(core::source::SourceSection{std::nullopt, static_cast<std::int64_t>(page.number),
                                                   std::move(page.text)});
  return core::source::chunk_sections(sections);
}

}  // namespace orvo::desktop::source_ingest
