/*
 * Answers a stream of Base64 lines by turning each into a call of run_case and writing its result
 * back as one line. run_batch decodes all fields of a line before running anything, so a bad field
 * means its case is not run. Encoder and decoder share one alphabet, in which a letter's position
 * is its six-bit value.
 */
#include "tools/verb_program/batch.h"

#include <array>
#include <cstdint>
#include <istream>

namespace orvo::devtool {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Gives at least one field, even for an empty line, so run_batch can rely on decoded.front(). Two
// spaces in a row give an empty field, hence an empty argument.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return fields;
    line.remove_prefix(space + 1);
  }
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n bytes need n + 1 letters, and "=" fills the rest: the single byte "M" (0x4D) becomes
      // "TQ==".
      text += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Elsewhere "=" falls through to sextet(), which refuses it.
      if (c == '=' && last && k >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      const int value = sextet(c);
      // A letter after padding is refused too, as in "TQ=A".
      if (value < 0 || padding > 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // The bits the padding leaves over must be zero (the canonical form).
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    for (std::size_t k = 0; k < 3 - padding; ++k) bytes += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
  }
  return bytes;
}

int run_batch(std::istream& in, std::FILE* out) {
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    std::vector<std::string> decoded;
    for (std::string_view field : split_fields(line)) {
      auto bytes = base64_decode(field);
      if (!bytes) {
        std::fprintf(stderr, "orvo-devtool batch: line %zu is not Base64 fields separated by spaces\n",
                     number);
        return 2;
      }
      decoded.push_back(std::move(*bytes));
    }
    // These views point into `decoded`, which must stay unchanged until run_case returns.
    const std::vector<std::string_view> words(decoded.begin() + 1, decoded.end());
    const CaseAnswer answer = run_case(words, decoded.front());
    const std::string reply = std::to_string(answer.status) + " " + base64_encode(answer.out) + " " +
                              base64_encode(answer.err) + "\n";
    // With SIGPIPE ignored by run_verb_program, a reader that has gone away appears here as a
    // failed write.
    if (std::fwrite(reply.data(), 1, reply.size(), out) != reply.size() || std::fflush(out) != 0) return 1;
  }
  return 0;
}

}  // namespace orvo::devtool
