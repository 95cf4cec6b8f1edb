// Fuzz target for the reader of MCP lines too long to keep: any bytes are
// read whole or refused, the same in one piece as in two, in agreement with
// the strict JSON reader, and what it keeps of an object is itself a JSON
// object the session can answer.
//
// The first input byte chooses where the line is cut in two; the rest is the
// line.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json/json_reader.h"
#include "desktop/mcp_server/oversized_message.h"

namespace {

using orvo::desktop::mcp_server::OversizedMessage;

void fail(const char* what) {
  std::fprintf(stderr, "oversized_message_fuzz: %s\n", what);
  std::abort();
}

OversizedMessage read_in_pieces(std::string_view line, std::size_t cut) {
  OversizedMessage message;
  message.feed(line.substr(0, cut));
  message.feed(line.substr(cut));
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = orvo::core::json;
  if (size == 0) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = line.empty() ? 0 : data[0] % (line.size() + 1);

  OversizedMessage whole;
  whole.feed(line);
  const OversizedMessage pieces = read_in_pieces(line, cut);
  if (whole.kind() != pieces.kind()) fail("the kind depends on where the line was cut");
  if (whole.stand_in() != pieces.stand_in()) fail("the stand-in depends on where the line was cut");

  // The strict reader checks numbers' ranges too, so it may refuse what the
  // passing read took; never the other way round.
  const auto parsed = json::parse(line);
  if (parsed) {
    if (whole.kind() == OversizedMessage::Kind::Invalid) fail("a JSON text read as invalid");
    const bool object = parsed->type == json::NodeType::Object;
    if (object != (whole.kind() == OversizedMessage::Kind::Object)) fail("an object told apart wrongly");
  }

  if (whole.kind() != OversizedMessage::Kind::Object) return 0;
  const auto stand_in = whole.stand_in();
  if (!stand_in) return 0;
  // What is kept is an object of the same grammar, and the strict reader
  // takes it whenever it took the whole line (a number out of range is
  // refused only when it is one of the kept values).
  OversizedMessage again;
  again.feed(*stand_in);
  if (again.kind() != OversizedMessage::Kind::Object) fail("a stand-in that is not an object");
  const auto kept = json::parse(*stand_in);
  if (parsed && (!kept || kept->type != json::NodeType::Object)) fail("a stand-in the strict reader refuses");
  return 0;
}
