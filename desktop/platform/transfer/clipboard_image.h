#pragma once
// The picture another application put on the system clipboard. The web
// engine hands the page an empty paste for it (no types, files or items),
// so the native side reads it: the bytes of the first of "image/png" and
// "image/jpeg" the clipboard's owner offers, as the owner gives them. The
// GTK implementation asks on the main thread and waits for the owner.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace orvo::desktop::platform::shell {
class Shell;
}

namespace orvo::desktop::platform::transfer {

struct ClipboardImage {
  std::string media_type;  // "image/png" or "image/jpeg"
  std::string bytes;
};

struct ClipboardImageRead {
  std::optional<ClipboardImage> image;  // none offered, or empty
  bool too_large = false;               // one was offered, larger than the limit
};

class ClipboardImages {
 public:
  virtual ~ClipboardImages() = default;
  // Blocks the calling thread until the clipboard's owner answered.
  [[nodiscard]] virtual ClipboardImageRead read(std::size_t max_bytes) = 0;
};

[[nodiscard]] std::shared_ptr<ClipboardImages> gtk_clipboard_images(shell::Shell& shell);

}  // namespace orvo::desktop::platform::transfer
