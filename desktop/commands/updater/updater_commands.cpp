/*
 * Answers the page's updater and process commands by calling the updater state and the shell and
 * turning their results into JSON text or a failure. The table at the end joins each name to a
 * context builder and a handler, which works on that context and the call's arguments. Both
 * downloading handlers go through with_download_events, which lends the updater callbacks that
 * send events to the calling window. Updater errors leave check as plain text, apart from the
 * unconfigured case, and leave the other steps with a code. A restart is first noted in the
 * updater and then carried out by the shell's exit.
 */
#include "desktop/commands/updater/updater_commands.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/command_error.h"
#include "desktop/commands/body_limits.h"
#include "desktop/commands/updater/updater_texts.h"
#include "desktop/ipc/command_table.h"
#include "desktop/updater/updater_service.h"

namespace orvo::desktop::commands::updater {
namespace {

namespace service = desktop::updater;
using ipc::ArgumentError;
using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandKind;
using ipc::CommandOutcome;

// Progress pieces are gathered up to this size before they are told, so
// that a large download sends hundreds of events, not thousands.
constexpr std::uint64_t kProgressStepBytes = 256 * 1024;

// The window is held as a view and the other two as references, so a context must not be kept
// after the call it was built from.
struct UpdaterContext {
  platform::shell::Shell& shell;
  std::string_view window;
  service::UpdaterState& updater;
};

ArgumentResult<UpdaterContext> updater_context(const CommandCall& call) {
  auto updater = TRY(ipc::managed<service::UpdaterState>(call.shell, call.arguments, "updater"));
  return UpdaterContext{call.shell, call.call.window_label, *updater};
}

// Keeps the message alone; the error's code is dropped, so a case the page must tell apart has to
// be picked out before this is used.
std::unexpected<ipc::CommandFailure> text_failure(const service::UpdaterError& error) {
  return std::unexpected(ipc::CommandFailure(ArgumentError{error.message}));
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when UpdaterErrc gains a value.
std::string_view code_of(service::UpdaterErrc code) {
  switch (code) {
    case service::UpdaterErrc::Network: return texts::kNetworkCode;
    case service::UpdaterErrc::Manifest: return texts::kManifestCode;
    case service::UpdaterErrc::Signature: return texts::kSignatureCode;
    case service::UpdaterErrc::Install: return texts::kInstallCode;
    case service::UpdaterErrc::NoUpdate: return texts::kNoUpdateCode;
    case service::UpdaterErrc::Busy: return texts::kBusyCode;
    case service::UpdaterErrc::NotDownloaded: return texts::kNotDownloadedCode;
    case service::UpdaterErrc::NotConfigured: return texts::kNotConfiguredCode;
  }
  // Reached only by a value outside the enumerators above; it is answered as an install failure so
  // that the function still returns a code.
  return texts::kInstallCode;
}

std::unexpected<ipc::CommandFailure> coded_failure(const service::UpdaterError& error) {
  return std::unexpected(ipc::CommandFailure(CommandError::make(code_of(error.code), error.message)));
}

// Missing notes or a missing date are written as null rather than left out, so the page finds the
// same four keys in every offer.
std::string offer_json(const service::UpdateOffer& offer) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("version").string(offer.version);
  out.key("currentVersion").string(offer.current_version);
  out.key("notes");
  if (offer.notes)
    out.string(*offer.notes);
  else
    out.null();
  out.key("pubDate");
  if (offer.pub_date)
    out.string(*offer.pub_date);
  else
    out.null();
  out.end_object();
  return out.take();
}

CommandOutcome check(const UpdaterContext& context, const CommandArguments&) {
  auto offer = context.updater.check();
  // This case must be tested before the general one below, which would reduce it to plain text:
  // the page needs the code to know that it should stop asking. The message is the fixed one of
  // the texts, not the updater's.
  if (!offer && offer.error().code == service::UpdaterErrc::NotConfigured)
    return std::unexpected(
        ipc::CommandFailure(CommandError::make(texts::kNotConfiguredCode, texts::kNotConfiguredMessage)));
  if (!offer) return text_failure(offer.error());
  // The result has two layers: the outer one holds here, so the check succeeded, and the empty
  // inner one means there is no newer version. That is answered as null and not as a failure.
  if (!*offer) return ipc::null_answer();
  return offer_json(**offer);
}

// The download's events, told to the calling window while `run` downloads.
template <class Run>
auto with_download_events(const UpdaterContext& context, Run run) {
  // The result of the send is dropped, so a page that cannot be reached does not stop the
  // download.
  auto send = [&](std::string payload) {
    (void)context.shell.emit_to(context.window, kUpdaterDownloadEvent, payload);
  };
  // Bytes reported but not yet sent. It returns to zero with each event, so chunkLength is the
  // amount since the previous event, and the page must add the values up to get the total.
  std::uint64_t gathered = 0;
  auto flush_progress = [&] {
    // Without this test, a download whose last piece brought the count exactly to the step would
    // end with a progress event of length 0.
    if (gathered == 0) return;
    core::json::JsonWriter out;
    out.begin_object().key("event").string("Progress").key("data").begin_object();
    out.key("chunkLength").unsigned_integer(gathered).end_object().end_object();
    gathered = 0;
    send(out.take());
  };
  // The callbacks capture this function's locals by reference, so they are valid only while `run`
  // executes; it must not keep them or call them after it returns.
  service::DownloadEvents events{
      .started =
          [&](std::optional<std::uint64_t> length) {
            core::json::JsonWriter out;
            out.begin_object().key("event").string("Started").key("data").begin_object().key("contentLength");
            if (length)
              out.unsigned_integer(*length);
            else
              out.null();
            out.end_object().end_object();
            send(out.take());
          },
      .progress =
          [&](std::uint64_t chunk) {
            // Pieces are added up and never split: with a step of 262144, three pieces of 100000
            // bytes send nothing at 100000 and 200000, then one event of 300000, and counting
            // starts again at 0.
            gathered += chunk;
            if (gathered >= kProgressStepBytes) flush_progress();
          },
      .finished =
          [&] {
            // The remainder below the step goes out first, so the page's sum is complete when
            // "Finished" arrives.
            flush_progress();
            send(R"({"event":"Finished"})");
          },
  };
  return run(events);
}

CommandOutcome download_and_install(const UpdaterContext& context, const CommandArguments&) {
  auto installed = with_download_events(context, [&](const service::DownloadEvents& events) {
    return context.updater.download_and_install(events);
  });
  // Coded like the separate download and install steps, so that the page
  // (and any other caller) can tell a missing update from a failed one.
  if (!installed) return coded_failure(installed.error());
  return ipc::null_answer();
}

CommandOutcome download(const UpdaterContext& context, const CommandArguments&) {
  auto downloaded = with_download_events(
      context, [&](const service::DownloadEvents& events) { return context.updater.download(events); });
  if (!downloaded) return coded_failure(downloaded.error());
  return ipc::null_answer();
}

CommandOutcome install(const UpdaterContext& context, const CommandArguments&) {
  if (auto installed = context.updater.install(); !installed) return coded_failure(installed.error());
  return ipc::null_answer();
}

// The shell stops as for an exit; the process then executes the installed
// executable in its place (see the application's run).
CommandOutcome restart(const UpdaterContext& context, const CommandArguments&) {
  // The wish to restart is recorded before the exit is requested, so it is already in place when
  // the shell begins to stop.
  context.updater.request_restart();
  context.shell.request_exit();
  return ipc::null_answer();
}

// Holds the shell alone, so that exiting does not depend on the updater being found.
struct ProcessContext {
  platform::shell::Shell& shell;
};

ArgumentResult<ProcessContext> process_context(const CommandCall& call) { return ProcessContext{call.shell}; }

// Arguments: "code" (optional integer, the exit status; 0 when absent).
// The shell stops as when the last window closes: the run's exit events,
// the store and the background work end as at any exit.
CommandOutcome exit_application(const ProcessContext& context, const CommandArguments& arguments) {
  // Stays empty when the page gives no code; a code that is given must read as an integer, or the
  // call fails before the shell is asked to stop.
  std::optional<std::int64_t> code;
  if (TRY(arguments.optional_value("code")) != nullptr) code = TRY(arguments.integer("code"));
  // The value is read with 64 bits and its range tested before the cast below narrows it:
  // 2147483648 is refused here instead of ending up as a different status.
  if (code &&
      (*code < std::numeric_limits<std::int32_t>::min() || *code > std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(arguments.invalid_value("code", "the exit status must be a 32-bit integer"));
  context.shell.request_exit_with_status(static_cast<int>(code.value_or(0)));
  return ipc::null_answer();
}

}  // namespace

// Every entry is open to the main window alone, so that is also the window the download events go
// to. The four updater steps are asynchronous, while the two commands that stop the shell are
// synchronous.
std::vector<ipc::CommandDefinition> updater_commands() {
  using ipc::kMainWindow;
  using ipc::with_context;
  constexpr std::size_t kLimit = kWindowBodyLimit;
  return {
      {"plugin:updater|check", CommandKind::Asynchronous, kMainWindow, with_context(updater_context, check),
       kLimit},
      {"plugin:updater|download_and_install", CommandKind::Asynchronous, kMainWindow,
       with_context(updater_context, download_and_install), kLimit},
      {"plugin:updater|download", CommandKind::Asynchronous, kMainWindow,
       with_context(updater_context, download), kLimit},
      {"plugin:updater|install", CommandKind::Asynchronous, kMainWindow,
       with_context(updater_context, install), kLimit},
      {"plugin:process|restart", CommandKind::Synchronous, kMainWindow,
       with_context(updater_context, restart), kLimit},
      {"plugin:process|exit", CommandKind::Synchronous, kMainWindow,
       with_context(process_context, exit_application), kLimit},
  };
}

}  // namespace orvo::desktop::commands::updater
