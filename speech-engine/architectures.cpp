/*
 * Pairs each architecture name with the load function of its family in one constant table and
 * hands that table out as a read-only span. The name string is the key, and it need not match the
 * family's namespace: "cohere_asr" leads to cohere and "granite_speech_nar" to granite_nar. Only
 * whisper also supplies a legacy loader; the other entries leave that member at its default.
 */
#include "speech-engine/architectures.h"

#include "speech-engine/families/canary/canary_entries.h"
#include "speech-engine/families/canary_qwen/canary_qwen_entries.h"
#include "speech-engine/families/cohere/cohere_entries.h"
#include "speech-engine/families/funasr_nano/funasr_nano_entries.h"
#include "speech-engine/families/gigaam/gigaam_entries.h"
#include "speech-engine/families/granite/granite_entries.h"
#include "speech-engine/families/granite_nar/granite_nar_entries.h"
#include "speech-engine/families/medasr/medasr_entries.h"
#include "speech-engine/families/moonshine/moonshine_entries.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_entries.h"
#include "speech-engine/families/parakeet/parakeet_entries.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_entries.h"
#include "speech-engine/families/sensevoice/sensevoice_entries.h"
#include "speech-engine/families/voxtral/voxtral_entries.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_entries.h"
#include "speech-engine/families/whisper/whisper_entries.h"

namespace transcribe {

namespace {

// A family joins the engine with its folder under families/ and its load function here. A name
// without one loads as "not implemented".
constexpr ArchitectureEntry kArchitectures[] = {
    {.name = "parakeet", .load = &transcribe::parakeet::load},
    {.name = "cohere_asr", .load = &transcribe::cohere::load},
    {.name = "canary", .load = &transcribe::canary::load},
    {.name = "qwen3_asr", .load = &transcribe::qwen3_asr::load},
    {.name = "voxtral", .load = &transcribe::voxtral::load},
    {.name = "voxtral_realtime", .load = &transcribe::voxtral_realtime::load},
    {.name = "canary_qwen", .load = &transcribe::canary_qwen::load},
    {.name = "whisper", .load = &transcribe::whisper::load, .load_legacy = &transcribe::whisper::load_legacy},
    {.name = "moonshine", .load = &transcribe::moonshine::load},
    {.name = "moonshine_streaming", .load = &transcribe::moonshine_streaming::load},
    {.name = "sensevoice", .load = &transcribe::sensevoice::load},
    {.name = "funasr_nano", .load = &transcribe::funasr_nano::load},
    {.name = "gigaam", .load = &transcribe::gigaam::load},
    {.name = "granite_speech", .load = &transcribe::granite::load},
    {.name = "granite_speech_nar", .load = &transcribe::granite_nar::load},
    {.name = "medasr", .load = &transcribe::medasr::load},
};

}  // namespace

// The array has static storage, so the span stays valid for the whole run and callers own nothing.
// Its length comes from the array type, so adding an entry needs no count changed here. The table
// is constexpr and therefore ready before any dynamic initialiser runs, which makes a call from
// another static object's constructor fine too.
std::span<const ArchitectureEntry> architectures() { return kArchitectures; }

}  // namespace transcribe
