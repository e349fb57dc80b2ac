/*
 * Checks the texts and JSON payloads the shell sends to its windows for voice errors, results,
 * status and the meeting speech state. Raw error texts go through friendly_error_text, whose
 * output becomes the message in the error payloads. The payload tests compare whole dumped
 * strings, so key order, nulls and number forms are all part of what is pinned. Tests that emit
 * use an AppFixture and read the events back from its fake shell.
 */
#include "desktop/shell/events/voice_events.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/tray/tray_menu.h"

namespace hesk::shell {
namespace {

// Rules are tried in a fixed order and the first match wins: a transcript failure that also
// mentions a rate limit is reported as failed recognition, and a rate limit naming DeepInfra gets
// its own text before the general one. Matching ignores letter case, as NOTHING SPOKEN and
// "nothing spoken"-style rows show.
TEST(FriendlyErrorText, MapsErrorTextsByTheFirstMatchingRule) {
  struct Case {
    std::string error;
    std::string expected;
  };
  // The marker is taken off before the rules are tried, so a marked text maps like a plain one. A
  // marker with nothing behind it leaves just the "Failed: " prefix.
  const std::string marker(kErrorEmittedMarker);
  // Texts that match no rule are cut to 30 characters, counted as characters and not bytes, as the
  // é row shows. "exactly thirty characters long" has exactly 30 and stays whole, while "longer"
  // makes it 32, so the last word goes and an ellipsis follows. The rows with generate, separate
  // and accurate contain the letters "rate" and must not be taken for rate limits. "Connection
  // refused" means the network in general, but a sound server when PulseAudio is named.
  const Case cases[] = {
      {"Groq said: NOTHING SPOKEN", "Couldn't hear anything"},
      {"empty transcript", "Couldn't hear anything"},
      {"Recording interrupted by device loss", "Recording interrupted"},
      {"the local speech model is required", "Download the local speech model first"},
      {"speech model missing", "Download the local speech model first"},
      {"transcript failed: rate limit exceeded", "Speech recognition failed — try again"},
      {"OpenAI returned 403", "OpenAI not connected"},
      {"openai: not connected", "OpenAI not connected"},
      {"openai exploded", "Failed: openai exploded"},
      {"Groq 401 unauthorized", "Groq key invalid"},
      {"groq key not set", "Groq key missing"},
      {"Gemini 403", "Gemini key invalid"},
      {"DeepInfra: rate limit", "DeepInfra rate limit hit"},
      {"deepinfra 429", "DeepInfra rate limit hit"},
      {"status 429", "Rate limited — wait a moment"},
      {"Rate-Limit reached", "Rate limited — wait a moment"},
      {"upstream RateLimit", "Rate limited — wait a moment"},
      {"Too Many Requests", "Rate limited — wait a moment"},
      {"could not generate polish", "Failed: could not generate polish"},
      {"separate channel closed", "Failed: separate channel closed"},
      {"accurate mode off", "Failed: accurate mode off"},
      {marker + "preferences not found", "Loading settings…"},
      {marker, "Failed: "},
      {"MISSING_API_KEYS", "API keys needed"},
      {"api keys required for cloud", "API keys needed"},
      {"request timeout", "Connection timed out"},
      {"connect timed out", "Connection timed out"},
      {"dns lookup failed", "Network unreachable"},
      {"host unreachable", "Network unreachable"},
      {"failed to connect to 127.0.0.1", "Network unreachable"},
      {"backend lock poisoned", "Backend starting…"},
      {"Backend not started", "Backend starting…"},
      {"backend", "Failed: backend"},
      // A first word longer than the budget is the one cut inside a word.
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMN", "Failed: abcdefghijklmnopqrstuvwxyz0123…"},
      {"ééééééééééééééééééééééééééééééééééééééééééééééééé", "Failed: éééééééééééééééééééééééééééééé…"},
      // Longer texts are cut after the last whole word, separators at the cut dropped.
      {"the quick brown fox jumps over the lazy dog", "Failed: the quick brown fox jumps over…"},
      {"Speaker output unavailable — gone away", "Failed: Speaker output unavailable…"},
      {"the device went missing: unplugged", "Failed: the device went missing…"},
      {"exactly thirty characters long", "Failed: exactly thirty characters long"},
      {"exactly thirty characters longer", "Failed: exactly thirty characters…"},
      // The common causes of a failed first take.
      {"Speech service unavailable — no DeepInfra key is configured (set DEEPINFRA_API_KEY in the environment "
       "or in a .env file).",
       "No speech service key is set — add DEEPINFRA_API_KEY to the environment or a .env file, then try again."},
      {"DEEPINFRA_API_KEY is not set",
       "No speech service key is set — add DEEPINFRA_API_KEY to the environment or a .env file, then try again."},
      {"no input device found",
       "No microphone found — check that PulseAudio or PipeWire is running and a microphone is connected."},
      {"tolvane-backend binary not found — build the hesk-backend package",
       "No backend service is running — start the Tolvane backend, then try again."},
      {"Couldn't reach the speech service — check your internet connection and try again.",
       "Couldn't reach the network — check your internet connection and try again."},
      {"connect: Connection refused", "Couldn't reach the network — check your internet connection and try again."},
      // Refused by a service on this machine: its address, not the internet.
      {"The speech service at http://127.0.0.1:9 is not answering — check that it is running, then try again.",
       "The speech service at http://127.0.0.1:9 is not answering — check that it is running, then try again."},
      // A refused speech address is the installation's, not the service's or the network's.
      {"The speech service address \"http://10.1.2.3:8080\" was refused: plain http:// is allowed only on this "
       "machine, and the key would cross the network unencrypted — use https:// (TOLVANE_DEEPINFRA_BASE_URL).",
       "Speech service address refused — plain http:// is allowed only on this machine; set an https:// address."},
      {"The speech service address \"ftp://speech.example\" was refused: it must be an https:// address "
       "(TOLVANE_DEEPINFRA_BASE_URL).",
       "Speech service address refused — it must be an https:// address."},
      // A missing sound server refuses the connection without the network being at fault.
      {"could not connect to the default PulseAudio server: Connection refused",
       "No sound server — start PulseAudio or PipeWire, then try again."},
      {"the PulseAudio server at unix:/run/pulse/native did not answer within 2000 ms",
       "No sound server — start PulseAudio or PipeWire, then try again."},
      // The marker is removed before the cut, and the cut keeps the original letter case.
      {marker + "Weird Thing", "Failed: Weird Thing"},
  };
  // EXPECT and the printed input let one run show every row that fails, which helps when a new
  // rule catches texts meant for a later one.
  for (const auto& c : cases) EXPECT_EQ(friendly_error_text(c.error), c.expected) << c.error;
}

TEST(FriendlyErrorText, MarkerAndTooShortAreExact) {
  const std::string marker(kErrorEmittedMarker);
  // The length is fixed here, so a changed marker is noticed even though the other checks build on
  // the constant itself.
  EXPECT_EQ(marker.size(), 40u);
  EXPECT_EQ(mark_error_emitted("boom"), marker + "boom");
  EXPECT_TRUE(has_error_emitted_marker(mark_error_emitted("boom")));
  // The marker counts at the start of the text and nowhere else. Further in, it is ordinary text
  // and stripping leaves it alone.
  EXPECT_FALSE(has_error_emitted_marker("boom " + marker));
  EXPECT_EQ(strip_error_emitted_marker(marker + "boom"), "boom");
  EXPECT_EQ(strip_error_emitted_marker("boom " + marker), "boom " + marker);
  EXPECT_EQ(strip_error_emitted_marker("plain"), "plain");

  // This is an exact comparison: a capital letter, an added full stop or one letter less each make
  // it false.
  EXPECT_TRUE(is_recording_too_short("recording too short"));
  EXPECT_FALSE(is_recording_too_short("Recording too short"));
  EXPECT_FALSE(is_recording_too_short("recording too short."));
  EXPECT_FALSE(is_recording_too_short("recording too shor"));
}

TEST(VoicePayloads, DoneHasSortedKeysNullRunIdAndNullConfidence) {
  backend_client::VoiceDone done;
  done.recording_id = "rec-1";
  done.transcript = "hello";
  done.polished = "Hello.";
  done.model_used = "m";
  // The timings differ from one another, so two swapped fields would show in the dump. The total
  // is their sum, 10 + 1 + 2 + 3 = 16, except that it is set here and not computed.
  done.examples_used = 2;
  done.transcribe_ms = 10;
  done.embed_ms = 1;
  done.retrieve_ms = 2;
  done.polish_ms = 3;
  done.total_ms = 16;
  done.target_app = "Code";
  // Keys come out in alphabetical order, and unset fields are written as null instead of being
  // left out. The timings move into a nested latency_ms object under names without the _ms ending.
  EXPECT_EQ(voice_done_payload(done, std::nullopt).dump(),
            R"({"audio_id":null,"confidence":null,"enriched_transcript":null,"examples_used":2,)"
            R"("latency_ms":{"embed":1,"polish":3,"retrieve":2,"total":16,"transcribe":10},"model_used":"m",)"
            R"("output_language":null,"polished":"Hello.","recording_id":"rec-1","run_id":null,"source":null,)"
            R"("target_app":"Code","transcript":"hello"})");

  done.confidence = 0.5;
  auto with_run = voice_done_payload(done, "run-7");
  EXPECT_EQ(with_run["run_id"].as_string(), "run-7");
  // Compared as a JSON number, so a confidence written as text would fail.
  EXPECT_EQ(with_run["confidence"], support::json::Value(0.5));
  // JSON has no form for NaN, so it has to become null like an absent confidence.
  done.confidence = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(voice_done_payload(done, std::nullopt)["confidence"].is_null());
}

TEST(VoicePayloads, ErrorFormsAndStatus) {
  // The values are given by position: raw text, run id, audio id, code, diagnostic, retryable, and
  // an ownership flag left empty.
  backend_client::VoiceStreamError error{"Groq 401", "r1", "a1", "auth", "diag", false, std::nullopt};
  // The full form carries both texts: the mapped one as message and the untouched one as
  // raw_error. The empty ownership flag is written as null.
  EXPECT_EQ(full_voice_error_payload(error).dump(),
            R"({"audio_id":"a1","auto_hide_ms":4000,"diagnostic":"diag","error_code":"auth",)"
            R"("message":"Groq key invalid","owned_by_tolvane":null,"raw_error":"Groq 401","retryable":false,)"
            R"("run_id":"r1"})");
  // The short form keeps the audio id, the code and the mapped message, and drops the raw text and
  // the diagnostic.
  EXPECT_EQ(short_voice_error_payload(error).dump(),
            R"({"audio_id":"a1","error_code":"auth","message":"Groq key invalid"})");
  // The run id fills both recording_id and run_id, and a status without a transcript still has the
  // key, set to null.
  EXPECT_EQ(voice_status_payload("polishing", std::nullopt, "run-2").dump(),
            R"({"phase":"polishing","recording_id":"run-2","run_id":"run-2","transcript":null})");

  testing::AppFixture fx;
  // The text is sent as given, without the "Failed: " prefix that the mapping would put before a
  // text it does not know.
  emit_voice_error_message(fx.app, "Select text first");
  auto events = fx.shell->emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "voice-error");
  EXPECT_FALSE(events[0].target.has_value());
  EXPECT_EQ(events[0].payload.dump(), R"({"audio_id":null,"message":"Select text first"})");
}

TEST(VoicePayloads, HoldHintNamesTheRecordKey) {
  struct Case {
    std::optional<std::string> record_hotkey;  // none: no tray cache registered
    std::string message;
  };
  // right_option is shown as Right Alt. left_control is shown as Caps Lock, and the same name is
  // used when no cache can be asked.
  const Case cases[] = {
      {"right_option", "Hold Right Alt to record"},
      {"left_control", "Hold Caps Lock to record"},
      {std::nullopt, "Hold Caps Lock to record"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so a cache registered by one cannot answer for the last, which
    // needs none.
    testing::AppFixture fx;
    if (c.record_hotkey) {
      auto cache = std::make_shared<TrayCache>();
      cache->values.lock()->record_hotkey = *c.record_hotkey;
      fx.states->manage(cache);
    }
    emit_hold_to_record_hint(fx.app);
    auto events = fx.shell->emitted();
    ASSERT_EQ(events.size(), 1u);
    // The hint carries its own display time of 1800 ms, which the plain message form in the test
    // above does not have.
    EXPECT_EQ(events[0].payload.dump(), R"({"audio_id":null,"auto_hide_ms":1800,"message":")" + c.message + R"("})")
        << c.record_hotkey.value_or("no cache");
  }
}

TEST(MeetingStt, StatusReadsTheFlagsAndTheGateText) {
  MeetingModeState state;
  // Here the keys keep a fixed order of their own, starting with active, unlike the alphabetical
  // voice payloads above.
  EXPECT_EQ(to_json(meeting_stt_status(state)).dump(),
            R"({"active":false,"muted":false,"capture_running":false,"speaker_reference_available":false,)"
            R"("echo_gate_active":false,"local_speech_active":false,"last_gate_reason":"not_started"})");

  // There is no flag for a running capture. It is derived: active and not stopping gives true, and
  // setting stopping below turns it to false.
  state.active->store(true);
  // Speech heard locally is reported by itself and does not make the echo gate count as active.
  state.echo_gate->local_speech_active.store(true);
  *state.echo_gate->status.lock() = "speaker_reference_ready";
  auto running = meeting_stt_status(state);
  EXPECT_TRUE(running.capture_running);
  EXPECT_TRUE(running.local_speech_active);
  EXPECT_FALSE(running.echo_gate_active);
  EXPECT_EQ(running.last_gate_reason, "speaker_reference_ready");

  // The stopping flag is what shows as muted, while active stays set.
  state.stopping->store(true);
  auto muted = meeting_stt_status(state);
  EXPECT_TRUE(muted.muted);
  EXPECT_FALSE(muted.capture_running);

  // The exception leaves the block while the guard is held, which poisons the lock for later
  // readers.
  try {
    auto guard = state.echo_gate->status.lock();
    throw std::runtime_error("speaker reference failed while holding the status");
  } catch (const std::runtime_error&) {
  }
  // A poisoned status gives a fixed text instead of passing the failure on, so the status can
  // still be read.
  EXPECT_EQ(meeting_stt_status(state).last_gate_reason, "status_unavailable");
}

TEST(MeetingStt, EmitsOnlyWithTheStateAndTheCommandAnswersWhatItEmits) {
  testing::AppFixture fx;
  // With no meeting state registered the call does nothing: no event and no error.
  emit_meeting_stt_state(fx.app);
  EXPECT_TRUE(fx.shell->emitted().empty());

  auto state = std::make_shared<MeetingModeState>();
  state->active->store(true);
  fx.states->manage(state);
  emit_meeting_stt_state(fx.app);
  // The command emits as well as answers, so together with the call before it there are two
  // events.
  auto answer = get_meeting_stt_status(fx.app, *state);
  auto events = fx.shell->emitted();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.name, "meeting-stt-state");
    // Both events must equal the command's answer, so a window that listens and one that asks see
    // the same state.
    EXPECT_EQ(event.payload, to_json(answer));
  }
  // Active was set above, so the equal payloads are not just two default states that happen to
  // agree.
  EXPECT_TRUE(answer.active);
}

}  // namespace
}  // namespace hesk::shell
