/*
 * Answers the cloud library commands by joining the local mirror rows with what the cloud service
 * says. Network steps go through cloud_call, which folds every ending into one optional variant;
 * each command then turns that variant into JSON or a CommandError. Commands that only show cloud
 * data run fence after the call, so an answer fetched for one user is not given out on another's
 * workspace. Uploads are first queued in the store and carried out later by the outbox command,
 * which claims an item, calls the cloud and records the result as three separate steps.
 */
#include "desktop/cloud_integration/cloud_library_commands.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "core/cloud_library/cloud_library_records.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/account_runtime/account_runtime.h"
#include "desktop/cloud_integration/cloud_integration_runtime.h"
#include "desktop/source_runtime/source_deletion.h"
#include "desktop/source_runtime/source_files.h"
#include "desktop/state/account_repository.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/cloud_mirror_store.h"

namespace orvo::desktop::cloud_integration {

namespace cl = core::cloud_library;
using account::AccountClientError;
using state::AppState;
using storage::CloudMirrorStore;
using storage::CloudMirrorWork;
using storage::SourceCloudMirror;

namespace {

// Guards g_fault, which a test may replace while a command on another thread is copying it.
std::mutex g_fault_mutex;
// Empty until set_cloud_call_fault_for_test installs a hook; cloud_call then skips it.
std::function<void(std::string_view)> g_fault;

// What a guarded cloud call came to: the operation's value, its cloud error,
// or the account runtime's refusal. nullopt: it ended without a result.
template <class T>
using CloudOutcome = std::variant<T, CloudIntegrationError, AccountClientError>;

// Two results are nested here: the account runtime's own result outside, and the CloudResult<T> of
// `operation` inside. They are flattened into the variant by index: 0 is the value, 1 the cloud
// error, 2 the account refusal. Callers read the variant by these numbers, so the order of the
// alternatives must not change.
template <class T, class Operation>
std::optional<CloudOutcome<T>> cloud_call(AppState& state, const std::string& user_id,
                                          std::string_view operation_name, Operation operation) {
  // The try block also covers the fault hook, so a hook that throws takes the same path as an
  // operation that throws.
  try {
    std::function<void(std::string_view)> fault;
    {
      // The hook is copied under the lock and called after its release. A hook that itself calls
      // set_cloud_call_fault_for_test would otherwise lock the same mutex twice.
      std::lock_guard lock(g_fault_mutex);
      fault = g_fault;
    }
    if (fault) fault(operation_name);
    const auto account_runtime = state.account_runtime();
    // A missing account runtime is reported as an account refusal, so callers need no separate
    // case for it.
    if (!account_runtime)
      return CloudOutcome<T>(std::in_place_index<2>, AccountClientError::InvalidConfiguration);
    // Fetched before the context is entered but tested only inside it. A refusal by the account
    // runtime therefore comes out as index 2 even when there is no cloud runtime either.
    const auto cloud = state.cloud_integration_runtime();
    auto result = account_runtime->with_active_cloud_integration_context(
        user_id, [&](account_runtime::CloudIntegrationContext& context) -> CloudResult<T> {
          if (!cloud) return std::unexpected(CloudIntegrationError::unavailable());
          return operation(*cloud, context);
        });
    // The outer result must be tested first: `*result` exists only when the account runtime let
    // the call through.
    if (!result) return CloudOutcome<T>(std::in_place_index<2>, result.error());
    if (!*result) return CloudOutcome<T>(std::in_place_index<1>, std::move(*result).error());
    // The first star reaches the inner CloudResult, the second its value, which is moved out.
    return CloudOutcome<T>(std::in_place_index<0>, std::move(**result));
  } catch (...) {
    // The exception is dropped, and nullopt does not tell whether the service had already acted on
    // the request.
    return std::nullopt;
  }
}

// Lost calls and the cloud errors of list_cloud_documents share this code, so only the text tells
// them apart. No diagnostic is recorded.
CommandError failed(std::string_view message) { return CommandError::make(kCloudRequestFailedCode, message); }

// The guarded check: the active workspace still belongs to `user_id`.
CommandResult<void> fence(AppState& state, const std::string& user_id) {
  // The body does nothing on purpose: the repository's check of `user_id` before running it is the
  // whole point, and its error is what callers pass on through TRY.
  return state::with_active_account_repository(
      state, user_id, [](storage::ProfileStore&) -> CommandResult<void> { return {}; });
}

// Has the shape of a repository body, so the overview can hand it to with_repository when signed
// out and to the user-bound access otherwise.
CommandResult<std::vector<SourceCloudMirror>> list_mirrors(storage::ProfileStore& store) {
  return CloudMirrorStore(store).list_source_cloud_mirrors();
}

void write_mirrors(core::json::JsonWriter& out, const std::vector<SourceCloudMirror>& mirrors) {
  out.begin_array();
  // Each mirror is already JSON text; writing it with string() would quote it as one long string.
  for (const SourceCloudMirror& mirror : mirrors) out.raw(storage::source_cloud_mirror_json(mirror));
  out.end_array();
}

std::string overview_json(cl::CloudAvailability availability,
                          const std::vector<cl::CloudOrganization>& organizations,
                          const std::vector<SourceCloudMirror>& mirrors,
                          std::optional<std::string_view> message) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("availability").string(cl::cloud_availability_text(availability));
  out.key("organizations");
  cl::write_cloud_organizations(out, organizations);
  out.key("mirrors");
  write_mirrors(out, mirrors);
  out.key("message");
  // The "message" key is written in both cases, with null when there is nothing to tell the user.
  if (message) {
    out.string(*message);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

// `created` comes from the service's envelope; for the signed-out and offline answers the caller
// passes false.
std::string provision_json(cl::CloudAvailability availability, bool created,
                           const std::vector<cl::CloudOrganization>& organizations,
                           std::optional<std::string_view> message) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("availability").string(cl::cloud_availability_text(availability));
  out.key("created").boolean(created);
  out.key("organizations");
  cl::write_cloud_organizations(out, organizations);
  out.key("message");
  if (message) {
    out.string(*message);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

// Whether the stored file of an upload can still be read: its path passes the
// source directory's check and a regular file is there.
std::optional<std::filesystem::path> present_source_path(const std::filesystem::path& directory,
                                                         const CloudMirrorWork& work) {
  if (!work.source_file) return std::nullopt;
  // The path is checked against the source directory before the file system is asked about it.
  auto path = source_runtime::checked_source_path(directory, work.source_file->local_path);
  if (!path) return std::nullopt;
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link to a regular file counts as absent.
  // With the error_code overload a missing file or a failed lookup gives a status that is not
  // regular, instead of an exception.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(*path, error))) return std::nullopt;
  return *std::move(path);
}

}  // namespace

void set_cloud_call_fault_for_test(std::function<void(std::string_view operation)> fault) {
  // A call that has already copied the old hook still runs it; the next call sees the new one.
  std::lock_guard lock(g_fault_mutex);
  g_fault = std::move(fault);
}

std::string source_cloud_mirrors_json(const std::vector<SourceCloudMirror>& mirrors) {
  core::json::JsonWriter out;
  write_mirrors(out, mirrors);
  return out.take();
}

CommandResult<std::string> get_cloud_library_overview(AppState& state) {
  // A failed user lookup does not fail the command: it is answered as SignedOut, with the local
  // mirrors still listed.
  auto user_id = state::active_account_user_id(state);
  if (!user_id) {
    auto mirrors = TRY(workspace_commands::with_repository(state, list_mirrors));
    return overview_json(cl::CloudAvailability::SignedOut, {}, mirrors, kSignedOutLibraryMessage);
  }
  // Read before the cloud call, so that the offline and refused answers can show the mirrors too.
  auto mirrors = TRY(state::with_active_account_repository(state, *user_id, list_mirrors));
  auto outcome = cloud_call<std::vector<cl::CloudOrganization>>(
      state, *user_id, "organizations",
      [](const CloudIntegrationRuntime& cloud, account_runtime::CloudIntegrationContext& context) {
        return cloud.organizations(context);
      });
  // Only a call without a result fails the command here; a cloud error becomes an Offline answer
  // below.
  if (!outcome) return std::unexpected(failed(kCloudRequestLost));
  // Runs before the outcome is looked at. If the workspace has changed hands, the command fails,
  // so kSessionChangedMessage is reached only while the workspace still belongs to the user but
  // the account runtime refused the call.
  TRY(fence(state, *user_id));
  if (auto* organizations = std::get_if<0>(&*outcome))
    return overview_json(cl::CloudAvailability::Available, *organizations, mirrors, std::nullopt);
  if (std::holds_alternative<AccountClientError>(*outcome))
    return overview_json(cl::CloudAvailability::SignedOut, {}, mirrors, kSessionChangedMessage);
  // Keeps the text alive while overview_json reads it through a string_view.
  const std::string message = std::get<1>(*outcome).user_message();
  return overview_json(cl::CloudAvailability::Offline, {}, mirrors, message);
}

CommandResult<std::string> provision_cloud_integration(AppState& state) {
  auto user_id = state::active_account_user_id(state);
  // Answers without a cloud call and with a null message, unlike the overview, which explains the
  // signed-out state.
  if (!user_id) return provision_json(cl::CloudAvailability::SignedOut, false, {}, std::nullopt);
  auto outcome = cloud_call<cl::ProvisionEnvelope>(
      state, *user_id, "provision",
      [](const CloudIntegrationRuntime& cloud, account_runtime::CloudIntegrationContext& context) {
        return cloud.provision(context);
      });
  if (!outcome) return std::unexpected(failed(kProvisionLost));
  TRY(fence(state, *user_id));
  if (auto* envelope = std::get_if<0>(&*outcome))
    return provision_json(cl::CloudAvailability::Available, envelope->created, envelope->organizations,
                          std::nullopt);
  if (std::holds_alternative<AccountClientError>(*outcome))
    return provision_json(cl::CloudAvailability::SignedOut, false, {}, kSessionChangedMessage);
  const std::string message = std::get<1>(*outcome).user_message();
  return provision_json(cl::CloudAvailability::Offline, false, {}, message);
}

CommandResult<std::string> list_cloud_documents(AppState& state, std::string_view tenant_id) {
  // An invalid identifier is refused before the account lookup, so it never reaches a request.
  if (!cl::is_cloud_path_identifier(tenant_id))
    return std::unexpected(CommandError::make(kCloudRequestInvalidCode, kCloudRequestInvalidMessage));
  // Here a missing user is an error of the command, and so are a refusal and a cloud error below;
  // there is no availability field to carry them.
  const std::string user_id = TRY(state::active_account_user_id(state));
  const std::string organization_id(tenant_id);
  // Capturing organization_id by reference is sound because cloud_call has run the operation by
  // the time it returns.
  auto outcome = cloud_call<std::vector<cl::CloudDocumentReference>>(
      state, user_id, "documents",
      [&organization_id](const CloudIntegrationRuntime& cloud,
                         account_runtime::CloudIntegrationContext& context) {
        return cloud.documents(context, organization_id);
      });
  if (!outcome) return std::unexpected(failed(kCloudRequestLost));
  if (auto* refused = std::get_if<2>(&*outcome)) return std::unexpected(account::account_error(*refused));
  if (auto* error = std::get_if<1>(&*outcome)) return std::unexpected(failed(error->user_message()));
  // Only a fetched list needs the check; the failures above have returned already.
  TRY(fence(state, user_id));
  return cl::cloud_documents_json(std::get<0>(*outcome));
}

CommandResult<SourceCloudMirror> queue_cloud_mirror_upload(AppState& state, std::string_view source_file_id,
                                                           std::string_view tenant_id) {
  // The store's rule lets "." and ".." through; as a path segment they would
  // name another resource of the service.
  if (tenant_id == "." || tenant_id == "..")
    return std::unexpected(CommandError::make(kCloudRequestInvalidCode, kCloudRequestInvalidMessage));
  // Writes only to the local store. The upload itself waits until process_cloud_mirror_outbox
  // claims the item.
  return workspace_commands::with_store(state, [&](storage::ProfileStore& store) {
    return CloudMirrorStore(store).queue_source_cloud_mirror(source_file_id, tenant_id);
  });
}

// A lost call or a failed store step ends the whole command at once: items recorded before it stay
// recorded, but the list of changed mirrors is not returned and the closing cleanup does not run.
CommandResult<std::vector<SourceCloudMirror>> process_cloud_mirror_outbox(AppState& state) {
  auto active = state::active_account_user_id(state);
  if (!active)
    return std::unexpected(CommandError::make(kCloudAccountUnavailableCode, kCloudAccountUnavailableMessage));
  const std::string user_id = *std::move(active);
  std::filesystem::path directory;
  {
    // The inner scope holds the source root's lock only long enough to copy the path, not during
    // the uploads.
    auto root = TRY(state::lock(state.source_root(), state::kSourceRootLockName));
    directory = *root;
  }
  std::vector<SourceCloudMirror> changed;
  // With 20 items waiting, one call handles 16 and leaves 4 for the next call.
  for (int handled = 0; handled < kOutboxBatchLimit; ++handled) {
    auto claimed = TRY(state::with_active_account_repository(
        state, user_id, [](storage::ProfileStore& store) -> CommandResult<std::optional<CloudMirrorWork>> {
          return CloudMirrorStore(store).claim_next_cloud_mirror_work();
        }));
    // An empty claim means there is no work left to take, which is not an error.
    if (!claimed) break;
    const CloudMirrorWork work = *std::move(claimed);
    const bool is_trash = work.operation == storage::CloudMirrorOperation::Trash;

    // The failure to record, or the cloud document of a finished upload.
    std::optional<CloudIntegrationError> failure;
    // After the branches below, an upload has set either this or `failure`, never both and never
    // neither. A trash item leaves this empty, and its success shows only as an empty `failure`.
    std::optional<cl::MirrorDocumentWire> uploaded;
    if (is_trash) {
      // std::monostate stands in for "no value", since a variant cannot hold void.
      auto outcome = cloud_call<std::monostate>(
          state, user_id, "trash",
          [&work](const CloudIntegrationRuntime& cloud,
                  account_runtime::CloudIntegrationContext& context) -> CloudResult<std::monostate> {
            auto done = cloud.trash(context, work);
            if (!done) return std::unexpected(std::move(done).error());
            return std::monostate{};
          });
      // Returns before the recording step, so neither a completion nor a failure is written for
      // this item.
      if (!outcome) return std::unexpected(failed(kTrashLost));
      if (auto* error = std::get_if<1>(&*outcome)) failure = *error;
      if (auto* refused = std::get_if<2>(&*outcome)) failure = CloudIntegrationError::account(*refused);
    } else if (auto path = present_source_path(directory, work); !path) {
      // No request is sent for a missing file. The failure is shaped as a remote error so that it
      // goes through the same recording step as a real one.
      failure = CloudIntegrationError::remote(std::string(kLocalSourceMissingCode),
                                              std::string(kLocalSourceMissingMessage), 410);
    } else {
      auto outcome = cloud_call<cl::MirrorDocumentWire>(
          state, user_id, "upload",
          [&work, &path](const CloudIntegrationRuntime& cloud,
                         account_runtime::CloudIntegrationContext& context) {
            return cloud.upload(context, work, *path);
          });
      if (!outcome) return std::unexpected(failed(kUploadLost));
      if (auto* document = std::get_if<0>(&*outcome)) uploaded = *document;
      if (auto* error = std::get_if<1>(&*outcome)) failure = *error;
      if (auto* refused = std::get_if<2>(&*outcome)) failure = CloudIntegrationError::account(*refused);
    }

    // The user is checked again after the network step; if the workspace has changed hands
    // meanwhile, the result is not written and the command ends.
    auto recorded = TRY(state::with_active_account_repository(
        state, user_id, [&](storage::ProfileStore& store) -> CommandResult<SourceCloudMirror> {
          CloudMirrorStore mirrors(store);
          // Must come before the completions: `uploaded` is dereferenced below and holds a value
          // only when an upload left no failure.
          if (failure) {
            return mirrors.fail_cloud_mirror_work(work, failure->code(), failure->user_message(),
                                                  failure->terminal_state(is_trash));
          }
          if (is_trash) return mirrors.complete_cloud_mirror_trash(work);
          return mirrors.complete_cloud_mirror_upload(work.outbox_id, work.mirror.source_file_id,
                                                      uploaded->id, uploaded->content_version);
        }));
    // Failed items are listed as well, since recording a failure also changes the mirror.
    changed.push_back(std::move(recorded));
  }
  // Runs after the loop even when no item was claimed. What the cleanup returns is ignored, but an
  // error from it fails the command although the items are already recorded.
  TRY(state::with_active_account_repository(
      state, user_id, [&directory](storage::ProfileStore& store) -> CommandResult<void> {
        (void)TRY(source_runtime::cleanup_pending_source_deletions(store, directory));
        return {};
      }));
  return changed;
}

}  // namespace orvo::desktop::cloud_integration
