// The PDF worker's parent against stub workers (small shell scripts started
// in the worker's place): every malformed reply, each limit (wall clock,
// resident memory, processor time), a crash and a hang get their message,
// and after every run no child is left unreaped and no descriptor open.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <variant>

#include "desktop/source_ingest/pdf_extraction.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::source_ingest {
namespace {

using namespace std::chrono_literals;

// Counts the entries of /proc/self/fd except "." and "..". The descriptor opened for the listing
// is counted too, but equally in each call, so two counts can be compared.
std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.';
  ::closedir(directory);
  return count;
}

// Writes an executable script; `body` runs with the worker switch as $1.
std::filesystem::path stub(const orvo::testing::TempDirectory& directory, std::string_view name,
                           std::string_view body) {
  const std::filesystem::path path = directory / name;
  // The temporary stream closes at the end of this statement. The script is then fully written,
  // and no longer open for writing, which would make starting it fail.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

// Flattens the outcome to one string so a table can hold every kind of result; the angle brackets
// set the markers apart from real messages.
std::string message_of(const PdfWorkerOutcome& outcome) {
  if (const auto* message = std::get_if<std::string>(&outcome)) return *message;
  if (std::holds_alternative<PdfTextLimitHit>(outcome)) return "<text limit>";
  if (std::holds_alternative<PdfPageLimitHit>(outcome)) return "<page limit>";
  return "<pages>";
}

TEST(PdfWorkerProcess, StubWorkersGetTheirMessageAndLeaveNoChildOrPipeBehind) {
  const orvo::testing::TempDirectory directory;
  struct Case {
    const char* name;
    const char* script;
    std::string expected;
    std::string input = "%PDF-1.4 stub";
    PdfWorkerLimits limits = {};
  };
  // The stubs that hang sleep for 30 seconds, far beyond this limit. They use `exec`, so the
  // sleeping process is the worker itself and not a child of its shell.
  PdfWorkerLimits short_wall;
  short_wall.wall = 400ms;
  PdfWorkerLimits small_memory;
  // 64 MiB, against a stub that fills 256 MiB and then sleeps.
  small_memory.resident_bytes = 64ull << 20;
  PdfWorkerLimits one_second_cpu;
  one_second_cpu.cpu = 1s;
  // 4 MiB is more than a pipe holds by default, so the parent is still writing when a worker that
  // reads nothing exits, and gets a broken pipe.
  const std::string large_input(4 << 20, 'x');
  // A reply is the 8-byte mark, a status byte and, for pages, a 4-byte big-endian count followed
  // by number, length and text of each page. In "too_many_pages" the octal bytes 047 021 are 39 ×
  // 256 + 17 = 10001, which is refused as a limit although no page data follows. "page_truncated"
  // announces 9 bytes and sends 2. Most stubs drain their input first, so that the parent's write
  // succeeds and the reply is what gets judged.
  const Case cases[] = {
      {"pages", R"(cat >/dev/null; printf 'ORVPDF01\000\000\000\000\001\000\000\000\001\000\000\000\002hi')",
       "<pages>"},
      {"no_output", "cat >/dev/null; exit 0", "PDF 解析进程返回了无效协议"},
      {"short_magic", "cat >/dev/null; printf 'ORVPDF0'", "PDF 解析进程返回了无效协议"},
      {"wrong_magic", R"(cat >/dev/null; printf 'ORVPDF02\000')", "PDF 解析进程返回了无效协议"},
      {"unknown_status", R"(cat >/dev/null; printf 'ORVPDF01\004')", "PDF 解析进程返回了未知状态"},
      {"limit_with_extra", R"(cat >/dev/null; printf 'ORVPDF01\001x')", "PDF 解析限制响应包含多余数据"},
      {"text_limit", R"(cat >/dev/null; printf 'ORVPDF01\001')", "<text limit>"},
      {"page_limit", R"(cat >/dev/null; printf 'ORVPDF01\002')", "<page limit>"},
      {"worker_error", R"(cat >/dev/null; printf 'ORVPDF01\003\000\000\000\003bad')", "bad"},
      {"error_length_mismatch", R"(cat >/dev/null; printf 'ORVPDF01\003\000\000\000\004bad')",
       "PDF 解析错误响应无效"},
      {"pages_extra", R"(cat >/dev/null; printf 'ORVPDF01\000\000\000\000\000x')",
       "PDF 解析响应包含多余数据"},
      {"page_truncated",
       R"(cat >/dev/null; printf 'ORVPDF01\000\000\000\000\001\000\000\000\001\000\000\000\011ab')",
       "PDF 解析响应不完整"},
      {"page_not_utf8",
       R"(cat >/dev/null; printf 'ORVPDF01\000\000\000\000\001\000\000\000\001\000\000\000\001\377')",
       "PDF 解析响应不是 UTF-8"},
      {"too_many_pages", R"(cat >/dev/null; printf 'ORVPDF01\000\000\000\047\021')", "<page limit>"},
      {"exit_code", R"(cat >/dev/null; printf 'ORVPDF01\001'; exit 3)", "PDF 解析进程超出资源限制或异常退出"},
      {"segfault", "cat >/dev/null; kill -SEGV $$", "PDF 解析进程超出资源限制或异常退出"},
      {"hang", "exec sleep 30", "PDF 解析进程超过墙钟时间限制", "%PDF", short_wall},
      {"hang_after_reply", R"(cat >/dev/null; printf 'ORVPDF01\001'; exec sleep 30)",
       "PDF 解析进程超过墙钟时间限制", "%PDF", short_wall},
      {"memory", "cat >/dev/null; exec python3 -c \"b = b'x' * (256 << 20); import time; time.sleep(30)\"",
       "PDF 解析进程超过内存限制", "%PDF", small_memory},
      {"cpu", "cat >/dev/null; while :; do :; done", "PDF 解析进程超出资源限制或异常退出", "%PDF",
       one_second_cpu},
      {"reads_nothing", "exit 0", "无法向 PDF 解析进程发送文件：Broken pipe", large_input},
  };
  // Taken once before all cases, so a descriptor leaked by one case also shows in the later ones.
  const std::size_t descriptors = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfWorkerOptions options{stub(directory, c.name, c.script), c.limits};
    EXPECT_EQ(message_of(run_pdf_worker_process(c.input, options)), c.expected);
    // `waitpid` sets errno only on failure, so an old value is cleared before it is checked.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left, reaped or not
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

TEST(PdfWorkerProcess, AProgramThatCannotStartIsReportedWithTheSystemsText) {
  const orvo::testing::TempDirectory directory;
  // The directory is new and empty, so this path cannot exist.
  PdfWorkerOptions options{directory / "missing-worker", {}};
  EXPECT_EQ(message_of(run_pdf_worker_process("%PDF", options)),
            "无法启动 PDF 隔离解析进程：No such file or directory");
  errno = 0;
  // A failed start must not leave a child behind either.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(PdfWorkerProcess, TheWorkerGetsTheWholeInputAndTheLimitsAreSetInTheChild) {
  const orvo::testing::TempDirectory directory;
  // The stub answers the input's byte count, its CPU limit and core limit as
  // the text of one page.
  const auto path = stub(directory, "echo",
                         "n=$(wc -c | tr -d ' '); t=\"$n $(ulimit -t) $(ulimit -c) $1\"; "
                         "printf 'ORVPDF01\\000\\000\\000\\000\\001\\000\\000\\000\\007'; "
                         "printf \"$(printf '\\\\%03o' 0 0 0 ${#t})\"; printf '%s' \"$t\"");
  // 3 × 1048576 = 3145728 bytes, more than a default pipe holds, so the input arrives whole only
  // if the parent keeps writing while the worker reads.
  const std::string input(3 << 20, 'p');
  const PdfWorkerOutcome outcome = run_pdf_worker_process(input, PdfWorkerOptions{path, {}});
  ASSERT_EQ(message_of(outcome), "<pages>");
  const auto& pages = std::get<std::vector<ExtractedPdfPage>>(outcome);
  ASSERT_EQ(pages.size(), 1u);
  // The number comes from the reply, where the stub wrote 7, and not from the page's position.
  EXPECT_EQ(pages[0].number, 7u);
  // In order: bytes read, processor seconds allowed by default, core size limit and the switch
  // passed as first argument.
  EXPECT_EQ(pages[0].text, "3145728 30 0 --orvo-plen-internal-pdf-worker-v1");
}

}  // namespace
}  // namespace orvo::desktop::source_ingest
