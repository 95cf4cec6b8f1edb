#include "core/json/canonical_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/hash/content_hash.h"
#include "core/hash/sha256.h"
#include "core/result.h"

namespace orvo::core::canonical_json {
namespace {

constexpr std::uint64_t kMaxCanonicalUnsigned = static_cast<std::uint64_t>(INT64_MAX);

std::unexpected<CanonicalJsonError> fail(CanonicalJsonErrc kind) {
  return std::unexpected(CanonicalJsonError{kind});
}

}  // namespace

CanonicalResult<void> write_string(std::string_view text, std::string& out) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return fail(CanonicalJsonErrc::NulInString);
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
  return {};
}

CanonicalResult<void> write_json_value(const nlohmann::json& value, std::string& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return {};
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return {};
    case Type::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n > kMaxCanonicalUnsigned) return fail(CanonicalJsonErrc::UnsupportedNumber);
      out += std::to_string(n);
      return {};
    }
    case Type::number_float: return fail(CanonicalJsonErrc::UnsupportedNumber);
    case Type::string: return write_string(value.get_ref<const std::string&>(), out);
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        TRY(write_json_value(element, out));
      }
      out += ']';
      return {};
    }
    case Type::object: {
      // nlohmann's object map already orders keys by std::string comparison,
      // which is bytewise on unsigned bytes; sort explicitly anyway so the
      // canonical order never depends on the container.
      std::vector<const nlohmann::json::object_t::value_type*> members;
      members.reserve(value.size());
      for (const auto& member : value.get_ref<const nlohmann::json::object_t&>()) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->first) < std::string_view(b->first);
      });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        TRY(write_string(member->first, out));
        out += ':';
        TRY(write_json_value(member->second, out));
      }
      out += '}';
      return {};
    }
    case Type::binary:
    case Type::discarded: return fail(CanonicalJsonErrc::PayloadNotSerializable);
  }
  std::unreachable();
}

CanonicalResult<std::string> canonical_json_v1_bytes(const nlohmann::json& value) {
  std::string out;
  TRY(write_json_value(value, out));
  return out;
}

CanonicalResult<std::string> domain_hash_v1(std::string_view domain, const nlohmann::json& payload) {
  // "domain" sorts before "payload", so the wrapper is written directly
  // rather than built as a value (which would copy the payload).
  std::string bytes = "{\"domain\":";
  TRY(write_string(domain, bytes));
  bytes += ",\"payload\":";
  TRY(write_json_value(payload, bytes));
  bytes += '}';
  return "sha256:" + hash::sha256_hex(bytes);
}

bool is_domain_hash_v1(std::string_view text) {
  return text.size() == 71 && text.starts_with("sha256:") && hash::is_content_hash(text.substr(7));
}

std::string_view canonical_json_errc_name(CanonicalJsonErrc kind) {
  switch (kind) {
    case CanonicalJsonErrc::NulInString: return "NulInString";
    case CanonicalJsonErrc::UnsupportedNumber: return "UnsupportedNumber";
    case CanonicalJsonErrc::PayloadNotSerializable: return "PayloadNotSerializable";
  }
  std::unreachable();
}

}  // namespace orvo::core::canonical_json
