/*
 * Builds the shell lines that connect an agent to an integration, writes the integration as JSON
 * together with those lines, and issues and hashes its secret. The plain command is built first
 * and reused unchanged as the tail of the `codex` line. The view writers take finished command
 * lines, so these have to be built before the view is written.
 */
#include "core/local_agent/local_agent_integration_view.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "core/hash/sha256.h"
#include "core/json/json_writer.h"
#include "core/text/utf8.h"

namespace orvo::core::local_agent {
namespace {

constexpr std::size_t kSecretBytes = 32;

std::string mcp_command(std::string_view executable, std::string_view integration_id) {
  // Only the two variable words are quoted. The path is converted to UTF-8 before quoting, so the
  // quotes enclose the final text.
  return shell_quote(text::lossy_utf8(executable)) + " mcp --integration " + shell_quote(integration_id);
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside shell single quotes, so the quoting is closed, an escaped
      // quote added and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

LocalAgentCommandLines local_agent_command_lines(std::string_view executable,
                                                 std::string_view integration_id) {
  LocalAgentCommandLines lines;
  lines.command = mcp_command(executable, integration_id);
  lines.codex_command = "codex mcp add ";
  lines.codex_command += kCodexServerName;
  // The `--` ends the options of `codex`, so what follows is taken as the server's command.
  lines.codex_command += " -- ";
  lines.codex_command += lines.command;
  return lines;
}

void write_local_agent_integration_view(json::JsonWriter& out, const task::LocalAgentIntegration& integration,
                                        const LocalAgentCommandLines& lines) {
  out.begin_object();
  task::write_local_agent_integration_members(out, integration);
  out.key("command").string(lines.command);
  out.key("codexCommand").string(lines.codex_command);
  out.end_object();
}

std::string local_agent_integration_view_json(const task::LocalAgentIntegration& integration,
                                              const LocalAgentCommandLines& lines) {
  json::JsonWriter out;
  write_local_agent_integration_view(out, integration, lines);
  return out.take();
}

std::optional<SecretText> issue_local_agent_secret() {
  SecretText raw(std::string(kSecretBytes, '\0'));
  std::size_t filled = 0;
  while (filled < kSecretBytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `filled` until all 32 are in. Other errors give up without a secret.
    const ssize_t got = ::getrandom(raw.buffer().data() + filled, kSecretBytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  SecretText secret;
  std::string& out = secret.buffer();
  // Reserving all 64 characters up front keeps the appends from reallocating, which would leave
  // pieces of the secret in freed memory.
  out.reserve(kSecretBytes * 2);
  for (char c : raw.view()) {
    // `char` may be signed, and a negative value shifted right would be a negative index. As
    // unsigned, 0xF3 gives 'f' and then '3'.
    const auto byte = static_cast<std::uint8_t>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return secret;
}

std::string local_agent_secret_hash(const SecretText& secret) { return hash::sha256_hex(secret.view()); }

}  // namespace orvo::core::local_agent
