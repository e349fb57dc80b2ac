#pragma once
// Whole-file replacement that readers never see half done: the bytes go to a temporary sibling,
// which is flushed to the disk and renamed over the target in one step.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace support {

// The sibling used while writing: ".tmp" appended to the full file name (state.json gives
// state.json.tmp). Two writers of one path share it, so they must not overlap.
std::filesystem::path tmp_path_for(const std::filesystem::path& path);

// Creates (or truncates) tmp_path_for(path), writes all of `bytes`, flushes it to the disk,
// closes it and renames it over `path`, which ends with rights 0600 (the user's alone). Gives
// the first system error unchanged; callers word their own message around error.message().
// After any failure `path` is untouched and the sibling is removed. The parent folder must
// exist: nothing here creates it.
// The step a failed write stopped at: the sibling's bytes (creating, writing, flushing it) or the
// rename over the target.
enum class AtomicWriteStep { write, rename };
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                       AtomicWriteStep* failed_step = nullptr);

}  // namespace support
