// orvo-command-list: writes the command registry's names as JSON, for the
// front-end's contract test (every command the page calls is registered or
// on the not-built list). Run by the build; not shipped.
// Usage: orvo-command-list OUTPUT.json
//   {"registered":[...],"notBuilt":[...],"shellFacilities":[...]}, each sorted.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/commands/command_registry.h"

int main(int argc, char** argv) {
  using namespace orvo::desktop;
  if (argc != 2) {
    std::fputs("usage: orvo-command-list OUTPUT.json\n", stderr);
    return 2;
  }
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> registered;
  for (const ipc::CommandDefinition& spec : commands::application_command_table().specs()) {
    registered.emplace_back(spec.name);
  }
  std::vector<std::string> not_built;
  for (const commands::CommandGrant& grant : commands::not_built_commands())
    not_built.emplace_back(grant.name);
  std::vector<std::string> facilities;
  for (const commands::CommandGrant& grant : commands::shell_facility_grants())
    facilities.emplace_back(grant.name);
  nlohmann::json list = {{"registered", sorted(registered)},
                         {"notBuilt", sorted(not_built)},
                         {"shellFacilities", sorted(facilities)}};
  std::string temporary = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << list.dump(2) << '\n';
    if (!out) {
      std::fprintf(stderr, "orvo-command-list: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "orvo-command-list: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
