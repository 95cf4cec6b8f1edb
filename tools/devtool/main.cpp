// orvo-devtool: prints what the core computes, for checks from the shell and
// against independent references. Reads stdin, writes stdout; exit 0 on
// success, 1 with the error text on stderr, 2 on a usage error.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <vector>

#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

std::map<std::string_view, Verb>& registry() {
  static std::map<std::string_view, Verb> verbs;
  return verbs;
}

int usage() {
  std::cerr << "usage: orvo-devtool VERB [ARGS...] < input\n\nverbs:\n";
  for (const auto& [name, verb] : registry()) {
    std::string head = std::string(name) + (verb.usage.empty() ? "" : " ") + std::string(verb.usage);
    std::cerr << "  " << head << std::string(head.size() < 24 ? 24 - head.size() : 1, ' ') << verb.summary
              << "\n";
  }
  return 2;
}

}  // namespace

VerbRegistration::VerbRegistration(Verb verb) { registry().emplace(verb.name, std::move(verb)); }

}  // namespace orvo::devtool

int main(int argc, char** argv) {
  using namespace orvo::devtool;
  if (argc < 2) return usage();
  const std::string_view name = argv[1];
  const auto it = registry().find(name);
  if (it == registry().end()) return usage();

  std::vector<std::string_view> args(argv + 2, argv + argc);
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string out;
  const VerbResult result = it->second.run(args, input, out);
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
