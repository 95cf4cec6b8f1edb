// orvo-devtool: prints what the core computes, for checks from the shell and
// against independent references. Reads stdin, writes stdout; exit 0 on
// success, 1 with the error text on stderr, 2 on a usage error.
//
// `orvo-devtool batch` runs many cases in one process, for checks that would
// otherwise start one process per case: one case per input line, one answer
// per output line (flushed), see tools/verb_program/batch.h.
//
// Like the application, the devtool is its own PDF worker: started with
// "--orvo-plen-internal-pdf-worker-v1" first, it runs the worker and nothing
// else, so the source verbs and `invoke` extract PDFs as the application does.

#include <string_view>
#include <vector>

#include "desktop/source_ingest/pdf_worker.h"
#include "tools/verb_program/verb_program.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  if (!words.empty() && words.front() == orvo::desktop::source_ingest::kPdfWorkerSwitch)
    return orvo::desktop::source_ingest::run_pdf_worker();
  return orvo::devtool::run_verb_program("orvo-devtool", words);
}
