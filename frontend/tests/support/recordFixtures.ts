// Complete records as the native side answers them, for the tests' fake
// shell: every answer the page receives is decoded against its command's
// declared shape, so a fixture carries every field the native writer always
// writes. Each builder takes the fields a test cares about.

import type {
  Block,
  BootstrapData,
  DocumentSummary,
  Notebook,
  SourceFile,
  WorkspaceDocument,
} from "../../client/generated/commandContract";
import { summaryOf } from "../../workspace/types";

const kStamp = "2026-12-01T00:00:00Z";

export function fixtureBlock(fields: Partial<Block> & Pick<Block, "id">): Block {
  return { kind: "paragraph", content: "", properties: {}, version: 1, contentHash: `hash-${fields.id}`, ...fields };
}

export function fixtureDocument(fields: Partial<WorkspaceDocument> & Pick<WorkspaceDocument, "id">): WorkspaceDocument {
  return {
    workspaceId: "w1",
    title: "",
    revision: 1,
    status: "active",
    isFavorite: false,
    blocks: [],
    createdAt: kStamp,
    updatedAt: kStamp,
    ...fields,
  };
}

/** The summary fields of a document, as the lists answer them. */
export function fixtureSummary(document: WorkspaceDocument): DocumentSummary {
  return summaryOf(document);
}

export function fixtureNotebook(fields: Partial<Notebook> & Pick<Notebook, "id" | "name">): Notebook {
  return { workspaceId: "w1", createdAt: kStamp, updatedAt: kStamp, ...fields };
}

export function fixtureBootstrap(fields: Partial<BootstrapData> & Pick<BootstrapData, "activeDocument">): BootstrapData {
  return {
    workspace: { id: fields.activeDocument.workspaceId, name: "My Workspace", createdAt: kStamp, updatedAt: kStamp },
    device: { id: "device-1", name: "This Device", createdAt: kStamp, lastSeenAt: kStamp },
    notebooks: [],
    documents: [fixtureSummary(fields.activeDocument)],
    lirraDocumentIds: [],
    unreadLirraDocumentIds: [],
    sharedDocumentIds: [],
    inboxDocumentId: fields.activeDocument.id,
    keptCopies: [],
    ...fields,
  };
}

export function fixtureSourceFile(fields: Partial<SourceFile> & Pick<SourceFile, "id">): SourceFile {
  return {
    workspaceId: "w1",
    fileName: "notes.txt",
    mediaType: "text/plain",
    format: "text",
    byteSize: 1,
    contentHash: `hash-${fields.id}`,
    modifiedAt: kStamp,
    lifecycle: "temporary",
    parseStatus: "ready",
    localPath: `${fields.id}.source`,
    chunkCount: 1,
    createdAt: kStamp,
    updatedAt: kStamp,
    ...fields,
  };
}
