/*
 * Fetches a clipboard picture through GTK for a caller that may be on another thread. read() hands
 * read_on_main() to the main thread through the shell and returns its answer. That function lists
 * the targets on offer, picks one and requests its contents; a failure at any of these steps gives
 * an empty result.
 */
#include <gtk/gtk.h>

#include "desktop/platform/shell/shell.h"
#include "desktop/platform/transfer/clipboard_image.h"

namespace orvo::desktop::platform::transfer {
namespace {

constexpr const char* kMediaTypes[] = {"image/png", "image/jpeg"};

// Runs on the main thread; the waits run the toolkit's loop until the
// owner answers (or the toolkit's own timeout passes).
ClipboardImageRead read_on_main(std::size_t max_bytes) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GdkAtom* targets = nullptr;
  gint count = 0;
  ClipboardImageRead result;
  if (!gtk_clipboard_wait_for_targets(clipboard, &targets, &count)) return result;
  GdkAtom chosen = GDK_NONE;
  const char* chosen_type = nullptr;
  // The outer loop follows kMediaTypes, so PNG wins even when the owner lists JPEG first.
  for (const char* type : kMediaTypes) {
    GdkAtom wanted = gdk_atom_intern_static_string(type);
    for (gint i = 0; i < count && chosen == GDK_NONE; ++i) {
      if (targets[i] == wanted) {
        chosen = wanted;
        chosen_type = type;
      }
    }
    if (chosen != GDK_NONE) break;
  }
  g_free(targets);
  if (chosen == GDK_NONE) return result;
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, chosen);
  if (data == nullptr) return result;
  // GTK reports a failed conversion as a negative length. The sign is checked before the cast,
  // which would otherwise turn -1 into a huge size and report too_large.
  gint length = gtk_selection_data_get_length(data);
  const guchar* bytes = gtk_selection_data_get_data(data);
  if (length > 0 && bytes != nullptr) {
    // The limit is inclusive, and it's applied after the contents have already been transferred.
    if (static_cast<std::size_t>(length) > max_bytes) {
      result.too_large = true;
    } else {
      result.image = ClipboardImage{
          chosen_type, std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))};
    }
  }
  gtk_selection_data_free(data);
  return result;
}

class GtkClipboardImages final : public ClipboardImages {
 public:
  explicit GtkClipboardImages(shell::Shell& shell) : m_shell(&shell) {}
  ClipboardImageRead read(std::size_t max_bytes) override {
    auto answer = m_shell->call_on_main<ClipboardImageRead>(
        [max_bytes]() -> shell::ShellResult<ClipboardImageRead> { return read_on_main(max_bytes); });
    if (!answer) return {};  // the event loop has ended
    return std::move(*answer);
  }

 private:
  // Not owned; the shell must outlive this object.
  shell::Shell* m_shell;
};

}  // namespace

std::shared_ptr<ClipboardImages> gtk_clipboard_images(shell::Shell& shell) {
  return std::make_shared<GtkClipboardImages>(shell);
}

}  // namespace orvo::desktop::platform::transfer
