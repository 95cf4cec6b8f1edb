// orvo-plen: the desktop application, the PDF extraction worker and the MCP
// server share this entry point. Until the application shell lands, the
// executable reports its version and which modes exist in this build.

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("orvo-plen %s\n", ORVO_PLEN_VERSION);
    return 0;
  }
  std::printf("orvo-plen %s\n", ORVO_PLEN_VERSION);
  std::printf("The desktop window, the PDF worker and the MCP server are not in this build yet.\n");
  std::printf("Available now: the core model toolkit, exercised by orvo-devtool and the tests.\n");
  return 0;
}
