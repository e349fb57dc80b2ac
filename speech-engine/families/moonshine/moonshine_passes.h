#pragma once
// The pieces of a moonshine run that the single run and the batch share: the scheduler, one
// encoder pass, one decoder step and the transcript of a token list.

#include "speech-engine/families/moonshine/moonshine_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::moonshine {

// The messages an encoder pass logs for its failures; null logs nothing.
struct EncodeMessages {
  const char* no_context;
  const char* no_scheduler;
  const char* no_allocation;
  const char* compute_failed;
};

extern const EncodeMessages kRunEncodeMessages;
extern const EncodeMessages kBatchEncodeMessages;

// Creates the session's scheduler over its own back ends on first use.
bool ensure_sched(MoonshineSession& s);

// Runs the encoder over the samples into s.enc_out / s.n_enc and adds the compute time to
// *compute_us. With `dump` the taps are written while dumping is on.
transcribe_status encode(MoonshineSession& s, const float* pcm, std::int32_t n_samples, const EncodeMessages& messages,
                         bool dump, std::int64_t* compute_us);

// Feeds `token` at n_past through the per-step decoder graph; *next receives the predicted
// token and n_past advances. The first step takes the log-softmax head and a host argmax.
transcribe_status decode_step(MoonshineSession& s, std::int32_t& n_past, std::int32_t token, bool first,
                              const char* dump_name, std::int32_t* next);

// The transcript of the emitted tokens, one leading space dropped.
std::string transcript(const MoonshineModel& m, const std::vector<std::int32_t>& tokens);

// The first index of the largest value (NaN never wins).
std::int32_t host_argmax(const float* values, std::int64_t n);

}  // namespace transcribe::moonshine
