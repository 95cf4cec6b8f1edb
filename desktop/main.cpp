// orvo-plen: one entry point, three modes. The first argument after the
// program name chooses: "mcp" runs the Model Context Protocol server,
// "--orvo-plen-internal-pdf-worker-v1" the PDF text-extraction worker, and
// anything else starts the desktop application, whose remaining arguments are
// Markdown files to open.

#include <openssl/crypto.h>
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/application.h"
#include "desktop/app/startup_steps.h"
#include "desktop/mcp_server/mcp_mode.h"
#include "desktop/platform/file_creation_mask.h"
#include "desktop/source_ingest/pdf_worker.h"

namespace {

// The PDF worker: only as the first argument; later arguments are ignored.
std::optional<int> run_pdf_worker_if_requested(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2 || arguments[1] != orvo::desktop::source_ingest::kPdfWorkerSwitch)
    return std::nullopt;
  return orvo::desktop::source_ingest::run_pdf_worker();
}

// A present status means this process was a worker and must exit with it.
std::optional<int> run_internal_worker_if_requested(const std::vector<std::string>& arguments) {
  if (auto status = orvo::desktop::mcp_server::run_mcp_if_requested(arguments)) return status;
  return run_pdf_worker_if_requested(arguments);
}

}  // namespace

int main(int argc, char** argv) {
  // Detached threads (the diagnostics uploader among them) may still hash
  // or speak TLS while exit() runs its handlers; OpenSSL's own handler would
  // free the locks they take. The process's end frees its memory anyway.
  ::OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // A write to a pipe whose reader has gone fails with EPIPE instead of
  // ending the process: the PDF worker and its supervisor rely on it.
  ::signal(SIGPIPE, SIG_IGN);
  // Everything this process and its children (the web view's processes, which
  // write caches and storage into the data folder) create is private to the
  // user, whatever mode the creating code asks for; exports alone take the
  // person's own mask again.
  orvo::desktop::platform::make_created_files_private();
  std::vector<std::string> arguments(argv, argv + argc);
  orvo::desktop::app::startup_steps::install_process_crash_capture();
  if (auto status = run_internal_worker_if_requested(arguments)) return *status;
  return orvo::desktop::app::run_desktop(arguments);
}
