// `source-extract NAME MEDIA-TYPE`: the bytes of a file on standard input
// through the application's extraction (format detection, DOCX, PPTX, text,
// Markdown, PDF through the worker process, which is this devtool in its
// worker mode); out one line of JSON {"format", "chunks": [{ordinal,
// heading?, pageNumber?, text}]}, or the extraction's display text on
// standard error.

#include "core/json/json_writer.h"
#include "desktop/source_ingest/source_extraction.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

const VerbRegistration kSourceExtract{
    {"source-extract", "NAME MEDIA-TYPE",
     "a file's bytes in; its format and chunks as JSON out (PDFs through the worker process)",
     [](std::span<const std::string_view> args, std::string_view input, std::string& out) -> VerbResult {
       if (args.size() != 2) return std::unexpected(std::string("source-extract takes NAME MEDIA-TYPE"));
       auto extracted = desktop::source_ingest::extract_source(args[0], args[1], input);
       if (!extracted) return std::unexpected(extracted.error().display_text());
       core::json::JsonWriter writer;
       writer.begin_object();
       writer.key("format").string(core::source::source_file_format_text(extracted->format));
       writer.key("chunks").begin_array();
       for (const auto& chunk : extracted->chunks) {
         writer.begin_object();
         writer.key("ordinal").unsigned_integer(chunk.ordinal);
         if (chunk.heading) writer.key("heading").string(*chunk.heading);
         if (chunk.page_number) writer.key("pageNumber").integer(*chunk.page_number);
         writer.key("text").string(chunk.text);
         writer.end_object();
       }
       writer.end_array();
       writer.end_object();
       out = writer.take() + "\n";
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
