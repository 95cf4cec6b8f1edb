#!/usr/bin/env python3
"""Checks workspace search against the sqlite3 CLI: on the same database file,
the full-text and LIKE statements, built here from their fixed texts and run
by the sqlite3 shell, must return the same rows in the same order as
`orvo-devtool store search`. Usage: search_check.py DEVTOOL"""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

WHITESPACE = set("\u0009\u000a\u000b\u000c\u000d\u0020\u0085\u00a0\u1680\u2028\u2029\u202f\u205f\u3000") | {
    chr(c) for c in range(0x2000, 0x200B)}

FTS_PIECE_1 = ("WITH matches AS ( SELECT result_kind, entity_id, container_id, title, location, title AS excerpt, "
               "updated_at, bm25(workspace_search, 0.0, 0.0, 0.0, 0.0, 4.0, 1.0, 0.0, 0.0) AS rank FROM "
               "workspace_search WHERE workspace_search MATCH ?1 AND workspace_id = ?3 AND result_kind IN ")
FTS_PIECE_2 = (" UNION ALL SELECT result_kind, entity_id, container_id, title, location, snippet(workspace_search, "
               "5, '', '', ' \u2026 ', 28) AS excerpt, updated_at, bm25(workspace_search, 0.0, 0.0, 0.0, 0.0, 4.0, "
               "1.0, 0.0, 0.0) AS rank FROM workspace_search WHERE workspace_search MATCH ?2 AND workspace_id = ?3 "
               "AND result_kind IN ")
FTS_PIECE_3 = (" ), ranked AS ( SELECT *, ROW_NUMBER() OVER ( PARTITION BY CASE WHEN result_kind IN ('document', "
               "'document_block') THEN 'document' ELSE 'source' END, CASE WHEN result_kind IN ('document', "
               "'source') THEN entity_id ELSE container_id END ORDER BY CASE WHEN result_kind IN "
               "('document_block', 'source_chunk') THEN 0 ELSE 1 END, rank, updated_at DESC ) AS entity_rank FROM "
               "matches ) SELECT result_kind, entity_id, container_id, title, location, excerpt, updated_at FROM "
               "ranked WHERE entity_rank = 1 ORDER BY rank, updated_at DESC LIMIT ?4")
LIKE_TAIL = (" ), ranked AS ( SELECT *, ROW_NUMBER() OVER ( PARTITION BY CASE WHEN result_kind IN ('document', "
             "'document_block') THEN 'document' ELSE 'source' END, CASE WHEN result_kind IN ('document', 'source') "
             "THEN entity_id ELSE container_id END ORDER BY CASE WHEN result_kind IN ('document_block', "
             "'source_chunk') THEN 0 ELSE 1 END, updated_at DESC ) AS entity_rank FROM matches ) SELECT "
             "result_kind, entity_id, container_id, title, location, excerpt, updated_at FROM ranked WHERE "
             "entity_rank = 1 ORDER BY updated_at DESC LIMIT ?")


def devtool(*args, check=True, stdin=""):
    result = devtool_batch.run([DEVTOOL, *args], input=stdin, capture_output=True, text=True, check=False)
    if check and result.returncode != 0:
        raise AssertionError(f"orvo-devtool {' '.join(args)} failed: {result.stderr}")
    return result


def split_terms(query):
    terms, current = [], ""
    for ch in query:
        if ch in WHITESPACE:
            if current:
                terms.append(current)
            current = ""
        else:
            current += ch
    if current:
        terms.append(current)
    return terms


def escape_like(term):
    return term.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


def statement(workspace, query, limit, documents_only):
    """The statement and its parameters, or None when there is nothing to search."""
    terms = split_terms(query.strip("".join(WHITESPACE)))
    if not terms:
        return None
    limit = min(max(30 if limit is None else limit, 1), 100)
    if all(len(t) >= 3 for t in terms):
        joined = " AND ".join('"' + t.replace('"', '""') + '"' for t in terms)
        title_kinds = "('document')" if documents_only else "('document', 'source')"
        body_kinds = "('document_block')" if documents_only else "('document_block', 'source_chunk')"
        sql = FTS_PIECE_1 + title_kinds + FTS_PIECE_2 + body_kinds + FTS_PIECE_3
        return "fts", sql, [f"title : ({joined})", f"body : ({joined})", workspace, limit]
    params = [workspace] + ["%" + escape_like(t) + "%" for t in terms] + [terms[0], limit]
    conditions = " AND ".join(
        f"((result_kind IN ('document', 'source') AND title LIKE ?{i + 2} ESCAPE '\\') OR "
        f"(result_kind IN ('document_block', 'source_chunk') AND body LIKE ?{i + 2} ESCAPE '\\'))"
        for i in range(len(terms)))
    scope = "result_kind IN ('document', 'document_block') AND" if documents_only else ""
    sql = ("WITH matches AS ( SELECT result_kind, entity_id, container_id, title, location, CASE WHEN body = '' "
           f"THEN title ELSE substr( body, max(instr(lower(body), lower(?{len(terms) + 2})) - 50, 1), 180 ) END "
           f"AS excerpt, updated_at FROM workspace_search WHERE workspace_id = ?1 AND {scope} {conditions}"
           + LIKE_TAIL + str(len(terms) + 3))
    return "like", sql, params


def sql_literal(value):
    if isinstance(value, int):
        return str(value)
    return "'" + value.replace("'", "''") + "'"


def run_cli(path, sql, params):
    script = [".parameter init"]
    for i, value in enumerate(params, start=1):
        script.append(f"INSERT INTO temp.sqlite_parameters(key, value) VALUES ('?{i}', {sql_literal(value)});")
    script += [".mode json", sql + ";", ""]
    result = subprocess.run(["sqlite3", "-bail", path], input="\n".join(script), capture_output=True, text=True,
                            check=False)
    if result.returncode != 0 or result.stderr:
        raise AssertionError(f"sqlite3 failed: {result.stderr}")
    return json.loads(result.stdout) if result.stdout.strip() else []


def map_row(row):
    kind = row["result_kind"]
    out = {"kind": "document" if kind in ("document", "document_block") else "source"}
    if kind == "document":
        out["documentId"] = row["entity_id"]
    elif kind == "document_block":
        out["documentId"], out["blockId"] = row["container_id"], row["entity_id"]
    elif kind == "source":
        out["sourceFileId"] = row["entity_id"]
    elif kind == "source_chunk":
        out["sourceFileId"], out["sourceChunkId"] = row["container_id"], row["entity_id"]
    else:
        raise AssertionError(f"unknown kind {kind}")
    location = {"页面标题": "文档标题", "页面正文": "文档正文"}.get(row["location"], row["location"])
    out.update(title=row["title"], location=location, excerpt=row["excerpt"], updatedAt=row["updated_at"])
    return out


def block(block_id, content):
    body = {"kind": "paragraph", "content": content, "properties": {}}
    content_hash = devtool("hash-block", stdin=json.dumps(body)).stdout.strip()
    return {"id": block_id, "kind": "paragraph", "content": content, "properties": {}, "version": 1,
            "contentHash": content_hash}


DOCUMENTS = [
    ("garden", "Garden plans", ["Plant tomatoes in the garden bed", "Garden tools and a garden hose",
                                "Water the plants daily"], "active"),
    ("garden2", "Notes", ["The community garden opens in May", "garden party planning"], "active"),
    ("title", "Garden ideas", ["nothing relevant here"], "active"),
    ("sale", "Sale", ["Everything is 5% off today", "also 50% on snake_case shirts"], "active"),
    ("cjk", "中文笔记", ["这是中文内容，包括中文字符", "第二段"], "active"),
    ("quote", "Quotes", ['she said "hello" twice', "a long " + "filler " * 60 + "needle at the end"], "active"),
    ("archived", "Garden archive", ["garden garden garden"], "archived"),
]

QUERIES = [
    ("garden", None), ("garden", 1), ("garden plan", None), ("GARDEN", 0), ("plants water", None),
    ("ga", None), ("ga rd", None), ("5%", None), ("_", None), ("50%", None), ("中文", None), ("中文字", None),
    ("笔记", None), ('"hello"', None), ("budget", None), ("qu", 250), ("report", None), ("needle", None),
    ("ne", None), ("intro", None), ("  \u3000garden\t", 2), ("nothing-matches-this", None),
]


class SearchCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.dir.name, "workspace.sqlite3")
        ids = json.loads(devtool("store", "open", cls.path).stdout)
        cls.workspace = ids["workspaceId"]
        for i, (doc_id, title, paragraphs, status) in enumerate(DOCUMENTS):
            doc = {"id": doc_id, "workspaceId": cls.workspace, "title": title, "revision": 0, "status": status,
                   "isFavorite": False,
                   "blocks": [block(f"{doc_id}-b{n}", text) for n, text in enumerate(paragraphs)],
                   "createdAt": "2025-03-01T08:00:00Z", "updatedAt": f"2025-03-01T08:{i:02d}:00.5Z"}
            devtool("store", "write-document", cls.path, stdin=json.dumps(doc))
        con = sqlite3.connect(cls.path)
        try:
            for source_id, name, lifecycle, updated, chunks in [
                ("lib", "Quarterly report.pdf", "workspace_knowledge", "2025-03-02T00:00:00.000000000Z",
                 [("Intro", 3, "the budget figures for the garden"), (None, None, "more budget text"),
                  (None, 7, "quiet pages")]),
                ("tmp", "Temporary budget.txt", "temporary", "2025-03-03T00:00:00.000000000Z",
                 [(None, None, "budget")]),
            ]:
                con.execute(
                    "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, "
                    "byte_size, content_hash, modified_at, lifecycle, parse_status, extraction_strategy, "
                    "local_path, chunk_count, chunk_set_hash, created_at, updated_at) VALUES (?, ?, ?, 'text/plain', "
                    "'text', 1, ?, 't', ?, 'ready', 'chunked_retrieval', '/p', ?, ?, 't', ?)",
                    (source_id, cls.workspace, name, "0" * 64, lifecycle, len(chunks), "1" * 64, updated))
                for ordinal, (heading, page, text) in enumerate(chunks):
                    con.execute("INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, page_number, "
                                "text, content_hash) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                (f"{source_id}-c{ordinal}", source_id, ordinal, heading, page, text, "2" * 64))
            con.commit()
        finally:
            con.close()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def check(self, query, limit, documents_only):
        args = ["store", "search-documents" if documents_only else "search", self.path, query]
        if limit is not None:
            args.append(str(limit))
        ours = json.loads(devtool(*args).stdout)
        built = statement(self.workspace, query, limit, documents_only)
        expected = [] if built is None else [map_row(r) for r in run_cli(self.path, built[1], built[2])]
        self.assertEqual(ours, expected)
        return built[0] if built else None, ours

    def test_every_query_returns_the_cli_rows_in_the_cli_order(self):
        paths = set()
        non_empty = 0
        for query, limit in QUERIES:
            for documents_only in (False, True):
                with self.subTest(query=query, limit=limit, documents_only=documents_only):
                    path, rows = self.check(query, limit, documents_only)
                    paths.add(path)
                    non_empty += bool(rows)
                    if documents_only:
                        self.assertTrue(all(r["kind"] == "document" for r in rows))
        self.assertEqual(paths, {"fts", "like"})
        self.assertGreater(non_empty, 20)

    def test_results_name_their_place_and_leave_out_archived(self):
        _, rows = self.check("budget", None, False)
        self.assertEqual([r.get("sourceFileId") for r in rows], ["lib"])
        labels = {"lib-c0": "Intro · 第 3 页", "lib-c1": "提取文本"}
        self.assertEqual(rows[0]["location"], labels[rows[0]["sourceChunkId"]])
        _, rows = self.check("中文", None, False)
        self.assertEqual([(r["documentId"], r.get("blockId")) for r in rows], [("cjk", "cjk-b0")])
        _, rows = self.check("garden", None, False)
        self.assertNotIn("archived", [r.get("documentId") for r in rows])
        self.assertEqual(len({r.get("documentId") or r.get("sourceFileId") for r in rows}), len(rows))

    def test_refused_queries(self):
        for query, message in [
            ("a" * 513, "invalid local content: workspace search query is invalid or too long"),
            (" ".join(f"t{i}" for i in range(17)), "invalid local content: workspace search query has too many terms"),
        ]:
            result = devtool("store", "search", self.path, query, check=False)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr.strip(), message)
        self.assertEqual(json.loads(devtool("store", "search", self.path, "a" * 512).stdout), [])


if __name__ == "__main__":
    unittest.main()
