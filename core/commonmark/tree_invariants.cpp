// Range invariants of a CommonMarkTree.

#include "core/commonmark/tree_invariants.h"

#include <fmt/format.h>

#include "core/commonmark/commonmark_internal.h"

namespace orvo::core::markdown {
namespace {

std::string describe(const CommonMarkTree& tree, NodeId id) {
  const ByteRange r = tree.range(id);
  return fmt::format("{} node {} [{}, {})", node_kind_name(tree.kind(id)), id, r.start, r.end);
}

}  // namespace

std::optional<std::string> find_broken_invariant(const CommonMarkTree& tree, std::string_view input) {
  if (tree.input_size() != input.size()) return std::string("tree was parsed from another text");
  // Containment is checked parent by parent below, so the root anchors the chain: for a 10-byte
  // input it must be [0, 10).
  if (tree.range(tree.root()) != ByteRange{0, input.size()}) {
    return ("the document does not span the input: " + describe(tree, tree.root()));
  }
  TreeWalker walker(tree);
  while (walker.next()) {
    // Enter alone is handled, so a container is not checked again when the walk leaves it.
    if (walker.event() != WalkEvent::Enter) continue;
    const NodeId id = walker.node();
    const ByteRange r = tree.range(id);
    // Must precede the substr below: a start past the end would make r.end - r.start wrap around,
    // and a start past the input would make substr throw.
    if (r.start > r.end || r.end > input.size()) return ("range outside the input: " + describe(tree, id));
    const NodeId parent = tree.parent(id);
    if (parent != kNoNode) {
      const ByteRange p = tree.range(parent);
      if (r.start < p.start || r.end > p.end) {
        return (describe(tree, id) + " lies outside its parent " + describe(tree, parent));
      }
    }
    const NodeId previous = tree.previous_sibling(id);
    // Touching ranges pass, as [0, 4) followed by [4, 9); a second start of 3 would overlap.
    if (previous != kNoNode && tree.range(previous).end > r.start) {
      return (describe(tree, id) + " overlaps its previous sibling " + describe(tree, previous));
    }
    if (is_leaf_kind(tree.kind(id)) && tree.first_child(id) != kNoNode) {
      return (describe(tree, id) + " is a leaf with children");
    }
    if (tree.kind(id) == NodeKind::Text) {
      const std::string_view source = input.substr(r.start, r.end - r.start);
      const bool in_autolink =
          parent != kNoNode && tree.kind(parent) == NodeKind::Link && tree.is_autolink(parent);
      std::string expected;
      // Autolink text is compared with its raw source; other text goes through append_unescaped
      // first, since its literal can differ from the source bytes.
      if (in_autolink) {
        expected.assign(source);
      } else {
        append_unescaped(expected, source);
      }
      if (expected != tree.literal(id)) {
        return (describe(tree, id) + " holds a text its source does not give");
      }
    }
  }
  return std::nullopt;
}

}  // namespace orvo::core::markdown
