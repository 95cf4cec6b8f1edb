// `claim-manifest DB`: the guest claim bundle of a store's default workspace
// as its manifest text on one line and the manifest hash on the next, so the
// hash can be checked with sha256sum and the text read by other tools. The
// store is opened as the application opens it, without its start-up recovery.

#include <filesystem>
#include <string>

#include "storage/guest_claim/guest_claim_store.h"
#include "storage/profile_store/profile_store.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

const VerbRegistration kClaimManifest{
    {"claim-manifest", "DB", "the guest claim manifest of a store: its text, then its hash, one line each",
     [](std::span<const std::string_view> args, std::string_view, std::string& out) -> VerbResult {
       if (args.size() != 1) return std::unexpected(std::string("claim-manifest takes DB"));
       if (!std::filesystem::is_regular_file(std::filesystem::path(args[0]))) {
         return std::unexpected(std::string("no store at DB"));
       }
       auto store = storage::ProfileStore::open_durable(std::filesystem::path(args[0]),
                                                        storage::RecoverInterruptedWork::No);
       if (!store) return std::unexpected(store.error().message());
       auto bundle = store->guest_claims().export_guest_claim_bundle();
       if (!bundle) return std::unexpected(bundle.error().message());
       auto text = bundle->manifest_text();
       if (!text) return std::unexpected(text.error().message());
       auto hash = bundle->manifest_hash();
       if (!hash) return std::unexpected(hash.error().message());
       out = *text + "\n" + *hash + "\n";
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
