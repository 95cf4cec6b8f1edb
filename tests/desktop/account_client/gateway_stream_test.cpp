/*
 * Feeds event-stream text to the accumulator and checks the reply it rebuilds, the failure it
 * reports, the request id and the number of progress calls. read_stream drives the table and split
 * cases: it passes pieces to feed and, if none is refused, calls finish, which turns the collected
 * text into the JSON shape of a plain reply. Other tests call feed directly for the size limits,
 * or put an HTTPS transport in front of it. The last test leaves the accumulator out, compares the
 * event framing with a JavaScript parser and so needs node to run.
 */
#include "desktop/account_client/gateway_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "desktop/http/blocking_http_transport.h"
#include "tests/support/command_output.h"
#include "tests/support/https_double.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::account {
namespace {

using http::SinkVerdict;
using E = AccountClientError;

// Body and error exclude each other, while progress is filled in either way, so a row can show
// that text had already arrived before a failure.
struct Outcome {
  std::optional<std::string> body;  // the reply's body, or nothing on failure
  std::optional<E> error;
  std::optional<std::string> request_id;
  std::size_t progress = 0;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The call's end as the stream call makes it: a read stopped by the sink
// fails with the sink's reason, else the accumulator finishes.
Outcome read_stream(const std::vector<std::string>& pieces,
                    std::optional<std::string> header_id = std::nullopt) {
  std::size_t progress = 0;
  GatewaySseAccumulator accumulator([&](GatewayStreamProgress) { ++progress; });
  for (const std::string& piece : pieces) {
    SinkVerdict verdict = accumulator.feed(piece);
    // A refused piece ends the reading without finish, and the outcome then carries no request id
    // even if the stream had given one.
    if (verdict == SinkVerdict::ProtocolViolation)
      return {std::nullopt, E::InvalidResponse, std::nullopt, progress};
    if (verdict == SinkVerdict::TooLarge) return {std::nullopt, E::ResponseTooLarge, std::nullopt, progress};
  }
  auto finished = accumulator.finish(header_id);
  if (!finished) return {std::nullopt, finished.error().error, finished.error().request_id, progress};
  return {std::string(finished->body.view()), std::nullopt, finished->request_id, progress};
}

const std::string kDelta = "event: delta\ndata: {\"delta\":{\"content\":\"Hi\"}}\n\n";
const std::string kDone = "event: done\ndata: {\"requestId\":\"req-1\"}\n\n";
const std::string kHi = R"({"message":{"content":"Hi"}})";

TEST(GatewaySseAccumulator, EventTable) {
  struct Row {
    std::string name;
    std::string stream;
    Outcome expected;
  };
  // Progress counts deltas that bring text: the empty delta gives a valid reply and a count of 0.
  // Two data lines are joined by a line feed, which is plain whitespace between JSON tokens. A
  // usage event or one without a name is skipped, but ping fails the stream.
  const std::vector<Row> rows = {
      {"LF", kDelta + kDone, {kHi, std::nullopt, "req-1", 1}},
      {"CRLF",
       "event: delta\r\ndata: {\"delta\":{\"content\":\"Hi\"}}\r\n\r\nevent: done\r\ndata: "
       "{\"requestId\":\"req-1\"}\r\n\r\n",
       {kHi, std::nullopt, "req-1", 1}},
      {"two data lines",
       "event: delta\ndata: {\"delta\":\ndata: {\"content\":\"Hi\"}}\n\n" + kDone,
       {kHi, std::nullopt, "req-1", 1}},
      {"no blank after data:",
       "event: delta\ndata:{\"delta\":{\"content\":\"Hi\"}}\n\n" + kDone,
       {kHi, std::nullopt, "req-1", 1}},
      {"three blanks after data:",
       "event: delta\ndata:   {\"delta\":{\"content\":\"Hi\"}}\n\n" + kDone,
       {kHi, std::nullopt, "req-1", 1}},
      {"comments, ids and a later event name",
       ": hello\nid: 7\nevent: usage\nevent: delta\nretry: 5\ndata: {\"delta\":{\"content\":\"Hi\"}}\n\n" +
           kDone,
       {kHi, std::nullopt, "req-1", 1}},
      {"usage ignored",
       "event: usage\ndata: {\"inputTokens\":3}\n\n" + kDelta + kDone,
       {kHi, std::nullopt, "req-1", 1}},
      {"empty delta",
       "event: delta\ndata: {\"delta\":{\"content\":\"\"}}\n\n" + kDone,
       {R"({"message":{"content":""}})", std::nullopt, "req-1", 0}},
      {"nameless event ignored",
       "data: {\"delta\":{\"content\":\"x\"}}\n\n" + kDelta + kDone,
       {kHi, std::nullopt, "req-1", 1}},
      {"ping",
       "event: ping\ndata: {}\n\n" + kDelta + kDone,
       {std::nullopt, E::InvalidResponse, std::nullopt, 0}},
      {"named event without data",
       "event: delta\n\n" + kDone,
       {std::nullopt, E::InvalidResponse, std::nullopt, 0}},
      {"error then end",
       "event: error\ndata: {\"error\":{\"code\":\"DAILY_QUOTA_EXHAUSTED\"},\"requestId\":\"req-e\"}\n\n",
       {std::nullopt, E::AgentQuotaExceeded, "req-e", 0}},
      {"error then done",
       "event: error\ndata: {\"error\":{\"code\":\"DAILY_QUOTA_EXHAUSTED\"}}\n\n" + kDone,
       {std::nullopt, E::InvalidResponse, std::nullopt, 0}},
      {"unknown error code",
       "event: error\ndata: {\"error\":{}}\n\n",
       {std::nullopt, E::GatewayUnavailable, std::nullopt, 0}},
      {"done then line feeds", kDelta + kDone + "\n\n", {kHi, std::nullopt, "req-1", 1}},
      {"done then x", kDelta + kDone + "x", {std::nullopt, E::InvalidResponse, "req-1", 1}},
      {"no final blank line",
       kDelta + "event: done\ndata: {\"requestId\":\"req-1\"}\n",
       {std::nullopt, E::InvalidResponse, std::nullopt, 1}},
      {"no done", kDelta, {std::nullopt, E::InvalidResponse, "hdr-1", 1}},
      {"delta after done", kDone + kDelta, {std::nullopt, E::InvalidResponse, std::nullopt, 0}},
      {"done with a bad id",
       "event: done\ndata: {\"requestId\":\"a.b\"}\n\n",
       {std::nullopt, E::InvalidResponse, std::nullopt, 0}},
      {"invalid UTF-8",
       "event: delta\ndata: {\"delta\":{\"content\":\"\xff\"}}\n\n" + kDone,
       {std::nullopt, E::InvalidResponse, std::nullopt, 0}},
  };
  // In the rows with an error, the id helps to tell where it was found: "done then x" keeps req-1
  // and so fails in finish, since a refused feed gives none. "no final blank line" has no id
  // because its done event was never closed.
  for (const Row& row : rows) {
    // Just one row gets a header id. An id in the other rows must therefore come from the stream
    // itself.
    Outcome got =
        read_stream({row.stream}, row.name == "no done" ? std::optional<std::string>("hdr-1") : std::nullopt);
    EXPECT_EQ(got, row.expected) << row.name;
  }
}

TEST(GatewaySseAccumulator, EverySplitGivesTheSameReply) {
  // Mixes both line ends and puts three-byte characters in a delta, so that some cut falls between
  // CR and LF, between the two line ends that close an event, and inside a character.
  const std::string stream = ": c\r\n\r\n" + kDelta +
                             "event: delta\r\ndata: {\"delta\":{\"content\":\"，世界\"}}\r\n\r\n" +
                             "event: usage\ndata: {}\n\n" + kDone + "\n";
  Outcome whole = read_stream({stream});
  ASSERT_TRUE(whole.body);
  EXPECT_EQ(*whole.body, R"({"message":{"content":"Hi，世界"}})");
  // The usage event adds nothing to the count. As Outcome compares progress too, a cut inside a
  // delta must not report it twice.
  EXPECT_EQ(whole.progress, 2u);
  // Runs up to and including the size, so the first and the last round also feed an empty piece.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(read_stream({stream.substr(0, cut), stream.substr(cut)}), whole) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(read_stream(bytes), whole);
}

TEST(GatewaySseAccumulator, PendingBytesAndTextAreBounded) {
  // Text without a line end is one unfinished event that has to be kept. The limit itself is still
  // allowed, and one byte more is refused as a protocol violation, not as a reply that is too
  // large.
  std::string waiting(kMaxPendingEventBytes, 'a');
  GatewaySseAccumulator at_limit;
  EXPECT_EQ(at_limit.feed(waiting), SinkVerdict::Continue);
  GatewaySseAccumulator over_limit;
  EXPECT_EQ(over_limit.feed(waiting + "a"), SinkVerdict::ProtocolViolation);

  // 16 MiB of text in 256 deltas of 64 KiB, then one byte more.
  const std::string chunk(65'536, 'x');
  const std::string delta = "event: delta\ndata: {\"delta\":{\"content\":\"" + chunk + "\"}}\n\n";
  GatewaySseAccumulator full;
  for (int i = 0; i < 256; ++i) ASSERT_EQ(full.feed(delta), SinkVerdict::Continue) << i;
  EXPECT_EQ(full.feed(kDone), SinkVerdict::Continue);
  auto done = full.finish(std::nullopt);
  ASSERT_TRUE(done);
  // The filler needs no escaping, so the body is the text plus 26 bytes of wrapper: 256 times
  // 65,536 is 16,777,216, and 16,777,242 with the wrapper.
  EXPECT_EQ(done->body.size(), kMaxStreamTextBytes + std::string(R"({"message":{"content":""}})").size());
  GatewaySseAccumulator over;
  for (int i = 0; i < 256; ++i) ASSERT_EQ(over.feed(delta), SinkVerdict::Continue);
  EXPECT_EQ(over.feed("event: delta\ndata: {\"delta\":{\"content\":\"y\"}}\n\n"), SinkVerdict::TooLarge);
}

// Letter case, blanks around the type and parameters after the semicolon do not matter, but the
// type must match as a whole: one more letter is refused, and so is a missing header.
TEST(GatewaySseAccumulator, ContentTypeOfAStream) {
  EXPECT_TRUE(require_sse_content_type(std::string("text/event-stream")));
  EXPECT_TRUE(require_sse_content_type(std::string(" Text/Event-Stream ; charset=utf-8")));
  EXPECT_FALSE(require_sse_content_type(std::string("application/json")));
  EXPECT_FALSE(require_sse_content_type(std::string("text/event-streams")));
  EXPECT_FALSE(require_sse_content_type(std::nullopt));
}

// The double sends the stream one byte per write; the transport hands the
// pieces to the accumulator as they come.
TEST(GatewaySseAccumulator, AStreamSentOneBytePerWriteReadsWhole) {
  orvo::testing::TrustTestCa trust;
  orvo::testing::HttpsDouble server;
  const std::string stream = kDelta + kDone;
  orvo::testing::ScriptedReply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.chunked = true;
  for (char c : stream) reply.body.push_back({std::string(1, c), {}});
  server.script("/v1/ai/responses", reply);
  auto transport = http::BlockingHttpTransport::create();
  http::PreparedHttpRequest request;
  request.url = *core::url::parse(server.origin() + "/v1/ai/responses");
  request.method = http::HttpMethod::Post;
  request.timeout = std::chrono::seconds(30);
  request.max_response_bytes = kMaxStreamTextBytes;
  std::size_t progress = 0;
  std::size_t pieces = 0;
  GatewaySseAccumulator accumulator([&](GatewayStreamProgress) { ++progress; });
  // The verdict goes back to the transport, which is how the accumulator can stop a read midway.
  auto response = transport->execute_stream(request, [&](std::string_view piece) {
    ++pieces;
    return accumulator.feed(piece);
  });
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  auto finished = accumulator.finish(std::nullopt);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->body.view(), kHi);
  EXPECT_EQ(finished->request_id, "req-1");
  EXPECT_EQ(progress, 1u);
  // More than one, not one per byte: the network layers may merge writes before the transport
  // reads them.
  EXPECT_GT(pieces, 1u);
}

}  // namespace
}  // namespace orvo::desktop::account

namespace orvo::desktop::account {
namespace {

// On the part of the event-stream format both follow (a blank or none after
// the colon, LF or CRLF line ends, events with data), our framing gives the
// (event, data) pairs the npm package eventsource-parser gives.
TEST(GatewaySseAccumulator, EventsMatchEventsourceParserOnTheStandardSubset) {
  const std::vector<std::string> streams = {
      kDelta + kDone,
      "event: delta\r\ndata: {\"delta\":{\"content\":\"a\"}}\r\n\r\nevent: done\r\ndata: "
      "{\"requestId\":\"r\"}\r\n\r\n",
      "event: delta\ndata: {\"delta\":\ndata: {\"content\":\"Hi\"}}\n\n",
      "event:done\ndata:{\"requestId\":\"r\"}\n\n",
      ": comment\nid: 4\nevent: usage\ndata: {}\n\n",
      "data: {\"unnamed\":true}\n\nevent: error\ndata: {\"error\":{\"code\":\"X\"}}\n\n",
      "event: a\nevent: b\ndata: 1\n\n",
      "event: delta\ndata: {\"delta\":{\"content\":\"世界\"}}\n\n",
  };
  // Built as arrays from the start, because a default json value is null and a stream without
  // events has to equal the parser's empty list.
  nlohmann::json ours = nlohmann::json::array();
  for (const std::string& stream : streams) {
    nlohmann::json events = nlohmann::json::array();
    std::string_view rest = stream;
    // first is the length of the event and second that of the line ends closing it; both are
    // dropped, so the next round starts at the next event.
    while (auto end = find_sse_event_end(rest)) {
      SseEvent event = parse_sse_event(rest.substr(0, end->first));
      rest.remove_prefix(end->first + end->second);
      // The event-stream standard dispatches no event that lacks a data line, so such a block must
      // not add a pair here.
      if (!event.has_data) continue;
      events.push_back(
          {event.name ? nlohmann::json(*event.name) : nlohmann::json(nullptr), event.data.str()});
    }
    ours.push_back(events);
  }
  const std::string script = R"JS(
const { createParser } = require(process.argv[1] + "/tests/reference/js/node_modules/eventsource-parser");
const streams = JSON.parse(process.argv[2]);
const out = streams.map((stream) => {
  const events = [];
  const parser = createParser({ onEvent: (e) => events.push([e.event ?? null, e.data]) });
  parser.feed(stream);
  return events;
});
process.stdout.write(JSON.stringify(out));
)JS";
  // Passed as JSON, so that line ends and non-ASCII text reach the script unchanged as a single
  // argument; with node -e the first argument after the script is argv[1].
  nlohmann::json input = streams;
  auto node = orvo::testing::run_command("node -e " + orvo::testing::shell_quote(script) + " " +
                                         orvo::testing::shell_quote(ORVO_SOURCE_DIR) + " " +
                                         orvo::testing::shell_quote(input.dump()));
  ASSERT_EQ(node.exit_code, 0) << node.out;
  EXPECT_EQ(ours, nlohmann::json::parse(node.out));
}

}  // namespace
}  // namespace orvo::desktop::account
