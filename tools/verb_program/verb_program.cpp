/*
 * Holds the table of verbs and runs them, one per process or many through run_batch. Registrations
 * fill the table, run_verb_program chooses the mode and gathers the input, and run_case finds the
 * verb and turns its result into a status and two texts. Both modes share run_case, which itself
 * neither reads nor prints.
 */
#include "tools/verb_program/verb_program.h"

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "tools/devtool/devtool.h"
#include "tools/verb_program/batch.h"

namespace orvo::devtool {
namespace {

struct RegisteredVerb {
  Verb verb;
  VerbInput input = VerbInput::Whole;
};

// Built on first use, so registrations in other source files can run in whatever order static
// initialisation takes.
std::map<std::string_view, RegisteredVerb>& registry() {
  static std::map<std::string_view, RegisteredVerb> verbs;
  return verbs;
}

std::string_view& program_name() {
  static std::string_view name = "orvo-devtool";
  return name;
}

std::istream*& live_input() {
  static std::istream* stream = nullptr;
  return stream;
}

std::string usage() {
  const std::string program(program_name());
  std::string text =
      "usage: " + program + " VERB [ARGS...] < input\n       " + program + " batch < cases\n\nverbs:\n";
  for (const auto& [name, registered] : registry()) {
    const Verb& verb = registered.verb;
    std::string head = std::string(name) + (verb.usage.empty() ? "" : " ") + std::string(verb.usage);
    // Summaries start at a common column: a head of 10 characters gets 14 spaces, one of 24 or
    // more gets a single space.
    text += "  " + head + std::string(head.size() < 24 ? 24 - head.size() : 1, ' ') +
            std::string(verb.summary) + "\n";
  }
  return text;
}

}  // namespace

VerbRegistration::VerbRegistration(Verb verb, VerbInput input) {
  const std::string_view name = verb.name;
  // The key is only a view, so the name's text must outlive the table. For a duplicate name,
  // emplace keeps the first verb.
  registry().emplace(name, RegisteredVerb{std::move(verb), input});
}

bool is_verb(std::string_view name) { return registry().contains(name); }

std::istream* streamed_input() { return live_input(); }

CaseAnswer run_case(std::span<const std::string_view> words, std::string_view input) {
  CaseAnswer answer;
  const auto it = words.empty() ? registry().end() : registry().find(words.front());
  if (it == registry().end()) {
    answer.status = 2;
    answer.err = usage();
    return answer;
  }
  const VerbResult result = it->second.verb.run(words.subspan(1), input, answer.out);
  if (!result) {
    answer.status = 1;
    // The verb may have written part of its answer before failing.
    answer.out.clear();
    answer.err = result.error() + "\n";
  }
  return answer;
}

int run_verb_program(std::string_view program, std::span<const std::string_view> words) {
  program_name() = program;
  ::signal(SIGPIPE, SIG_IGN);
  // Only "batch" alone selects this mode; with further words it is looked up as a verb.
  if (words.size() == 1 && words.front() == "batch") return run_batch(std::cin, stdout);

  std::string input;
  const auto it = words.empty() ? registry().end() : registry().find(words.front());
  // A usage error answers before reading anything.
  if (it != registry().end()) {
    if (it->second.input == VerbInput::Streamed) {
      live_input() = &std::cin;
    } else {
      // In blocks: a character at a time through the synchronised stream
      // cost more than a large command's own work.
      char block[1 << 16];
      for (std::size_t read = 0; (read = std::fread(block, 1, sizeof block, stdin)) > 0;)
        input.append(block, read);
    }
  }
  const CaseAnswer answer = run_case(words, input);
  // The stream is offered only while the verb runs.
  live_input() = nullptr;
  std::fwrite(answer.err.data(), 1, answer.err.size(), stderr);
  if (answer.status != 0) return answer.status;
  std::fwrite(answer.out.data(), 1, answer.out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace orvo::devtool
