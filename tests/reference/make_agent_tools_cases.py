#!/usr/bin/env python3
"""Writes agent_tools_cases.jsonl, the case table of the document agent's tool
calls: one JSON line per case with the tool, its arguments (or the raw
arguments text where a key is repeated), the expected invocation, code or
"ACCEPTED", and, where the parser and the input schema disagree on purpose,
the reason. agent_tools_check.py runs every row through the parser, Python's
jsonschema and ajv. Edit the rows here and run this script again."""

import json
import os
H = "sha256:" + "a" * 64
H2 = "sha256:" + "b" * 64
C = "b" * 64
D = "fd_" + "c" * 64
D2 = "fd_" + "d" * 64
OK = "ACCEPTED"
INV, LIM, UNK, KIND = "TOOL_ARGUMENTS_INVALID", "TOOL_ARGUMENT_LIMIT_EXCEEDED", "UNKNOWN_TOOL", "TOOL_BLOCK_KIND_UNSUPPORTED"
rows = []
def row(tool, arguments, expect, reason=None, text=None):
    r = {"tool": tool}
    if text is not None: r["argumentsText"] = text
    else: r["arguments"] = arguments
    r["expect"] = expect
    if reason: r["reason"] = reason
    rows.append(r)
ids = lambda n, p="b": [f"{p}{i}" for i in range(n)]
zh = lambda n: "汉" * n

t = "inspect_document"
row(t, {}, {"tool": t, "cursor": 0, "limit": 16})
row(t, {"cursor": None}, INV)
row(t, {"limit": None}, {"tool": t, "cursor": 0, "limit": 16}, "null for an optional member")
row(t, {"cursor": 1000000, "limit": 16}, {"tool": t, "cursor": 1000000, "limit": 16})
row(t, {"cursor": 1000001}, LIM, "cursor bound")
row(t, {"limit": 0}, LIM)
row(t, {"limit": 1}, {"tool": t, "cursor": 0, "limit": 1})
row(t, {"limit": 17}, LIM)
row(t, None, INV, "integer written with a fraction", text='{"limit":5.0}')
row(t, {"limit": -1}, INV)
row(t, {"limit": "5"}, INV)
row(t, {"limit": 2.5}, INV)
row(t, {"cursor": -1}, INV)
row(t, None, INV, "integer written with a fraction", text='{"limit":5e0}')
row(t, {"limit": 18446744073709551615}, LIM)
row(t, None, INV, text='{"limit":18446744073709551616}')
row(t, {"page": 1}, INV)
row(t, None, {"tool": t, "cursor": 0, "limit": 7}, text='{"limit":3,"limit":7}')
row("Inspect_document", {}, UNK)
row("delete_document", {}, UNK)

t = "read_blocks"
row(t, {"blockIds": ["b1", "b2"]}, {"tool": t, "blockIds": ["b1", "b2"]})
row(t, {"blockIds": []}, LIM)
row(t, {"blockIds": ids(16)}, {"tool": t, "blockIds": ids(16)})
row(t, {"blockIds": ids(17)}, LIM)
row(t, {"blockIds": [" b1"]}, INV, "trimming")
row(t, {"blockIds": ["b1", "b1"]}, INV)
row(t, {"blockIds": ["x" * 160]}, {"tool": t, "blockIds": ["x" * 160]})
row(t, {"blockIds": ["x" * 161]}, INV)
row(t, {"blockIds": [zh(60)]}, INV, "bytes against characters")
row(t, {"blockIds": ["b1", 2]}, INV)
row(t, {}, INV)
row(t, None, {"tool": t, "blockIds": ["b2"]}, text='{"blockIds":["b1"],"blockIds":["b2"]}')

t = "search_document"
row(t, {"query": "  hello world  "}, {"tool": t, "limit": 8, "query": "hello world"})
row(t, {"query": " \n\t "}, INV, "trimming")
row(t, {"query": ""}, INV)
row(t, {"query": "x", "limit": 20}, {"tool": t, "limit": 20, "query": "x"})
row(t, {"query": "x", "limit": 21}, LIM)
row(t, {"query": "x", "limit": 0}, LIM)
row(t, {"query": "a" * 2048}, OK)
row(t, {"query": "a" * 2049}, LIM)
row(t, {"query": zh(700)}, LIM, "bytes against characters")
row(t, {"query": "a\u0000b"}, INV, "NUL in a text")

t = "search_sources"
row(t, {"query": "x", "sourceFileIds": ["s1"]}, {"tool": t, "limit": 8, "query": "x", "sourceFileIds": ["s1"]})
row(t, {"query": "x", "sourceFileIds": []}, LIM)
row(t, {"query": "x"}, INV)
row(t, {"query": "x", "sourceFileIds": ["s1"], "limit": None}, {"tool": t, "limit": 8, "query": "x", "sourceFileIds": ["s1"]}, "null for an optional member")

t = "read_source_chunks"
row(t, {"chunkIds": ["c1"]}, {"tool": t, "chunkIds": ["c1"]})
row(t, {"chunkIds": ids(17, "c")}, LIM)

t = "read_draft"
row(t, {}, {"tool": t, "includeDiffSummary": True, "blockIds": []})
row(t, {"includeDiffSummary": False}, {"tool": t, "includeDiffSummary": False, "blockIds": []})
row(t, {"includeDiffSummary": None}, INV)
row(t, {"blockIds": []}, {"tool": t, "includeDiffSummary": True, "blockIds": []})
row(t, {"blockIds": ids(17)}, LIM)
row(t, {"blockIds": ["b1", "b1"]}, INV)

t = "apply_draft_patch"
R = {"operation": "replace_block", "blockId": "b1", "expectedHash": C, "kind": "paragraph", "markdown": "Hello"}
I = {"operation": "insert_block", "afterBlockId": "b1", "expectedAfterHash": C, "kind": "heading1", "markdown": "Title"}
RO = {"operation": "replace_block", "blockId": "b1", "expectedHash": C, "kind": "paragraph"}
IO = {"operation": "insert_block", "afterBlockId": "b1", "expectedAfterHash": C, "kind": "heading1"}
row(t, {"draftRevision": 0, "operations": [R]}, {"tool": t, "draftRevision": 0, "operations": [RO]})
row(t, {"draftRevision": 3, "operations": [R, I]}, {"tool": t, "draftRevision": 3, "operations": [RO, IO]})
row(t, {"draftRevision": 0, "operations": [dict(R, properties={})]}, {"tool": t, "draftRevision": 0, "operations": [RO]})
row(t, {"draftRevision": 0, "operations": []}, LIM)
row(t, {"draftRevision": 0, "operations": [R] * 16}, OK)
row(t, {"draftRevision": 0, "operations": [R] * 17}, LIM)
row(t, {"draftRevision": 0, "operations": [I, I]}, LIM, "insertion count")
row(t, {"draftRevision": 0, "operations": [dict(R, expectedHash=C.upper())]}, INV)
row(t, {"draftRevision": 0, "operations": [dict(R, expectedHash="sha256:" + C)]}, INV)
row(t, {"draftRevision": 0, "operations": [dict(R, expectedHash=C[:63])]}, INV)
row(t, {"draftRevision": 0, "operations": [dict(R, blockId="b1 ")]}, INV, "trimming")
row(t, {"draftRevision": 0, "operations": [dict(R, afterBlockId="b2")]}, INV)
row(t, {"draftRevision": 0, "operations": [dict(R, expectedAfterHash=C)]}, INV)
row(t, {"draftRevision": 0, "operations": [dict(R, operation="delete_block")]}, INV)
row(t, {"draftRevision": 0, "operations": [{k: v for k, v in R.items() if k != "operation"}]}, INV)
row(t, {"draftRevision": 0, "operations": [dict(R, kind="image")]}, KIND)
row(t, {"draftRevision": 0, "operations": [dict(R, kind="image", blockId=" b1")]}, INV)
row(t, {"draftRevision": 0, "operations": [dict(R, markdown="")]}, {"tool": t, "draftRevision": 0, "operations": [RO]})
row(t, {"draftRevision": 0, "operations": [["replace_block", "b1", C, "paragraph", "Hello"]]},
    {"tool": t, "draftRevision": 0, "operations": [RO]}, "positional record")
row(t, {"draftRevision": 0, "operations": ["replace_block"]}, INV)
row(t, {"draftRevision": 0, "operations": [R, dict(R, blockId=" x"), dict(R, kind="image")]}, INV)
row(t, {"draftRevision": -1, "operations": [R]}, INV)
row(t, {"draftRevision": 18446744073709551615, "operations": [R]}, {"tool": t, "draftRevision": 18446744073709551615, "operations": [RO]})
row(t, {"draftRevision": 1.5, "operations": [R]}, INV)
row(t, {"operations": [R]}, INV)
row(t, {"draftRevision": 0, "operations": [dict(R, markdown="a\u0000b")]}, INV, "NUL in a text")

t = "update_plan"
row(t, {"steps": [{"step": "  read  ", "status": "pending"}]}, {"tool": t, "steps": [{"step": "read", "status": "pending"}]})
row(t, {"steps": [{"step": "a", "status": "in_progress"}, {"step": "b", "status": "in_progress"}]}, LIM, "in_progress count")
row(t, {"steps": [{"step": "a", "status": "in_progress"}, {"step": "b", "status": "completed"}]},
    {"tool": t, "steps": [{"step": "a", "status": "in_progress"}, {"step": "b", "status": "completed"}]})
row(t, {"steps": [{"step": f"s{i}", "status": "pending"} for i in range(8)]}, OK)
row(t, {"steps": [{"step": f"s{i}", "status": "pending"} for i in range(9)]}, LIM)
row(t, {"steps": []}, LIM)
row(t, {"steps": [{"step": "   ", "status": "pending"}]}, INV, "trimming")
row(t, {"steps": [{"step": "a", "status": "relevant"}]}, INV)
row(t, {"steps": [{"step": "a", "status": "Pending"}]}, INV)
row(t, {"steps": [{"step": "a", "status": "pending", "note": "x"}]}, INV)
row(t, {"steps": [["a", "pending"]]}, {"tool": t, "steps": [{"step": "a", "status": "pending"}]}, "positional record")
row(t, {"steps": [["a", "pending", "x"]]}, INV)
row(t, {"steps": [{"step": "a", "status": {"completed": None}}]}, {"tool": t, "steps": [{"step": "a", "status": "completed"}]}, "value-null enumeration")
row(t, {"steps": [{"step": "a", "status": {"completed": 1}}]}, INV)
row(t, {"steps": [{"step": "a" * 512, "status": "pending"}]}, OK)
row(t, {"steps": [{"step": "a" * 513, "status": "pending"}]}, LIM)
row(t, {"steps": [{"step": " " + "a" * 512 + " ", "status": "pending"}]}, OK, "trimming")

t = "submit_proposal"
row(t, {"summary": " done "}, {"tool": t, "summary": "done", "citationIds": []})
row(t, {"summary": "s", "citationIds": ["c1"]}, {"tool": t, "summary": "s", "citationIds": ["c1"]})
row(t, {"summary": "s", "citations": []}, INV)
row(t, {"summary": "s", "citationIds": None}, INV)
row(t, {"summary": "s", "citationIds": ids(32, "c")}, OK)
row(t, {"summary": "s", "citationIds": ids(33, "c")}, LIM)
row(t, {"summary": "s" * 4001}, LIM)

t = "finish_without_changes"
row(t, {"reason": "r"}, INV)
row(t, {"reason": " r ", "status": "insufficient_context"}, {"tool": t, "status": "insufficient_context", "reason": "r"})
row(t, {"reason": "r", "status": {"no_changes_needed": None}}, {"tool": t, "status": "no_changes_needed", "reason": "r"}, "value-null enumeration")
row(t, {"reason": "r", "status": "done"}, INV)

t = "inspect_resources"
row(t, {}, {"tool": t, "limit": 16, "cursor": None})
row(t, {"limit": None}, {"tool": t, "limit": 16, "cursor": None}, "null for an optional member")
row(t, {"cursor": None}, {"tool": t, "limit": 16, "cursor": None}, "null for an optional member")
row(t, {"cursor": "a" * 256, "limit": 4}, {"tool": t, "limit": 4, "cursor": "a" * 256})
row(t, {"cursor": "a" * 257}, INV)
row(t, {"cursor": " a"}, INV, "trimming")
row(t, {"cursor": ""}, INV)
row(t, {"limit": -1}, INV)
row(t, {"limit": 2.5}, INV)
row(t, {"limit": 0}, LIM)
row(t, {"limit": 17}, LIM)

t = "inspect_resource"
row(t, {"resourceId": "r1"}, {"tool": t, "limit": 16, "cursor": None, "resourceId": "r1"})
row(t, {}, INV)
row(t, {"resourceId": None}, INV)
row(t, {"resourceId": "bad id"}, INV)
row(t, {"resourceId": "r1", "cursor": "a" * 257}, INV)

t = "search_resources"
row(t, {"query": " q "}, {"tool": t, "limit": 8, "query": "q", "resourceIds": []})
row(t, {"query": "q", "resourceIds": None}, INV)
row(t, {"query": "q", "resourceIds": ["r1", "r1"]}, INV)
row(t, {"query": "q", "resourceIds": ["r1", "r2"], "limit": 20}, {"tool": t, "limit": 20, "query": "q", "resourceIds": ["r1", "r2"]})
row(t, {"query": "q", "limit": 21}, LIM)
row(t, {"query": "q", "resourceIds": ids(17, "r")}, LIM)

t = "read_resource_fragments"
F = {"resourceId": "r1", "unitId": "u1", "fragmentId": "f1", "expectedFragmentHash": H}
row(t, {"fragments": [F]}, {"tool": t, "fragments": [F]})
row(t, {"fragments": []}, LIM)
row(t, {"fragments": [dict(F, fragmentId=f"f{i}") for i in range(17)]}, LIM)
row(t, {"fragments": [F, F]}, INV, "repeats")
row(t, {"fragments": [F, dict(F, expectedFragmentHash=H2)]}, INV, "repeats")
row(t, {"fragments": [dict(F, unitId="r1")]}, INV, "repeats")
row(t, {"fragments": [dict(F, unitId="f1")]}, INV, "repeats")
row(t, {"fragments": [dict(F, text="x")]}, INV)
row(t, {"fragments": [dict(F, expectedFragmentHash=H.upper().replace("SHA256", "sha256"))]}, INV)
row(t, {"fragments": [["r1", "u1", "f1", H]]}, {"tool": t, "fragments": [F]}, "positional record")
row(t, {"fragments": [F, dict(F, unitId="x y"), dict(F, text="x")]}, INV)

t = "submit_answer"
E = {"resourceId": "r1", "unitId": "u1", "fragmentId": "f1", "expectedFragmentHash": H, "byteStart": 0, "byteEnd": 5}
row(t, {"answer": " yes ", "citations": [E]}, {"tool": t, "answer": "yes", "citations": [E]})
row(t, {"answer": "a"}, {"tool": t, "answer": "a", "citations": []}, "defaulted member left out")
row(t, {"answer": "a", "citations": None}, INV)
row(t, {"answer": "a", "citations": [{"fragmentDigestId": D}]}, {"tool": t, "answer": "a", "citations": [{"fragmentDigestId": D}]})
row(t, {"answer": "", "citations": [{"fragmentDigestId": "fd_" + f"{i:064x}"} for i in range(65)]}, LIM)
row(t, {"answer": "a", "citations": [{"fragmentDigestId": "fd_" + f"{i:064x}"} for i in range(64)]}, OK)
row(t, {"answer": "a", "citations": [dict(E, byteStart=5)]}, INV, "range order")
row(t, {"answer": "a", "citations": [{"fragmentDigestId": D}, {"fragmentDigestId": D}]}, INV)
row(t, {"answer": "a", "citations": [{"fragmentDigestId": "fd_" + "C" * 64}]},
    {"tool": t, "answer": "a", "citations": [{"fragmentDigestId": "fd_" + "C" * 64}]}, "upper-case digest")
row(t, {"answer": "a", "citations": [{"fragmentDigestId": D, "resourceId": "r1"}]}, INV)
row(t, {"answer": "a", "citations": [E, dict(E, expectedFragmentHash=H2)]}, INV, "repeats")
E1 = dict(E, resourceId="a:b", unitId="c")
E2 = dict(E, resourceId="a", unitId="b:c")
row(t, {"answer": "a", "citations": [E1, E2]}, {"tool": t, "answer": "a", "citations": [E1, E2]})
row(t, {"answer": "a", "citations": [dict(E, unitId="r1")]}, INV, "repeats")
row(t, {"answer": "a", "citations": [["r1", "u1", "f1", H, 0, 5]]}, {"tool": t, "answer": "a", "citations": [E]}, "positional record")
row(t, {"answer": "a", "citations": [[D]]}, {"tool": t, "answer": "a", "citations": [{"fragmentDigestId": D}]}, "positional record")
row(t, {"answer": "a", "citations": [["r1", "u1"]]}, INV)
row(t, {"answer": zh(22000), "citations": []}, LIM, "bytes against characters")
row(t, {"answer": "a", "citations": [dict(E, resourceId=zh(20))]}, INV)

t = "submit_fragment_maps"
M5 = {"resourceId": "r1", "unitId": "u1", "fragmentId": "f1", "expectedFragmentHash": H, "relevance": "no_match"}
LISTS = ["claims", "entities", "stances", "classificationSignals", "counterEvidence", "exclusions"]
M = dict(M5, **{k: [] for k in LISTS}, evidence=[])
MR = dict(M, relevance="relevant", evidence=[{"byteStart": 3, "byteEnd": 9}])
row(t, {"results": [M5]}, {"tool": t, "results": [M]}, "defaulted member left out")
row(t, {"results": [M]}, {"tool": t, "results": [M]})
row(t, {"results": [MR, dict(M, fragmentId="f2", claims=["c"])]}, {"tool": t, "results": [MR, dict(M, fragmentId="f2", claims=["c"])]})
row(t, {"results": []}, LIM)
row(t, {"results": [dict(M, fragmentId=f"f{i}") for i in range(5)]}, LIM)
row(t, {"results": [dict(M, relevance="relevant")]}, INV, "relevant without evidence")
row(t, {"results": [dict(M, evidence=[{"byteStart": 3, "byteEnd": 9}])]}, OK)
row(t, {"results": [dict(M, claims=None)]}, INV)
row(t, {"results": [dict(M, notes="x")]}, INV)
row(t, {"results": [dict(MR, evidence=[{"byteStart": i, "byteEnd": i + 1} for i in range(5)])]}, INV)
row(t, {"results": [dict(MR, evidence=[[3, 9]])]}, {"tool": t, "results": [MR]}, "positional record")
row(t, {"results": [dict(MR, evidence=[[3]])]}, INV)
row(t, {"results": [dict(MR, evidence=[{"byteStart": -1, "byteEnd": 9}])]}, INV)
row(t, {"results": [dict(MR, evidence=[{"byteStart": 9, "byteEnd": 9}])]}, INV, "range order")
row(t, {"results": [dict(M, claims=["a" * 320])]}, OK)
row(t, {"results": [dict(M, claims=["a" * 321])]}, LIM)
row(t, {"results": [dict(M, claims=["a "])]}, LIM, "trimming")
row(t, {"results": [dict(M, claims=["   "])]}, LIM, "trimming")
row(t, {"results": [dict(M, claims=["c"] * 9)]}, LIM)
row(t, {"results": [dict(M, entities=[zh(100)])]}, OK)
row(t, {"results": [M, M]}, INV, "repeats")
row(t, {"results": [dict(M, unitId="f1")]}, INV, "repeats")
row(t, {"results": [dict(M, expectedFragmentHash="sha256:" + "A" * 64)]}, INV)
row(t, {"results": [dict(M, expectedFragmentHash="bad", exclusions=["x" * 300] * 8, counterEvidence=["y" * 300] * 2)]}, LIM)
row(t, {"results": [dict(M, claims=["a" * 300, "b" * 300])]}, LIM, "digest content size")
row(t, {"results": [dict(MR, relevance={"relevant": None})]}, {"tool": t, "results": [MR]}, "value-null enumeration")
row(t, {"results": [dict(M, relevance="completed")]}, INV)
row(t, {"results": [M], "extra": 1}, INV)
row(t, {"results": [["r1", "u1", "f1", H, "no_match"]]}, {"tool": t, "results": [M]}, "positional record")

t = "finalize_coverage_units"
U = {"resourceId": "r1", "unitId": "u1", "status": "relevant", "summary": "s", "fragmentDigestIds": [D]}
row(t, {"results": [U]}, {"tool": t, "results": [U]})
row(t, {"results": [dict(U, summary=zh(96))]}, {"tool": t, "results": [dict(U, summary=zh(96))]})
row(t, {"results": [dict(U, summary=zh(97))]}, INV)
row(t, {"results": [dict(U, summary="a" * 97)]}, INV)
row(t, {"results": [dict(U, summary="a\tb")]}, INV, "control characters")
row(t, {"results": [dict(U, summary="a\nb")]}, INV, "control characters")
row(t, {"results": [dict(U, summary=" s")]}, INV, "trimming")
row(t, {"results": [{k: v for k, v in U.items() if k != "fragmentDigestIds"}]}, INV)
row(t, {"results": [{k: v for k, v in U.items() if k != "summary"}]}, INV)
row(t, {"results": [dict(U, fragmentDigestIds=["ud_" + "c" * 64])]}, INV)
row(t, {"results": [dict(U, fragmentDigestIds=[D[:66]])]}, INV)
row(t, {"results": [dict(U, fragmentDigestIds=["fd_" + "C" * 64])]}, {"tool": t, "results": [dict(U, fragmentDigestIds=["fd_" + "C" * 64])]}, "upper-case digest")
row(t, {"results": [dict(U, fragmentDigestIds=[D, D])]}, INV)
row(t, {"results": [dict(U, fragmentDigestIds=[])]}, INV)
row(t, {"results": [dict(U, unitId="r1")]}, INV, "repeats")
row(t, {"results": [U, dict(U, fragmentDigestIds=[D2])]}, INV, "repeats")
row(t, {"results": [dict(U, unitId=f"u{i}") for i in range(5)]}, LIM)
row(t, {"results": [dict(U, status="completed")]}, INV)
row(t, {"results": [["r1", "u1", "no_match", "s", [D]]]}, {"tool": t, "results": [dict(U, status="no_match")]}, "positional record")

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "agent_tools_cases.jsonl"), "w", encoding="utf-8") as out:
    for r in rows:
        out.write(json.dumps(r, ensure_ascii=False, separators=(",", ":")) + "\n")
print(len(rows))
