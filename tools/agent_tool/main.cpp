// orvo-agent-tool: prints what the document agent's readers and tools
// compute, for checks from the shell and against independent references.
// The verb frame of orvo-devtool (tools/verb_program/verb_program.h): stdin
// in, stdout out; exit 0, 1 with the error on stderr, 2 on a usage error;
// `orvo-agent-tool batch` answers many cases in one process.

#include <string_view>
#include <vector>

#include "tools/verb_program/verb_program.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  return orvo::devtool::run_verb_program("orvo-agent-tool", words);
}
