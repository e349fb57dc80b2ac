#pragma once
// The whisper models meetings accept, and what makes a whisper or Silero voice-activity model file
// usable. A file too short to be a model is an interrupted download or a placeholder: it is passed
// over, never opened. What the settings pages are told about a whisper model file is read from the
// file itself, not guessed from its size.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace hesk::meeting {

struct WhisperCatalogModel {
  std::string_view file_name;
  std::uint64_t size_bytes;  // approximate, for the download page
};

inline constexpr std::array<WhisperCatalogModel, 1> kWhisperModelCatalog{{
    {"ggml-oriserve-hinglish-fp16.bin", 148'000'000},
}};

inline constexpr std::uint64_t kMinModelFileBytes = 1'000'000;
inline constexpr std::uint64_t kMinVadFileBytes = 100'000;

// The catalog's file names, in catalog order.
std::array<std::string_view, kWhisperModelCatalog.size()> known_whisper_model_names();
// Exactly one of the catalog's file names.
bool is_known_whisper_model(std::string_view file_name);

// A path whose own metadata can be read and that is neither a folder nor a symbolic link.
bool is_regular_file_entry(const std::filesystem::path& path);
// A regular file of at least kMinModelFileBytes.
bool is_valid_model_file(const std::filesystem::path& path);
// A regular file of at least kMinVadFileBytes.
bool is_valid_vad_file(const std::filesystem::path& path);

enum class WhisperFileState {
  absent,    // no regular file there
  unusable,  // a file, but cut short or not a whisper model
  usable,
};
// Read with the engine's own reader of legacy whisper files: the magic, hyper-parameters of a
// whisper geometry, the mel filters, the vocabulary, and tensor records that all lie within the
// file. Reads the records, not the weights. Why a file is unusable goes to the engine's log.
WhisperFileState whisper_model_file_state(const std::filesystem::path& path);

// The first catalog model in `folder`, in catalog order, that is a valid model file.
std::optional<std::filesystem::path> find_whisper_model_in_dir(const std::filesystem::path& folder);
// Of the valid VAD files named "ggml-silero*.bin" in `folder`, the one with the greatest name in
// byte order (the newest version); none when the folder cannot be listed or holds none.
std::optional<std::filesystem::path> find_silero_in_dir(const std::filesystem::path& folder);

}  // namespace hesk::meeting
