// orvo-devtool: prints what the core computes, for checks from the shell and
// against independent references. Reads stdin, writes stdout; exit 0 on
// success, 1 with the error text on stderr, 2 on a usage error.
//
// `orvo-devtool batch` runs many cases in one process, for checks that would
// otherwise start one process per case: one case per input line, one answer
// per output line (flushed), see tools/devtool/batch.h.
//
// Like the application, the devtool is its own PDF worker: started with
// "--orvo-plen-internal-pdf-worker-v1" first, it runs the worker and nothing
// else, so the source verbs and `invoke` extract PDFs as the application does.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <vector>

#include "desktop/source_ingest/pdf_worker.h"
#include "tools/devtool/batch.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

std::map<std::string_view, Verb>& registry() {
  static std::map<std::string_view, Verb> verbs;
  return verbs;
}

std::string usage() {
  std::string text =
      "usage: orvo-devtool VERB [ARGS...] < input\n       orvo-devtool batch < cases\n\nverbs:\n";
  for (const auto& [name, verb] : registry()) {
    std::string head = std::string(name) + (verb.usage.empty() ? "" : " ") + std::string(verb.usage);
    text += "  " + head + std::string(head.size() < 24 ? 24 - head.size() : 1, ' ') +
            std::string(verb.summary) + "\n";
  }
  return text;
}

}  // namespace

VerbRegistration::VerbRegistration(Verb verb) { registry().emplace(verb.name, std::move(verb)); }

bool is_verb(std::string_view name) { return registry().contains(name); }

CaseAnswer run_case(std::span<const std::string_view> words, std::string_view input) {
  CaseAnswer answer;
  const auto it = words.empty() ? registry().end() : registry().find(words.front());
  if (it == registry().end()) {
    answer.status = 2;
    answer.err = usage();
    return answer;
  }
  const VerbResult result = it->second.run(words.subspan(1), input, answer.out);
  if (!result) {
    answer.status = 1;
    answer.out.clear();
    answer.err = result.error() + "\n";
  }
  return answer;
}

}  // namespace orvo::devtool

int main(int argc, char** argv) {
  using namespace orvo::devtool;
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> words(argv + 1, argv + argc);
  if (!words.empty() && words.front() == orvo::desktop::source_ingest::kPdfWorkerSwitch)
    return orvo::desktop::source_ingest::run_pdf_worker();
  if (words.size() == 1 && words.front() == "batch") return run_batch(std::cin, stdout);

  std::string input;
  // A usage error answers before reading anything.
  if (is_verb(words.empty() ? "" : words.front())) {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  const CaseAnswer answer = run_case(words, input);
  std::fwrite(answer.err.data(), 1, answer.err.size(), stderr);
  if (answer.status != 0) return answer.status;
  std::fwrite(answer.out.data(), 1, answer.out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
