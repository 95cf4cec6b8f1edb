// The Markdown of a public share from the shell. `share-markdown TITLE` reads
// Markdown on standard input, imports it into blocks and prints the share
// Markdown of a document with that title; `share-markdown --document` reads a
// whole document as JSON instead. `share-destination` reads one destination
// on standard input and prints how it was read: {"public", "host", "kind",
// "username", "password"} (host, kind and the user parts null when the text is
// not an absolute http(s) URL).

#include <string>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/markdown/markdown_import.h"
#include "core/model/document.h"
#include "core/share/public_share_markdown.h"
#include "core/text/utf8.h"
#include "core/url/url.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

VerbResult share_markdown_verb(std::span<const std::string_view> args, std::string_view input,
                               std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("share-markdown takes TITLE or --document"));
  core::model::Document document;
  if (args[0] == "--document") {
    auto read = core::model::parse_document(input);
    if (!read) return std::unexpected("document: " + read.error().message);
    document = *std::move(read);
  } else {
    if (!core::text::is_valid_utf8(input)) return std::unexpected(std::string("input is not valid UTF-8"));
    auto blocks = core::markdown::parse_markdown(input);
    if (!blocks) return std::unexpected(blocks.error().message());
    document.title = std::string(args[0]);
    document.blocks = *std::move(blocks);
  }
  out = core::share::public_share_markdown(document);
  return {};
}

std::string_view host_kind_name(core::url::HostKind kind) {
  switch (kind) {
    case core::url::HostKind::Domain: return "domain";
    case core::url::HostKind::Ipv4: return "ipv4";
    case core::url::HostKind::Ipv6: return "ipv6";
  }
  return "domain";
}

VerbResult share_destination_verb(std::span<const std::string_view> args, std::string_view input,
                                  std::string& out) {
  if (!args.empty()) return std::unexpected(std::string("share-destination takes no arguments"));
  core::json::JsonWriter json;
  json.begin_object().key("public").boolean(core::share::is_public_http_destination(input));
  if (const auto url = core::url::parse(input)) {
    json.key("host").string(url->host).key("kind").string(host_kind_name(url->host_kind));
    json.key("username").string(url->username).key("password").string(url->password.value_or(""));
  } else {
    json.key("host").null().key("kind").null().key("username").null().key("password").null();
  }
  json.end_object();
  out = json.take();
  return {};
}

const VerbRegistration kShareMarkdown{
    {"share-markdown", "TITLE | --document",
     "Markdown (or a document's JSON with --document) in, the public share's Markdown out",
     share_markdown_verb}};

const VerbRegistration kShareDestination{
    {"share-destination", "", "a link destination in, its URL host and whether a public share keeps it out",
     share_destination_verb}};

}  // namespace
}  // namespace orvo::devtool
