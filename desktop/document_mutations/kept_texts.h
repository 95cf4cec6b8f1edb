#pragma once
// The texts kept at the application's end (state/kept_at_exit.h) on their
// way back into the store: written, once the application has ended, into a
// private file beside the profile's store, and stored the next time that
// profile's workspace opens ("bootstrap_workspace"), before the window reads
// it. Each text goes where the window would have put it:
//   - a block's text whose block still holds the text it was typed over
//     replaces it, as leaving the block would have;
//   - one already stored (its block, or for a text kept as a paragraph of its
//     own any block of its document, holds exactly it) is left;
//   - any other (its block changed or gone meanwhile) is kept as a block of
//     its own of the same kind (a paragraph where that kind takes no such
//     text) after its block, else after the block it followed, else at the
//     document's end, as the window keeps such a text;
//   - a title or a notebook's name is given to its document or notebook;
//   - a quick capture is saved into the inbox under its own identity (saved
//     once however often this runs);
//   - a text whose document is gone or no longer active goes to the inbox
//     ("快速记录") as a capture of its own.
// Texts the store cannot take now (another process holds its write lock:
// the opening does not wait for it) stay in the file for the next opening,
// with any kept later; a text it refuses for good is dropped. The file goes
// once nothing is left in it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/state/app_state.h"
#include "desktop/state/kept_at_exit.h"

namespace orvo::desktop::document_mutations {

inline constexpr std::string_view kKeptTextsFileName = "kept-at-exit.json";

// The JSON text of the texts, and back: {"blocks": [{"documentId",
// "blockId"?, "afterBlockId"?, "kind", "baseHash"?, "text"}], "titles":
// [{"documentId", "title"}], "notebooks": [{"notebookId", "name"}],
// "captures": [{"captureId", "kind", "content", "capturedAt"}]} (each list
// optional when reading). nullopt for text of any other shape.
[[nodiscard]] std::string encode_kept_texts(const state::KeptTexts& texts);
[[nodiscard]] std::optional<state::KeptTexts> decode_kept_texts(std::string_view json);

// Adds `texts` after those the file in `profile_directory` holds and writes
// the file anew (0600, a temporary file flushed and renamed over it). False
// when it could not be written; the file is then as it was.
[[nodiscard]] bool write_kept_texts(const std::filesystem::path& profile_directory, state::KeptTexts texts);

// What the file in `profile_directory` holds; an empty set when there is
// none or it cannot be read as texts (a file that is not ours is left).
[[nodiscard]] state::KeptTexts read_kept_texts(const std::filesystem::path& profile_directory);

// Stores the texts kept for the active profile as described above; answers
// how many were stored (or found stored). Safe to call at every opening: it
// does nothing without a file.
std::size_t store_kept_texts(state::AppState& state);

}  // namespace orvo::desktop::document_mutations
