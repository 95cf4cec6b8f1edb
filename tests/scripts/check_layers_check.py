"""scripts/check-layers.sh refuses what breaks the layering: each case plants
one file (or one table edit) in a copy of the source folders and expects the
check to fail naming the fault; the "untouched" case expects the copy to pass.

Usage: python3 check_layers_check.py REPOSITORY_ROOT CASE
       python3 check_layers_check.py --list     (the cases, one a line)
"""
import os
import shutil
import subprocess
import sys
import tempfile

# case: (path to plant, its text, a line the check must print)
PLANTS = {
    "untouched": (None, None, "include direction: ok"),
    "upward_include": (
        "desktop/platform/planted_upward.cpp",
        '#include "desktop/app/application.h"\n',
        "desktop/platform/planted_upward.cpp:1: desktop target platform may not include app",
    ),
    "sqlite_include": (
        "desktop/config/planted_sqlite.cpp",
        "#include <sqlite3.h>\n",
        "desktop/config/planted_sqlite.cpp:1: <sqlite3.h> belongs in storage/",
    ),
    "sqlite_call": (
        "core/planted_sqlite_call.cpp",
        "void f() { sqlite3_exec(nullptr, \"\", nullptr, nullptr, nullptr); }\n",
        "core/planted_sqlite_call.cpp:1: SQLite is used only in storage/",
    ),
    # state/app_state.h already includes workspace_profiles/: one include back closes a cycle.
    "target_cycle": (
        "desktop/workspace_profiles/planted_cycle.cpp",
        '#include "desktop/state/app_state.h"\n',
        "cycle between desktop targets: profiles -> state -> profiles",
    ),
    "storage_internal_outside": (
        "tools/devtool/planted_internal.cpp",
        '#include "storage/store_handle/store_handle_internal.h"\n',
        "tools/devtool/planted_internal.cpp:1: storage/store_handle/store_handle_internal.h is internal to storage/",
    ),
    "gtk_outside_platform": (
        "desktop/app/planted_gtk.cpp",
        "#include <gtk/gtk.h>\n",
        "desktop/app/planted_gtk.cpp:1: GTK, GLib and WebKit headers belong in desktop/platform/",
    ),
    "curl_outside_http": (
        "desktop/ipc/planted_curl.cpp",
        "#include <curl/curl.h>\n",
        "desktop/ipc/planted_curl.cpp:1: curl headers belong in desktop/http/",
    ),
    "folder_without_target": (
        "desktop/planted_folder/thing.cpp",
        "int thing();\n",
        "desktop/planted_folder/thing.cpp: its folder belongs to no desktop target",
    ),
    "core_floor_upward": (
        "core/rich_text/planted_floor.cpp",
        '#include "core/markdown/markdown_import.h"\n',
        "core/rich_text/planted_floor.cpp:1: rich_text on floor records may include only lower floors, "
        "not markdown on floor documents",
    ),
    "core_floor_sideways": (
        "core/markdown/planted_floor.cpp",
        '#include "core/scope/scope.h"\n',
        "core/markdown/planted_floor.cpp:1: markdown on floor documents may include only lower floors, "
        "not scope on floor documents",
    ),
    "core_folder_without_floor": (
        "core/planted_folder/thing.cpp",
        "int thing();\n",
        "core/planted_folder/thing.cpp: its folder is on no floor of core/floors.txt",
    ),
    "storage_family_from_rows": (
        "storage/repository/planted_floor.cpp",
        '#include "storage/tasks/task_store.h"\n',
        "storage/repository/planted_floor.cpp:1: repository on floor rows may include only lower floors, "
        "not tasks on floor tasks",
    ),
    "storage_family_from_lower_family": (
        "storage/sync/planted_floor.cpp",
        '#include "storage/sources/source_store.h"\n',
        "storage/sync/planted_floor.cpp:1: sync on floor sync may include only lower floors, "
        "not sources on floor sources",
    ),
    "storage_store_from_family": (
        "storage/tasks/planted_floor.cpp",
        '#include "storage/profile_store/profile_store.h"\n',
        "storage/tasks/planted_floor.cpp:1: tasks on floor tasks may include only lower floors, "
        "not profile_store on floor store",
    ),
    "profile_store_includes_family": (
        "storage/profile_store/profile_store.h",
        '#include "storage/tasks/task_store.h"\n',
        "storage/profile_store/profile_store.h:1: the profile store declares its families without including them",
    ),
    "storage_folder_without_floor": (
        "storage/planted_folder/thing.cpp",
        "int thing();\n",
        "storage/planted_folder/thing.cpp: its folder is on no floor of storage/floors.txt",
    ),
    "sql_text_in_desktop": (
        "desktop/config/planted_sql.cpp",
        'const char* kPlanted = "SELECT id FROM documents WHERE id = ?1";\n',
        "desktop/config/planted_sql.cpp:1: SQL text belongs in storage/",
    ),
    "raw_sql_text_in_desktop": (
        "desktop/config/planted_sql.cpp",
        'const char* kPlanted = R"sql( DELETE FROM documents)sql";\n',
        "desktop/config/planted_sql.cpp:1: SQL text belongs in storage/",
    ),
    "wrapper_header_in_desktop": (
        "desktop/config/planted_wrapper.cpp",
        '#include "storage/sqlite/database.h"\n',
        "desktop/config/planted_wrapper.cpp:1: storage/sqlite/database.h is the SQLite wrapper of storage/",
    ),
    "wrapper_type_in_desktop": (
        "desktop/config/planted_wrapper.cpp",
        "void planted(orvo::storage::Database& db);\n",
        "desktop/config/planted_wrapper.cpp:1: the SQLite wrapper's types stay in storage/ (storage::Database)",
    ),
    "table_allows_upward": (
        "desktop/targets.txt",
        "base . app\napp app *\n",
        "desktop/targets.txt:1: base may include only targets on earlier lines, not app",
    ),
}


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(PLANTS))
        return 0
    root, case = sys.argv[1], sys.argv[2]
    plant, text, expected = PLANTS[case]
    with tempfile.TemporaryDirectory(prefix="orvo-layers-") as copy:
        for folder in ("core", "storage", "desktop", "tools"):
            shutil.copytree(os.path.join(root, folder), os.path.join(copy, folder),
                            ignore=shutil.ignore_patterns("node_modules"))
        if plant:
            target = os.path.join(copy, plant)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8") as handle:
                handle.write(text)
        run = subprocess.run(["bash", os.path.join(root, "scripts", "check-layers.sh"), copy],
                             capture_output=True, text=True)
    output = run.stdout + run.stderr
    wanted_status = 0 if plant is None else 1
    if run.returncode != wanted_status or not any(line.startswith(expected) for line in output.splitlines()):
        print("case %s: expected exit %d and a line starting %r; got exit %d:\n%s"
              % (case, wanted_status, expected, run.returncode, output))
        return 1
    print("case %s: %s" % (case, expected))
    return 0


if __name__ == "__main__":
    sys.exit(main())
