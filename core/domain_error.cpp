/*
 * Turns an error code and its fields into the two texts an error can give: a message for people
 * and a diagnostic form. One constant table, indexed by the numeric value of the code, supplies
 * each variant's name, payload shape and message template. The two general factories check the
 * requested shape against that table before they build anything, while the specific ones pair a
 * fixed code with its matching payload. Both text functions then visit the stored payload, so the
 * type held there decides which fields are printed. Nothing here changes after construction.
 */
#include "core/domain_error.h"

#include <fmt/format.h>

#include <array>

#include "core/result.h"

namespace orvo::core {
namespace {

// What a variant carries, which decides its payload alternative.
enum class Shape : std::uint8_t {
  // Stored as std::monostate, so the message is the template as it stands.
  None,
  Text,
  Count,    // unsigned 64-bit
  Integer,  // signed 64-bit
  // This shape and the four below it have structs of their own, because their fields must stay
  // apart for comparison and for debug output.
  StaleBlockHash,
  RevisionConflict,
  StaleReadDocument,
  StaleReadBlock,
  TaskTransition,
};

// A row of the table below. The views point at string literals, so a row owns no memory and its
// name can be handed out freely. A new code needs its row at the same position as in the enum: one
// row out of place would give every code between the two positions a wrong name, shape and
// message. A missing row still compiles, since the array fills the tail with an empty row of shape
// None.
struct Variant {
  std::string_view name;
  Shape shape;
  std::string_view message;  // "{}" placeholders are filled in field order
};

// One row per DomainErrc, in declaration order.
constexpr std::array<Variant, kDomainErrcCount> kVariants{{
    {"InvalidBlock", Shape::Text, "block schema is invalid: {}"},
    {"DocumentNotFound", Shape::Text, "document {} was not found"},
    {"BlockNotFound", Shape::Text, "block {} was not found"},
    {"DuplicateTarget", Shape::Text, "block {} appears more than once in a patch"},
    {"BlockAlreadyExists", Shape::Text, "block {} already exists"},
    {"InvalidBlockAnchor", Shape::Text, "block anchor is invalid: {}"},
    {"NoOpBlockMove", Shape::Text, "block {} cannot be moved to its current position"},
    {"EmptyDocument", Shape::None, "a document must contain at least one block"},
    {"DuplicateDocumentMetadata", Shape::None, "document metadata appears more than once in a patch"},
    {"DocumentOutOfScope", Shape::Text, "document {} is outside the task write scope"},
    {"BlockOutOfScope", Shape::Text, "block {} is outside the task write scope"},
    {"RenameOutOfScope", Shape::None, "renaming the document is outside the task action scope"},
    {"FavoriteOutOfScope", Shape::None, "favoriting the document is outside the task action scope"},
    {"MoveDocumentOutOfScope", Shape::None, "moving the document is outside the task action scope"},
    {"ArchiveDocumentOutOfScope", Shape::None, "archiving the document is outside the task action scope"},
    {"DeleteDocumentOutOfScope", Shape::None,
     "deleting or restoring the document is outside the task action scope"},
    {"InsertBlockOutOfScope", Shape::None, "inserting a block is outside the task write scope"},
    {"MoveBlockOutOfScope", Shape::None, "moving a block is outside the task action scope"},
    {"DeleteBlockOutOfScope", Shape::None, "deleting a block is outside the task action scope"},
    {"LargeDeleteRequiresConfirmation", Shape::None,
     "deleting more than 20% of a document requires a separately confirmed task scope"},
    {"StaleBlockHash", Shape::StaleBlockHash, "block {} changed after the task started"},
    {"StaleDocumentTitle", Shape::None, "document title changed after the operation started"},
    {"InvalidDocumentTitle", Shape::None, "document title must not be empty"},
    {"StaleDocumentFavorite", Shape::None, "document favorite state changed after the operation started"},
    {"NoOpDocumentFavorite", Shape::None, "document favorite operation does not change the value"},
    {"StaleDocumentStatus", Shape::None, "document status changed after the operation started"},
    {"NoOpDocumentStatus", Shape::None, "document status operation does not change the value"},
    {"StaleDocumentParent", Shape::None, "document parent changed after the operation started"},
    {"NoOpDocumentMove", Shape::None, "document move does not change the parent"},
    {"RevisionConflict", Shape::RevisionConflict, "document revision conflict: expected {}, found {}"},
    {"ChangeSetDocumentMismatch", Shape::None, "change set document does not match the loaded document"},
    {"NonTargetChanged", Shape::Text, "a non-target block changed while applying the patch: {}"},
    {"EmptyPatch", Shape::None, "patch must contain at least one operation"},
    {"TooManyPatchOperations", Shape::Count, "an Agent patch exceeds the operation limit of {}"},
    {"ScopeNotFrozen", Shape::None, "task scope must be frozen before execution"},
    {"DocumentReadOutOfScope", Shape::Text, "document {} is outside the task read scope"},
    {"BlockReadOutOfScope", Shape::Text, "block {} is outside the task read scope"},
    {"SourceFileReadOutOfScope", Shape::Text, "source file {} is outside the task read scope"},
    {"StaleReadSourceFile", Shape::Text, "source file {} changed after the task scope froze"},
    {"InvalidSourceFile", Shape::Text, "source file schema is invalid: {}"},
    {"InvalidSourceChunk", Shape::Text, "source chunk schema is invalid: {}"},
    {"InvalidSourceCitation", Shape::Text, "source citation schema is invalid: {}"},
    {"StaleReadDocument", Shape::StaleReadDocument,
     "document {} changed after the task scope froze: expected revision {}, found {}"},
    {"StaleReadBlock", Shape::StaleReadBlock,
     "block {} changed after the task scope froze: expected version {}, found {}"},
    {"InvalidTaskScope", Shape::Text, "task scope is invalid: {}"},
    {"InvalidTaskTransition", Shape::TaskTransition, "invalid task transition from {} to {}"},
    {"TaskAttemptOverflow", Shape::None, "task attempt counter overflow"},
    {"InvalidAgentRun", Shape::Text, "document Agent Run is invalid: {}"},
    {"InvalidResourceWorkspace", Shape::Text, "Resource Workspace is invalid: {}"},
    {"EmptyTaskMessage", Shape::None, "task message must not be empty"},
    {"InvalidTaskMessage", Shape::Text, "task message is invalid: {}"},
    {"InvalidTaskMessageSequence", Shape::Integer, "task message sequence must be non-negative, found {}"},
    {"RevisionOverflow", Shape::None, "numeric revision overflow"},
    {"BlockVersionOverflow", Shape::Text, "block version overflow: {}"},
    {"DocumentTitleTooLong", Shape::None, "document title is longer than 1000 characters"},
}};

// Plain indexing without a range check, so the code must be a declared enumerator below
// kDomainErrcCount.
const Variant& variant_of(DomainErrc code) { return kVariants[static_cast<std::size_t>(code)]; }

// Guards the two make() overloads, whose code is chosen by the caller at run time. For example,
// make(EmptyDocument, "x") asks for Text while the row says None, and make(TooManyPatchOperations)
// asks for None while the row says Count; both end in broken_invariant. Without it, a template
// with placeholders could be paired with a payload that cannot fill them.
void require_shape(DomainErrc code, Shape shape) {
  if (variant_of(code).shape != shape) {
    broken_invariant(fmt::format("DomainError::{} built with the wrong fields", variant_of(code).name));
  }
}

// Replaces each "{}" of the template, in order, with the next argument. The
// messages contain no braces of their own, so no escaping is needed.
std::string fill(std::string_view templ, std::initializer_list<std::string> args) {
  // With the RevisionConflict template and the arguments "3" and "5", the result is "document
  // revision conflict: expected 3, found 5". Inserted text goes straight to the output and is not
  // scanned again, so an identifier that itself contains "{}" appears unchanged and uses up no
  // argument.
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < templ.size(); ++i) {
    // The length test comes before the look at the next character, so a "{" at the very end is
    // copied as it is. Once the arguments run out, further placeholders are copied literally;
    // surplus arguments are dropped.
    if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      // Steps over the closing brace; the loop's own increment has only the opening one to pass.
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

// A text in double quotes, as error messages quote it: quote, backslash, line feed, carriage
// return and tab escaped with a backslash, other control characters and DEL as "\u{hex}".
std::string debug_quote(const std::string& text) {
  std::string out = "\"";
  // The bytes are taken as unsigned because a plain char may be signed: bytes of 0x80 and above
  // would then be negative, pass the "below 0x20" test and be escaped. As unsigned they reach the
  // final branch, and UTF-8 text is copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// The view refers to a literal in the table, so it stays valid for the whole run and does not
// depend on any error object.
std::string_view domain_errc_name(DomainErrc code) { return variant_of(code).name; }

// Accepts only codes whose row has shape None; a code with fields must go through the factory that
// takes them.
DomainError DomainError::make(DomainErrc code) {
  require_shape(code, Shape::None);
  return DomainError(code, std::monostate{});
}

// The shape is checked before the text is moved into the payload. The text is not examined, so an
// empty one is accepted and leaves a gap in the message.
DomainError DomainError::make(DomainErrc code, std::string text) {
  require_shape(code, Shape::Text);
  return DomainError(code, std::move(text));
}

// The parameter type selects the payload alternative: an unsigned 64-bit value here, a signed one
// in the next factory. Changing either type would change which alternative is stored, and errors
// that compare payloads would no longer be equal.
DomainError DomainError::too_many_patch_operations(std::uint64_t limit) {
  return DomainError(DomainErrc::TooManyPatchOperations, limit);
}

DomainError DomainError::invalid_task_message_sequence(std::int64_t found) {
  return DomainError(DomainErrc::InvalidTaskMessageSequence, found);
}

// The message names only the block; the expected and actual hashes are kept for callers that read
// the payload and for debug_string().
DomainError DomainError::stale_block_hash(std::string block_id, std::string expected, std::string actual) {
  return DomainError(DomainErrc::StaleBlockHash,
                     StaleBlockHashFields{std::move(block_id), std::move(expected), std::move(actual)});
}

// Both arguments have the same type, so the compiler cannot notice a swap. The expected revision
// comes first, matching the order of the placeholders in the template.
DomainError DomainError::revision_conflict(std::int64_t expected, std::int64_t actual) {
  return DomainError(DomainErrc::RevisionConflict, RevisionConflictFields{expected, actual});
}

DomainError DomainError::stale_read_document(std::string document_id, std::int64_t expected_revision,
                                             std::int64_t actual_revision) {
  return DomainError(DomainErrc::StaleReadDocument,
                     StaleReadDocumentFields{std::move(document_id), expected_revision, actual_revision});
}

// As with the document variant, the identifier is followed by the expected and then the found
// number, which is the order message() fills them in.
DomainError DomainError::stale_read_block(std::string block_id, std::int64_t expected_version,
                                          std::int64_t actual_version) {
  return DomainError(DomainErrc::StaleReadBlock,
                     StaleReadBlockFields{std::move(block_id), expected_version, actual_version});
}

DomainError DomainError::invalid_task_transition(std::string from, std::string to) {
  return DomainError(DomainErrc::InvalidTaskTransition, TaskTransitionFields{std::move(from), std::move(to)});
}

// Returns a reference in every case, so shapes without a single text need an object that outlives
// the call; the static empty string serves for that. For a Text variant the reference points into
// this error and is valid only as long as the error is alive and not assigned to. An empty result
// therefore does not tell a Text variant with empty text from another shape; the code does.
const std::string& DomainError::text() const {
  static const std::string kEmpty;
  const auto* text = std::get_if<std::string>(&m_payload);
  return text ? *text : kEmpty;
}

// The template comes from the code and the arguments from the payload. The factories keep the two
// in step, so the number of arguments passed below matches the placeholders in the row.
std::string DomainError::message() const {
  const std::string_view templ = variant_of(m_code).message;
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // The chain is resolved at compile time for each payload type, so each instantiation
        // contains only the branch whose fields exist.
        if constexpr (std::is_same_v<P, std::monostate>) {
          return std::string(templ);
        } else if constexpr (std::is_same_v<P, std::string>) {
          return fill(templ, {p});
        } else if constexpr (std::is_same_v<P, std::int64_t> || std::is_same_v<P, std::uint64_t>) {
          return fill(templ, {std::to_string(p)});
        } else if constexpr (std::is_same_v<P, StaleBlockHashFields>) {
          // The template has one placeholder, so only the identifier is passed; the hashes would
          // be dropped by fill() anyway.
          return fill(templ, {p.block_id});
        } else if constexpr (std::is_same_v<P, RevisionConflictFields>) {
          return fill(templ, {std::to_string(p.expected), std::to_string(p.actual)});
        } else if constexpr (std::is_same_v<P, StaleReadDocumentFields>) {
          return fill(
              templ, {p.document_id, std::to_string(p.expected_revision), std::to_string(p.actual_revision)});
        } else if constexpr (std::is_same_v<P, StaleReadBlockFields>) {
          return fill(templ,
                      {p.block_id, std::to_string(p.expected_version), std::to_string(p.actual_version)});
        } else {
          // The last branch catches whatever type is left. The assertion makes the build fail if a
          // payload alternative is added without a branch of its own. debug_string() has the same
          // guard.
          static_assert(std::is_same_v<P, TaskTransitionFields>);
          return fill(templ, {p.from, p.to});
        }
      },
      m_payload);
}

// Uses the variant name in place of the message template and prints all fields, including those
// the message leaves out. Texts pass through debug_quote(), so line breaks inside an identifier
// cannot split the output; numbers are printed bare, as in InvalidTaskMessageSequence(-1).
std::string DomainError::debug_string() const {
  const std::string_view name = variant_of(m_code).name;
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return std::string(name);
        } else if constexpr (std::is_same_v<P, std::string>) {
          return fmt::format("{}({})", name, debug_quote(p));
        } else if constexpr (std::is_same_v<P, std::int64_t> || std::is_same_v<P, std::uint64_t>) {
          return fmt::format("{}({})", name, p);
        } else if constexpr (std::is_same_v<P, StaleBlockHashFields>) {
          // The doubled braces print as single ones, giving for example StaleBlockHash { block_id:
          // "b1", expected: "x", actual: "y" }.
          return fmt::format("{} {{ block_id: {}, expected: {}, actual: {} }}", name, debug_quote(p.block_id),
                             debug_quote(p.expected), debug_quote(p.actual));
        } else if constexpr (std::is_same_v<P, RevisionConflictFields>) {
          return fmt::format("{} {{ expected: {}, actual: {} }}", name, p.expected, p.actual);
        } else if constexpr (std::is_same_v<P, StaleReadDocumentFields>) {
          return fmt::format("{} {{ document_id: {}, expected_revision: {}, actual_revision: {} }}", name,
                             debug_quote(p.document_id), p.expected_revision, p.actual_revision);
        } else if constexpr (std::is_same_v<P, StaleReadBlockFields>) {
          return fmt::format("{} {{ block_id: {}, expected_version: {}, actual_version: {} }}", name,
                             debug_quote(p.block_id), p.expected_version, p.actual_version);
        } else {
          static_assert(std::is_same_v<P, TaskTransitionFields>);
          return fmt::format("{} {{ from: {}, to: {} }}", name, debug_quote(p.from), debug_quote(p.to));
        }
      },
      m_payload);
}

}  // namespace orvo::core
