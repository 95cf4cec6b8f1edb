#pragma once
// The largest IPC body each family of commands accepts, in one place. A call
// whose body is larger is refused with "IPC_BODY_TOO_LARGE" before the body
// is parsed, so no JSON tree is ever built for it. Each limit is the largest
// legitimate body of its family with room to spare; a family that grows a
// larger argument raises its own line here.

#include <cstddef>

namespace orvo::desktop::commands {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// Appearance: a session snapshot (a preference name and a revision) or a
// window theme; well under a kibibyte.
inline constexpr std::size_t kAppearanceBodyLimit = 16 * kKiB;
// Shell and start-up: a window's zoom factor or nothing.
inline constexpr std::size_t kApplicationBodyLimit = 16 * kKiB;
// The window facilities: a label, an event name or a zoom factor.
inline constexpr std::size_t kWindowBodyLimit = 16 * kKiB;
// Account: the session read sends nothing.
inline constexpr std::size_t kAccountBodyLimit = 16 * kKiB;
// Own-key settings: an API key of up to 16 KiB, which JSON escaping may grow
// up to six times, beside a URL and a model name.
inline constexpr std::size_t kByokBodyLimit = 128 * kKiB;
// Document and block editing: whole blocks of up to 1 MiB of text each, which
// JSON escaping may grow up to six times (\u00XX), and a few of them at once.
inline constexpr std::size_t kDocumentBodyLimit = 16 * kMiB;
// The document commands that carry no block: an id or two, a title, a
// notebook name, a search query. A body of that size decodes in well under
// a second whatever it holds.
inline constexpr std::size_t kDocumentReferenceBodyLimit = 1 * kMiB;
// "keep_unsaved_texts": every text a window has not stored as the
// application ends, each a block's text (of up to 1 MiB) or a title, escaped.
inline constexpr std::size_t kKeptTextsBodyLimit = 64 * kMiB;
// The document commands that carry a list of document ids (batches, moves,
// purges): some 100,000 ids.
inline constexpr std::size_t kDocumentBatchBodyLimit = 4 * kMiB;
// "import_markdown": a whole Markdown file as one JSON string, as large as a
// file opened from the system may be (50 MiB), with room for escaping.
inline constexpr std::size_t kMarkdownImportBodyLimit = 128 * kMiB;
// The raw body of "create_source_file": the 4-byte length, at most 16,384
// bytes of metadata and at most 50 MiB (52,428,800 bytes) of file.
inline constexpr std::size_t kSourceFileRawBodyLimit = 4 + 16 * kKiB + 50 * kMiB;
// The other source commands: a source id or two.
inline constexpr std::size_t kSourceBodyLimit = 16 * kKiB;
// Quick capture: a note of at most 65,536 bytes, which JSON escaping may grow
// up to six times, with its id, kind and time.
inline constexpr std::size_t kQuickCaptureBodyLimit = 512 * kKiB;
// Performance sampling: a metric or milestone name and a duration.
inline constexpr std::size_t kPerformanceBodyLimit = 16 * kKiB;
// Document export: the diagrams rendered for a DOCX export, at most 64 of
// 7,000,000 base64 characters each that are examined, with room for the rest
// of the call. Image commands: a few identifiers.
inline constexpr std::size_t kDocumentExportBodyLimit = 64 * 7'000'000 + 16 * kMiB;
inline constexpr std::size_t kDocumentImageBodyLimit = 16 * kKiB;
// Renderer diagnostics: an event code and a fingerprint, or an id.
inline constexpr std::size_t kDiagnosticsBodyLimit = 16 * kKiB;
// The export window's two calls carry an operation id.
inline constexpr std::size_t kExportWindowBodyLimit = 16 * kKiB;
// Local agents: a label of at most 80 characters, a permission, or two ids.
inline constexpr std::size_t kLocalAgentBodyLimit = 16 * kKiB;
// Agent task starts: an instruction of at most 4,000 characters (up to
// 16,000 bytes, grown by escaping), up to 32 selected blocks or 16 source
// documents with their ids, hashes and discovery queries.
inline constexpr std::size_t kAgentTaskBodyLimit = 1 * kMiB;
// Test commands registered by tests.
inline constexpr std::size_t kTestBodyLimit = 64 * kKiB;

}  // namespace orvo::desktop::commands
