#pragma once
// The parent side of PDF extraction: the PDF goes to a worker process (the
// running executable in its worker mode, pdf_worker.h) that is limited in
// processor time (setrlimit in the child), wall-clock time and resident
// memory (supervised here), and its one framed reply is decoded strictly.
// A hostile PDF can therefore at worst crash or stall the child, which is
// killed and reaped on every path. Two named threads feed the PDF and drain
// the reply; the calling thread supervises. Any thread; no shared state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/source/source_chunking.h"
#include "desktop/source_ingest/pdf_worker.h"
#include "desktop/source_ingest/source_ingest_error.h"

namespace orvo::desktop::source_ingest {

struct PdfWorkerLimits {
  std::chrono::seconds cpu{30};                // RLIMIT_CPU in the child, soft and hard
  std::chrono::milliseconds wall{35'000};      // from the start of both pipe threads
  std::uint64_t resident_bytes = 805'306'368;  // more kills the worker
  std::chrono::milliseconds step{20};          // longest sleep between two checks
};

struct PdfWorkerOptions {
  // The program started with the worker switch; empty: the running executable.
  std::filesystem::path executable;
  PdfWorkerLimits limits;
};

// Runs the worker over `pdf` and answers its decoded reply, or the
// supervisor's message.
[[nodiscard]] PdfWorkerOutcome run_pdf_worker_process(std::string_view pdf, const PdfWorkerOptions& options);

// The chunks of the PDF: every page a section without heading, numbered by
// its page. Errors: PdfExtraction (a message), PdfTextLimit, PdfPageLimit.
[[nodiscard]] IngestResult<std::vector<core::source::ExtractedChunk>> extract_pdf(
    std::string_view pdf, const PdfWorkerOptions& options = PdfWorkerOptions{});

}  // namespace orvo::desktop::source_ingest
