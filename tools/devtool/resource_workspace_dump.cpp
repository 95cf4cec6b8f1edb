// The devtool's dump of a resource workspace: the stored manifest, then every
// item, unit and fragment with its text.

#include "tools/devtool/resource_workspace_dump.h"

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/resource_workspace/resource_json_internal.h"
#include "core/result.h"

namespace orvo::devtool {

namespace json = core::json;
namespace rw = core::resource_workspace;
using json::Node;
using json::ObjectReader;

// Streams the workspace in its vectors' order, without sorting. The key names have to match those
// in the read functions below, which refuse unknown keys, so a new field must be added on both
// sides.
void write_dump(json::JsonWriter& out, const rw::ResourceWorkspace& workspace) {
  // The manifest arrives as finished JSON text, so it goes in raw; written as a string it would be
  // quoted and escaped.
  out.begin_object().key("manifest").raw(rw::resource_manifest_json(workspace.manifest));
  out.key("items").begin_array();
  for (const rw::ResourceWorkspaceItem& item : workspace.items) {
    out.begin_object()
        .key("resourceId")
        .string(item.resource_id)
        .key("ordinal")
        .unsigned_integer(item.ordinal);
    out.key("units").begin_array();
    for (const rw::ResourceUnit& unit : item.units) {
      out.begin_object().key("unitId").string(unit.unit_id).key("ordinal").unsigned_integer(unit.ordinal);
      // Leaves the "locator" key open on purpose: the next call writes its value, and nothing may
      // be written in between.
      out.key("unitHash").string(unit.unit_hash).key("locator");
      rw::write_unit_locator(out, unit.locator);
      out.key("fragments").begin_array();
      for (const rw::ResourceFragment& f : unit.fragments) {
        out.begin_object()
            .key("fragmentId")
            .string(f.fragment_id)
            .key("sequence")
            .unsigned_integer(f.sequence);
        out.key("byteStart").unsigned_integer(f.byte_start).key("byteEnd").unsigned_integer(f.byte_end);
        out.key("text").string(f.text).key("fragmentHash").string(f.fragment_hash).end_object();
      }
      // Closes the fragments array, then the unit object; the two closings further down do the
      // same for the item and for the whole dump.
      out.end_array().end_object();
    }
    out.end_array().end_object();
  }
  out.end_array().end_object();
}

namespace {

// TRY leaves at the first error, so a half-filled fragment is never returned. The hash and byte
// range are taken as the dump states them, not recomputed from the text.
json::JsonResult<rw::ResourceFragment> read_fragment(const Node& node) {
  auto r = TRY(ObjectReader::open(node, "struct ResourceFragment", json::UnknownKeys::Refuse));
  rw::ResourceFragment f;
  f.fragment_id = TRY(r.required_string("fragmentId"));
  f.sequence = TRY(rw::read_required(r, "sequence", json::read_u64));
  f.byte_start = TRY(rw::read_required(r, "byteStart", json::read_u64));
  f.byte_end = TRY(rw::read_required(r, "byteEnd", json::read_u64));
  f.text = TRY(r.required_string("text"));
  f.fragment_hash = TRY(r.required_string("fragmentHash"));
  TRY(r.finish());
  return f;
}

json::JsonResult<rw::ResourceUnit> read_unit(const Node& node) {
  auto r = TRY(ObjectReader::open(node, "struct ResourceUnit", json::UnknownKeys::Refuse));
  rw::ResourceUnit unit;
  unit.unit_id = TRY(r.required_string("unitId"));
  unit.ordinal = TRY(rw::read_required(r, "ordinal", json::read_u64));
  unit.unit_hash = TRY(r.required_string("unitHash"));
  unit.locator = TRY(rw::read_required(r, "locator", rw::read_unit_locator));
  // The lambda ties read_fragment to read_list, giving read_required a reader that takes just the
  // node, as json::read_u64 does for numbers.
  unit.fragments =
      TRY(rw::read_required(r, "fragments", [](const Node& n) { return json::read_list(n, read_fragment); }));
  TRY(r.finish());
  return unit;
}

// The ordinal is the stored number, not the position in the list, so an item with ordinal 7 keeps
// it even when it comes first.
json::JsonResult<rw::ResourceWorkspaceItem> read_item(const Node& node) {
  auto r = TRY(ObjectReader::open(node, "struct ResourceWorkspaceItem", json::UnknownKeys::Refuse));
  rw::ResourceWorkspaceItem item;
  item.resource_id = TRY(r.required_string("resourceId"));
  item.ordinal = TRY(rw::read_required(r, "ordinal", json::read_u64));
  item.units =
      TRY(rw::read_required(r, "units", [](const Node& n) { return json::read_list(n, read_unit); }));
  TRY(r.finish());
  return item;
}

}  // namespace

// Reverses write_dump from the top: the manifest, then items, units and fragments through the
// nested readers. The caller gets either a complete workspace or an error.
json::JsonResult<rw::ResourceWorkspace> read_dump(const Node& node) {
  auto r = TRY(ObjectReader::open(node, "struct ResourceWorkspace", json::UnknownKeys::Refuse));
  rw::ResourceWorkspace workspace;
  workspace.manifest = TRY(rw::read_required(r, "manifest", rw::read_resource_manifest));
  workspace.items =
      TRY(rw::read_required(r, "items", [](const Node& n) { return json::read_list(n, read_item); }));
  // Each level calls finish before returning, so an object that fails this last check gives an
  // error in place of a value.
  TRY(r.finish());
  return workspace;
}

}  // namespace orvo::devtool
