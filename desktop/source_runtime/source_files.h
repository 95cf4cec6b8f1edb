#pragma once
// The on-disk source store: every imported file is written once, create-new,
// as "<uuid>.source" directly in the profile's "sources" directory (0700,
// files 0600), under a fresh UUID that is not the record's id. Records store
// only that bare name, resolved inside the current source directory, so a
// moved data directory keeps its sources; an absolute path whose parent is
// that directory is still accepted. Every command that touches a stored file
// passes its record's path through checked_source_path first.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/timestamp.h"
#include "desktop/command_error.h"

namespace orvo::desktop::source_runtime {

// LOCAL_SOURCE_IO_ERROR with the operating system's text for `error_number`.
[[nodiscard]] CommandError local_source_error(int error_number);
// LOCAL_SOURCE_IO_ERROR with a text of our own.
[[nodiscard]] CommandError local_source_error(std::string_view message);

// Creates the directory and its missing parents, new ones 0700.
[[nodiscard]] CommandResult<void> create_source_directory(const std::filesystem::path& directory);

// Creates `path` (it must not exist), 0600, writes all bytes and fsyncs them;
// a failed write or flush removes the file again. Errors: local_source_error.
[[nodiscard]] CommandResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// fsync of a directory, so that a file created in it survives a power cut.
[[nodiscard]] CommandResult<void> sync_directory(const std::filesystem::path& directory);

// The instant `millis` after the Unix epoch (floored), years 1 to 9999.
// Errors: INVALID_SOURCE_FILE "资料文件修改时间无效".
[[nodiscard]] CommandResult<core::Timestamp> parse_modified_at(std::int64_t millis);

// Whether `path` names a "<lower-case uuid>.source" file whose parent is
// `directory`, compared component by component without touching the disk
// ("." and empty components ignored, ".." compared like any other).
[[nodiscard]] bool is_application_source_path(const std::filesystem::path& directory,
                                              const std::filesystem::path& path);

// Present (true), absent (false), or the error text: a symbolic link, a
// directory or a device is "{path} is not a regular source file".
[[nodiscard]] std::expected<bool, std::string> try_regular_file(const std::filesystem::path& path);

// The full path of a stored `local_path` (a bare name, or an absolute path in
// `directory`) when it is an application path, else nullopt. No disk access.
[[nodiscard]] std::optional<std::filesystem::path> resolved_source_path(
    const std::filesystem::path& directory, std::string_view local_path);

// The full path of a stored `local_path` (a bare name, or an absolute path in
// `directory`). Errors: INVALID_SOURCE_PATH; LOCAL_SOURCE_IO_ERROR from
// try_regular_file. A missing file is not refused here.
[[nodiscard]] CommandResult<std::filesystem::path> checked_source_path(const std::filesystem::path& directory,
                                                                       std::string_view local_path);

}  // namespace orvo::desktop::source_runtime
