// The command contract's shapes against the native side. The decoder's own
// rules run everywhere; with ORVO_ANSWER_SAMPLES (real answers of the
// application's commands, which tests/reference/command_answer_samples.py
// collects through orvo-devtool; the ctest entry contract.command_answers
// passes them in) every sampled answer must have exactly its declared shape,
// no member missing, mistyped or undeclared, and an answer whose record
// changed one field must be refused.
import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it } from "vitest";
import { commandErrorMessage, kQuickCaptureFallback } from "../../client/commandError";
import { CommandAnswerError, kInvalidAnswerCode, shapeMismatch, type Shape } from "../../client/commandShapes";
import { kCommandAnswerShapes, kShapes, type CommandName } from "../../client/generated/commandContract";
import { callCommand, decodeCommandAnswer } from "../../client/invoke";
import { installShellTransport } from "../../client/transport";
import { FakeShell } from "../support/fakeShell";

afterEach(() => installShellTransport(undefined));

describe("the answer decoder", () => {
  const shapes: Record<string, Shape> = {
    Item: { fields: { id: { shape: "string" }, note: { shape: "string", optional: true } } },
    Loose: { fields: { id: { shape: "string" } }, open: true },
  };
  const cases: Array<[string, unknown, Shape, boolean, string | null]> = [
    ["a record with its fields", { id: "a", note: "n" }, { ref: "Item" }, true, null],
    ["an optional field left out", { id: "a" }, { ref: "Item" }, true, null],
    ["an optional field holding undefined", { id: "a", note: undefined }, { ref: "Item" }, true, null],
    ["a required field missing", { note: "n" }, { ref: "Item" }, false, "id"],
    ["a field of the wrong type", { id: 1 }, { ref: "Item" }, false, "id"],
    ["null for a record", null, { ref: "Item" }, false, ""],
    ["an undeclared member, leniently", { id: "a", extra: 1 }, { ref: "Item" }, false, null],
    ["an undeclared member, strictly", { id: "a", extra: 1 }, { ref: "Item" }, true, "extra"],
    ["an undeclared member of an open record, strictly", { id: "a", extra: 1 }, { ref: "Loose" }, true, null],
    ["a bad element of an array", [{ id: "a" }, { id: 2 }], { array: { ref: "Item" } }, true, "[1].id"],
    ["a bad value of a map", { a: "x", b: 2 }, { map: "string" }, true, "b"],
    ["a literal of another text", "archived", { oneOf: [{ literal: "active" }, { literal: "deleted" }] }, true, ""],
    ["null of a nullable record", null, { oneOf: [{ ref: "Item" }, "null"] }, true, null],
    ["the deepest mismatch of a union", { id: 3 }, { oneOf: [{ ref: "Item" }, "null"] }, true, "id"],
    ["a fraction for an integer", 1.5, "integer", true, ""],
    ["a number past the safe integers", 2 ** 53, "integer", true, ""],
    ["a fraction for a number", 1.5, "number", true, null],
    ["an array for an object", [], "object", true, ""],
    ["null for any value", null, "json", true, null],
  ];
  it.each(cases)("%s", (_name, value, shape, strict, path) => {
    expect(shapeMismatch(value, shape, shapes, strict)?.path ?? null).toBe(path);
  });

  it("answers the value itself and refuses a wrong one with a coded error", () => {
    const answer = { fileName: "a.md", mediaType: "text/markdown", dataBase64: "" };
    expect(decodeCommandAnswer("read_dropped_file", answer)).toBe(answer);
    let failure: unknown = null;
    try {
      decodeCommandAnswer("read_dropped_file", { ...answer, fileName: 7 });
    } catch (error) {
      failure = error;
    }
    expect(failure).toBeInstanceOf(CommandAnswerError);
    expect(failure).toMatchObject({ code: kInvalidAnswerCode, command: "read_dropped_file", path: "fileName" });
    expect(String(failure)).toBe("INVALID_COMMAND_ANSWER: the answer of read_dropped_file at fileName is not a string");
  });

  it("rejects a call whose answer lacks its shape, and passes the native side's failures as they came", async () => {
    const shell = new FakeShell().install();
    shell.answer("get_document_share", () => ({}));
    const refused = await callCommand("get_document_share", { documentId: "d" }).then(
      () => null,
      (error: unknown) => error,
    );
    expect(refused).toMatchObject({ code: kInvalidAnswerCode });
    // Each page shows its own fallback for it.
    expect(commandErrorMessage(refused, kQuickCaptureFallback)).toBe(kQuickCaptureFallback);
    shell.answer("get_document_share", () => {
      throw { code: "NOT_FOUND", message: "找不到" };
    });
    await expect(callCommand("get_document_share", { documentId: "d" })).rejects.toEqual({ code: "NOT_FOUND", message: "找不到" });
    shell.answer("get_document_share", () => null);
    await expect(callCommand("get_document_share", { documentId: "d" })).resolves.toBeNull();
  });

  it("declares a shape for every record a command names", () => {
    const named = new Set<string>();
    const walk = (shape: Shape) => {
      if (typeof shape === "string") return;
      if ("ref" in shape) named.add(shape.ref);
      else if ("array" in shape) walk(shape.array);
      else if ("map" in shape) walk(shape.map);
      else if ("oneOf" in shape) shape.oneOf.forEach(walk);
      else if ("fields" in shape) Object.values(shape.fields).forEach((field) => walk(field.shape));
    };
    Object.values(kCommandAnswerShapes).forEach(walk);
    Object.values(kShapes).forEach(walk);
    expect([...named].filter((name) => !(name in kShapes))).toEqual([]);
  });
});

interface Sample {
  readonly command: string;
  readonly answer: unknown;
}

const samplesFile = process.env.ORVO_ANSWER_SAMPLES;

/** Commands the sample scenario must cover: a shrinking scenario would otherwise pass anything. */
const kSampled: readonly CommandName[] = [
  "bootstrap_workspace",
  "get_document",
  "open_document",
  "create_document",
  "rename_document",
  "set_document_favorite",
  "archive_document",
  "delete_document",
  "restore_document",
  "archive_documents",
  "delete_documents",
  "restore_documents",
  "purge_documents",
  "undo_change",
  "import_markdown",
  "import_pending_markdown_files",
  "create_notebook",
  "rename_notebook",
  "delete_notebook",
  "move_documents_to_notebook",
  "search_workspace",
  "update_block",
  "insert_block",
  "split_block",
  "merge_block_backward",
  "set_todo_checked",
  "move_block",
  "apply_editor_command",
  "paste_markdown",
  "insert_mermaid_block",
  "cut_blocks",
  "delete_block",
  "export_document",
  "get_document_share",
  "create_source_file",
  "parse_source_file",
  "promote_source_file",
  "delete_source_file",
  "list_unbound_source_files",
  "list_workspace_knowledge_sources",
  "list_document_source_files",
  "get_source_locator",
  "remove_workspace_knowledge_source",
  "get_task",
  "list_tasks",
  // The main window's own states, through orvo-devtool.
  "performance_sampler_status",
  "initialize_appearance_session_snapshot",
  "set_appearance_session_snapshot",
  "take_last_crash_diagnostic",
  "notify_diagnostics_network_available",
  // From the native command tests (an account double, a keyring, a window).
  "get_account_session",
  "refresh_account_session",
  "update_account_profile",
  "select_account_organization",
  "logout_account",
  "start_account_login",
  "request_account_login_code",
  "verify_account_login_code",
  "cancel_account_login",
  "get_byok_settings",
  "validate_and_save_byok_settings",
  "delete_byok_settings",
  "get_lirra_import_status",
  "set_lirra_import_enabled",
  "link_lirra_import",
  "sync_lirra_import",
  "revoke_lirra_import",
  "request_lirra_phone_verification",
  "verify_lirra_phone_verification",
  "list_local_agent_integrations",
  "create_local_agent_integration",
  "revoke_local_agent_integration",
  "plugin:updater|check",
  "plugin:updater|download",
  "plugin:updater|download_and_install",
  "plugin:updater|install",
  "plugin:process|restart",
  "plugin:process|exit",
  "plugin:window|destroy",
  "plugin:window|start_dragging",
  "plugin:window|internal_toggle_maximize",
  "plugin:webview|set_webview_zoom",
  "plugin:webview|popup_context_menu",
  "plugin:webview|give_context_menu_keys",
  "plugin:event|listen",
  "plugin:event|unlisten",
  "record_renderer_diagnostic",
  "performance_sampler_ready",
  "preflight_document_agent_task",
  "preflight_failed_document_agent_task",
  "start_document_agent_resource_task",
  "resume_document_agent_task",
  "accept_task_proposal",
  "ack_quick_capture_update",
  "answer_agent_scope_request",
  "cancel_task",
  "continue_task",
  "create_answer_insert_task",
  "create_task_result_document",
  "discover_workspace_task_candidates",
  "dismiss_quick_capture",
  "finish_conversation_task",
  "focus_quick_capture",
  "get_cloud_library_overview",
  "list_cloud_documents",
  "open_quick_capture",
  "peek_quick_capture_update",
  "plan_document_task",
  "process_cloud_mirror_outbox",
  "provision_cloud_integration",
  "queue_cloud_mirror_upload",
  "quick_capture_renderer_ready",
  "quick_capture_status",
  "retry_task",
  "save_quick_capture",
  "start_block_task",
  "start_conversation_task",
  "start_document_task",
  "start_intent_task",
  "start_workspace_task",
];

/** One field of one native record changed, as a native change would arrive: the contract must refuse each. */
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- each change edits a parsed JSON answer of its own shape
const kPlanted: ReadonlyArray<[string, CommandName, (answer: any) => void, string]> = [
  [
    "a mutation's change id renamed",
    "update_block",
    (answer) => ((answer.changeSetId = answer.changeId), delete answer.changeId),
    "changeId",
  ],
  ["a block's hash dropped", "get_document", (answer) => delete answer.blocks[0].contentHash, "blocks[0].contentHash"],
  ["a revision written as text", "bootstrap_workspace", (answer) => (answer.activeDocument.revision = "3"), "activeDocument.revision"],
  ["a notebook's field added", "create_notebook", (answer) => (answer.colour = "red"), "colour"],
  ["a source status of another name", "parse_source_file", (answer) => (answer.parseStatus = "done"), "parseStatus"],
  [
    "a proposal's operation of another kind",
    "get_task",
    (answer) => (answer.proposals[0].proposal.operations[0].operation = "swap_block"),
    "proposals[0].proposal.operations[0].operation",
  ],
  [
    "a task's scope hash renamed",
    "get_task",
    (answer) => ((answer.task.hash = answer.task.scopeHash), delete answer.task.scopeHash),
    "task.scopeHash",
  ],
  ["a locator's chunk ordinal as a fraction", "get_source_locator", (answer) => (answer.chunk.ordinal = 0.5), "chunk.ordinal"],
  [
    "a signed-in user's name renamed",
    "select_account_organization",
    (answer) => ((answer.user.name = answer.user.displayName), delete answer.user.displayName),
    "user.displayName",
  ],
  ["a local agent's permission of another name", "create_local_agent_integration", (answer) => (answer.permission = "write"), "permission"],
  ["a companion import's count as text", "sync_lirra_import", (answer) => (answer.imported = "3"), "imported"],
];

describe.skipIf(!samplesFile)("the native side's answers", () => {
  const samples: Sample[] = samplesFile ? (JSON.parse(readFileSync(samplesFile, "utf8")) as { samples: Sample[] }).samples : [];
  const declared = (command: string): command is CommandName => Object.prototype.hasOwnProperty.call(kCommandAnswerShapes, command);

  it("cover the commands the scenario runs, all of them declared", () => {
    expect(samples.map((sample) => sample.command).filter((command) => !declared(command))).toEqual([]);
    const seen = new Set(samples.map((sample) => sample.command));
    expect(kSampled.filter((command) => !seen.has(command))).toEqual([]);
  });

  it("have exactly their declared shapes", () => {
    const refused = samples.flatMap((sample) => {
      if (!declared(sample.command)) return [];
      const mismatch = shapeMismatch(sample.answer, kCommandAnswerShapes[sample.command], kShapes, true);
      return mismatch ? [`${sample.command} at ${mismatch.path || "(top)"}: not ${mismatch.expected}`] : [];
    });
    expect(refused).toEqual([]);
  });

  it.each(kPlanted)("refuse %s", (_name, command, change, path) => {
    // The last sample of the command: the task detail with a proposal comes last.
    const sample = [...samples].reverse().find((entry) => entry.command === command);
    expect(sample, command).toBeDefined();
    const answer = structuredClone(sample!.answer);
    change(answer);
    expect(shapeMismatch(answer, kCommandAnswerShapes[command], kShapes, true)?.path).toBe(path);
  });
});
