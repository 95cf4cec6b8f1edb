#pragma once
// Debian's tinyproxy as a loopback forward proxy for one test: started on a
// free port of 127.0.0.1, allowed to CONNECT to one port only, logging each
// connection to a file in the given directory, stopped with the object.
// available() is false where tinyproxy is not installed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/waiting.h"

namespace orvo::testing {

class Tinyproxy {
 public:
  [[nodiscard]] static std::string program() {
    if (::access("/usr/bin/tinyproxy", X_OK) == 0) return "/usr/bin/tinyproxy";
    if (::access("/usr/sbin/tinyproxy", X_OK) == 0) return "/usr/sbin/tinyproxy";
    return "";
  }
  [[nodiscard]] static bool available() { return !program().empty(); }

  // REQUIRES: available(). Check started() before use.
  Tinyproxy(const std::filesystem::path& directory, int connect_port) : m_log(directory / "tinyproxy.log") {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(probe);
    if (!bound) return;
    m_port = ntohs(address.sin_port);
    std::filesystem::path conf = directory / "tinyproxy.conf";
    {
      std::ofstream out(conf);
      out << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 10\nLogFile \"" << m_log.string()
          << "\"\nLogLevel Connect\nPidFile \"" << (directory / "tinyproxy.pid").string()
          << "\"\nMaxClients 4\nAllow 127.0.0.1\nConnectPort " << connect_port << "\n";
    }
    std::string tinyproxy = program();
    m_pid = ::fork();
    if (m_pid == 0) {
      ::execl(tinyproxy.c_str(), tinyproxy.c_str(), "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the proxy accepts connections.
    m_up = m_pid > 0 && ::orvo::testing::wait_until(
                            [&] {
                              int s = ::socket(AF_INET, SOCK_STREAM, 0);
                              const bool accepted =
                                  ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                              ::close(s);
                              return accepted;
                            },
                            std::chrono::seconds(2), std::chrono::milliseconds(10));
  }
  ~Tinyproxy() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  [[nodiscard]] bool started() const { return m_up; }
  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  [[nodiscard]] std::string log() const {
    std::ifstream in(m_log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // How many times the log shows a CONNECT to `port` (the readiness probe
  // shows as a bare connection only).
  [[nodiscard]] int connects_to(int port) const {
    const std::string line = "CONNECT 127.0.0.1:" + std::to_string(port);
    std::string text = log();
    int count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
      ++count;
    return count;
  }

 private:
  std::filesystem::path m_log;
  int m_port = 0;
  pid_t m_pid = -1;
  bool m_up = false;
};

}  // namespace orvo::testing
