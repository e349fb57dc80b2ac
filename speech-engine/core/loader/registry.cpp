#include "speech-engine/core/loader/registry.h"

#include "speech-engine/families/whisper/whisper_entries.h"

#include <atomic>
#include <cstring>

namespace {

// Families fill their row's operations as they join the engine; until then a row has only its
// name, so loading such a file answers "not implemented".
constexpr ArchitectureEntry kArchitectures[] = {
    {"parakeet", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"cohere_asr", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"canary", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"qwen3_asr", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"voxtral", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"voxtral_realtime", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {"canary_qwen", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"whisper", &transcribe::whisper::load, &transcribe::whisper::session_init, &transcribe::whisper::run,
     &transcribe::whisper::run_batch, nullptr, nullptr, nullptr, nullptr, nullptr, &transcribe::whisper::accepts_ext,
     &transcribe::whisper::validate_run},
    {"moonshine", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"moonshine_streaming", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {"sensevoice", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"funasr_nano", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"gigaam", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"granite_speech", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {"granite_speech_nar", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {"medasr", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

struct TableOverride {
    std::atomic<const ArchitectureEntry*> data{nullptr};
    std::atomic<std::size_t> size{0};
};

TableOverride& table_override() {
    static TableOverride instance;
    return instance;
}

}  // namespace

std::span<const ArchitectureEntry> transcribe_architectures() {
    return kArchitectures;
}

const ArchitectureEntry* transcribe_find_architecture(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    std::span<const ArchitectureEntry> records = kArchitectures;
    if (const ArchitectureEntry* data = table_override().data.load(); data != nullptr) {
        records = {data, table_override().size.load()};
    }
    for (const ArchitectureEntry& record : records) {
        if (record.name != nullptr && std::strcmp(record.name, name) == 0) {
            return &record;
        }
    }
    return nullptr;
}

namespace transcribe::detail {

std::span<const ArchitectureEntry> set_architectures(std::span<const ArchitectureEntry> records) noexcept {
    TableOverride& current = table_override();
    std::span<const ArchitectureEntry> previous = kArchitectures;
    if (const ArchitectureEntry* data = current.data.load(); data != nullptr) {
        previous = {data, current.size.load()};
    }
    current.size.store(records.size());
    current.data.store(records.empty() ? nullptr : records.data());
    return previous;
}

}  // namespace transcribe::detail
