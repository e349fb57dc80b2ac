/*
 * Holds the one list of commands the page can call, with how each runs and which arguments it
 * takes, and answers questions about it. A single table is built on first use and shared by the
 * whole-table view and the lookup by name, so a position found by the lookup is also an index into
 * that view. The remaining functions interpret the enum values stored in the rows: whether an
 * argument may be left out, and what text stands for a command kind or an argument type. A new
 * enum value therefore needs attention in those switches as well as in the rows.
 */
#include "desktop/commands/command_table.h"

#include "support/base/panic.h"

namespace hesk::commands {
namespace {

// Built once; the vectors are never changed afterwards, so views into them stay valid.
const std::vector<CommandSpec>& table() {
  // Each row gives the command's name, its kind and its arguments in parameter order; an argument
  // is a key, a type and, for records, the name of the record type. The argument order is visible
  // to the page, because arguments are taken in that order and the first bad one is reported: a
  // cloud_login call with neither key is rejected for email, not password. Keys must match the
  // page's spelling exactly, as must the keys the command bodies ask for. Inserting or moving a
  // row shifts the positions that find_command gives for the rows after it.
  static const std::vector<CommandSpec> commands = {
      {"bootstrap", CommandKind::sync, {}},
      {"get_snapshot", CommandKind::sync, {{"probe", ArgType::optional_boolean}}},
      {"chaos_inject", CommandKind::sync, {{"kind", ArgType::string}}},
      {"kelo_set_credentials", CommandKind::sync, {{"serverUrl", ArgType::string}, {"token", ArgType::string}}},
      {"kelo_fetch_thread", CommandKind::async, {{"threadId", ArgType::string}}},
      {"kelo_send",
       CommandKind::sync_starts_task,
       {{"message", ArgType::string}, {"threadId", ArgType::optional_string}}},
      {"kelo_list_threads", CommandKind::async, {}},
      {"kelo_thread_messages", CommandKind::async, {{"threadId", ArgType::string}}},
      {"kelo_set_active_thread", CommandKind::sync, {{"threadId", ArgType::optional_string}}},
      {"kelo_followup_begin", CommandKind::sync, {}},
      {"kelo_followup_end", CommandKind::sync, {}},
      {"developer_get_settings", CommandKind::sync, {}},
      {"developer_save_settings", CommandKind::sync, {{"settings", ArgType::record, "DeveloperSettings"}}},
      {"developer_match_context", CommandKind::sync, {{"transcript", ArgType::string}}},
      {"developer_problem_begin", CommandKind::sync, {}},
      {"developer_problem_end", CommandKind::sync, {}},
      {"developer_problem_choose_project", CommandKind::sync_starts_task, {{"projectId", ArgType::string}}},
      {"developer_problem_dismiss", CommandKind::sync, {}},
      {"present_status_bar", CommandKind::sync, {{"reason", ArgType::optional_string}}},
      {"set_status_bar_persistent",
       CommandKind::sync,
       {{"persistent", ArgType::boolean},
        {"reason", ArgType::optional_string},
        {"interactive", ArgType::optional_boolean}}},
      {"dismiss_status_bar", CommandKind::sync, {{"reason", ArgType::optional_string}}},
      {"resize_status_bar", CommandKind::sync, {{"width", ArgType::number}, {"height", ArgType::number}}},
      {"get_status_bar_position", CommandKind::sync, {}},
      {"set_status_bar_position", CommandKind::sync, {{"x", ArgType::number}, {"y", ArgType::number}}},
      {"reset_status_bar_position", CommandKind::sync, {}},
      {"set_status_bar_interactive", CommandKind::sync, {{"interactive", ArgType::boolean}}},
      {"get_backend_endpoint", CommandKind::sync, {}},
      {"get_preferences", CommandKind::async, {}},
      {"get_stt_runtime", CommandKind::async, {}},
      {"get_stt_setup_policy", CommandKind::sync, {}},
      {"patch_preferences", CommandKind::async, {{"update", ArgType::record, "PrefsUpdate"}}},
      {"get_history", CommandKind::async, {{"limit", ArgType::optional_signed}, {"before", ArgType::optional_signed}}},
      {"get_app_icon", CommandKind::async, {{"appKey", ArgType::string}}},
      {"get_app_identity", CommandKind::async, {{"appKey", ArgType::string}}},
      {"get_app_usage", CommandKind::async, {}},
      {"get_site_usage", CommandKind::async, {}},
      {"get_favicon", CommandKind::async, {{"host", ArgType::string}}},
      {"trigger_browser_automation", CommandKind::async, {{"appKey", ArgType::string}}},
      {"request_browser_automation", CommandKind::async, {}},
      {"browser_automation_status", CommandKind::async, {}},
      {"submit_edit_feedback",
       CommandKind::async,
       {{"recordingId", ArgType::string}, {"userKept", ArgType::string}, {"targetApp", ArgType::optional_string}}},
      {"toggle_recording", CommandKind::sync, {}},
      {"set_mode", CommandKind::sync, {{"key", ArgType::string}}},
      {"request_accessibility", CommandKind::sync, {}},
      {"request_input_monitoring", CommandKind::sync, {}},
      {"request_microphone", CommandKind::sync, {}},
      {"open_microphone_settings", CommandKind::sync, {}},
      {"open_accessibility_settings", CommandKind::sync, {}},
      {"open_input_monitoring_settings", CommandKind::sync, {}},
      {"screen_recording_granted", CommandKind::sync, {}},
      {"request_screen_recording", CommandKind::sync, {}},
      {"diagnose_ax", CommandKind::async, {{"delaySecs", ArgType::unsigned_integer}}},
      {"cloud_signup", CommandKind::async, {{"email", ArgType::string}, {"password", ArgType::string}}},
      {"store_enterprise_auth",
       CommandKind::async,
       {{"token", ArgType::string},
        {"email", ArgType::string},
        {"serverUrl", ArgType::string},
        {"orgName", ArgType::optional_string}}},
      {"start_enterprise_oauth_listener", CommandKind::async, {}},
      {"stop_enterprise_oauth_listener", CommandKind::sync, {}},
      {"clear_enterprise_auth", CommandKind::async, {}},
      {"get_enterprise_status", CommandKind::async, {}},
      {"list_workspaces", CommandKind::async, {}},
      {"get_profile_insights", CommandKind::async, {}},
      {"get_app_buckets", CommandKind::async, {}},
      {"set_app_bucket", CommandKind::async, {{"appKey", ArgType::string}, {"bucketKey", ArgType::string}}},
      {"activate_workspace", CommandKind::async, {{"orgId", ArgType::string}}},
      {"deactivate_workspace", CommandKind::async, {}},
      {"get_device_id", CommandKind::sync, {}},
      {"get_hostname", CommandKind::sync, {}},
      {"cloud_login", CommandKind::async, {{"email", ArgType::string}, {"password", ArgType::string}}},
      {"cloud_logout", CommandKind::async, {}},
      {"get_cloud_status", CommandKind::async, {}},
      {"get_debug_logs", CommandKind::sync, {}},
      {"get_performance_snapshot", CommandKind::sync, {}},
      {"paste_latest", CommandKind::sync, {}},
      {"retry_recording", CommandKind::sync, {{"audioId", ArgType::string}}},
      {"delete_recording", CommandKind::async, {{"id", ArgType::string}}},
      {"get_recording_audio_url", CommandKind::sync, {{"id", ArgType::string}}},
      {"get_recording_audio_bytes", CommandKind::async, {{"id", ArgType::string}}},
      {"download_recording_audio", CommandKind::async, {{"id", ArgType::string}, {"filename", ArgType::string}}},
      {"export_history", CommandKind::sync, {{"content", ArgType::string}, {"filename", ArgType::string}}},
      // The three that hand something to the desktop's opener watch it briefly for an early failure:
      // off the event loop, so no window waits on it.
      {"reveal_downloaded_file", CommandKind::async, {{"path", ArgType::string}}},
      {"reveal_saved_audio", CommandKind::async, {{"audioId", ArgType::string}}},
      {"download_meeting_audio", CommandKind::sync, {{"audioPath", ArgType::string}, {"filename", ArgType::string}}},
      {"get_pending_edits", CommandKind::async, {}},
      {"resolve_pending_edit", CommandKind::async, {{"id", ArgType::string}, {"action", ArgType::string}}},
      {"dismiss_pending_edit", CommandKind::async, {{"id", ArgType::string}}},
      {"list_vocabulary", CommandKind::async, {}},
      {"list_vocabulary_aliases", CommandKind::async, {}},
      {"add_vocabulary_term", CommandKind::async, {{"term", ArgType::string}}},
      {"delete_vocabulary_term", CommandKind::async, {{"term", ArgType::string}}},
      {"confirm_term",
       CommandKind::async,
       {{"term", ArgType::string},
        {"original", ArgType::string},
        {"action", ArgType::string},
        {"recordingId", ArgType::optional_string},
        {"context", ArgType::optional_string}}},
      {"confirm_batch",
       CommandKind::async,
       {{"items", ArgType::record_array, "ConfirmBatchItem"},
        {"recordingId", ArgType::optional_string},
        {"reviewSessionId", ArgType::optional_string}}},
      {"get_next_edit_review_session", CommandKind::async, {}},
      {"skip_edit_review_session", CommandKind::async, {{"sessionId", ArgType::string}}},
      {"block_correction", CommandKind::async, {{"variant", ArgType::string}, {"wrongReplacement", ArgType::string}}},
      {"reset_all_vocabulary", CommandKind::async, {}},
      {"star_vocabulary_term", CommandKind::async, {{"term", ArgType::string}}},
      {"patch_vocabulary_term",
       CommandKind::async,
       {{"term", ArgType::string},
        {"meaning", ArgType::optional_string},
        {"termType", ArgType::optional_string},
        {"exampleContext", ArgType::optional_string}}},
      {"send_invite_email", CommandKind::async, {{"to", ArgType::string}}},
      {"openai_connect", CommandKind::async, {}},
      {"openai_status", CommandKind::async, {}},
      {"openai_disconnect", CommandKind::async, {}},
      {"open_external", CommandKind::async, {{"url", ArgType::string}}},
      {"get_desktop_prefs", CommandKind::sync, {}},
      {"set_desktop_prefs", CommandKind::sync, {{"prefs", ArgType::record, "DesktopPrefs"}}},
      {"nemotron_model_status", CommandKind::sync, {{"variant", ArgType::string}}},
      {"download_nemotron_model", CommandKind::async, {{"variant", ArgType::string}}},
      {"delete_nemotron_model", CommandKind::sync, {{"variant", ArgType::string}}},
      {"local_model_inventory", CommandKind::sync, {}},
      {"choose_installed_local_model", CommandKind::sync, {{"model", ArgType::string}}},
      {"remove_unused_local_dictation_models", CommandKind::sync, {}},
      {"delete_all_local_speech_models", CommandKind::sync, {}},
      {"read_backend_log", CommandKind::async, {{"maxLines", ArgType::optional_unsigned}}},
      {"backend_log_location", CommandKind::sync, {}},
      {"open_log_folder", CommandKind::sync, {}},
      {"meeting_engine_start_session", CommandKind::async, {{"meetingId", ArgType::optional_string}}},
      {"meeting_engine_stop_session", CommandKind::async, {}},
      {"meeting_engine_toggle_mute", CommandKind::sync, {}},
      {"meeting_engine_get_live_transcript", CommandKind::async, {}},
      {"meeting_engine_get_status", CommandKind::async, {}},
      {"meeting_engine_get_processing_status", CommandKind::sync, {{"meetingId", ArgType::string}}},
      {"show_meeting_pill", CommandKind::sync, {}},
      {"hide_meeting_pill", CommandKind::sync, {}},
      {"focus_main_from_pill", CommandKind::sync, {}},
      {"meeting_settings_get", CommandKind::sync, {}},
      {"meeting_settings_set", CommandKind::sync, {{"key", ArgType::string}, {"value", ArgType::optional_string}}},
      {"meeting_list_whisper_models", CommandKind::sync, {}},
      {"meeting_cleanup_storage", CommandKind::sync, {}},
      {"meeting_whisper_model_catalog", CommandKind::sync, {}},
      {"meeting_cancel_model_download", CommandKind::sync, {{"name", ArgType::string}}},
      {"meeting_download_whisper_model", CommandKind::async, {{"name", ArgType::string}}},
      {"download_dictation_model", CommandKind::async, {}},
      {"dictation_model_status", CommandKind::sync, {}},
      {"delete_dictation_model", CommandKind::sync, {}},
      {"reclaim_old_models", CommandKind::sync, {}},
      {"meeting_download_silero_vad_model", CommandKind::async, {}},
      {"meeting_delete_silero_vad_model", CommandKind::sync, {}},
      {"silero_vad_model_status", CommandKind::sync, {}},
      {"meeting_delete_whisper_model", CommandKind::sync, {{"name", ArgType::string}}},
      {"meeting_cleanup_legacy_whisper_models", CommandKind::sync, {}},
      {"meeting_ensure_active_model", CommandKind::sync, {}},
      {"meeting_engine_get_cached_artifacts", CommandKind::sync, {{"meetingId", ArgType::optional_string}}},
      {"meeting_engine_get_cached_intelligence", CommandKind::sync, {{"meetingId", ArgType::optional_string}}},
      {"meeting_engine_generate_intelligence",
       CommandKind::async,
       {{"meetingId", ArgType::optional_string}, {"analysisContext", ArgType::optional_string}}},
      {"meeting_engine_chat",
       CommandKind::async,
       {{"requestId", ArgType::string},
        {"question", ArgType::string},
        {"summary", ArgType::optional_string},
        {"transcriptOverride", ArgType::optional_string},
        {"notes", ArgType::optional_string},
        {"meetingId", ArgType::optional_string}}},
      {"meeting_engine_generate_digest",
       CommandKind::async,
       {{"refs", ArgType::record_array, "DigestMeetingRef"}, {"missing", ArgType::optional_string}}},
      {"meeting_engine_digest_chat",
       CommandKind::async,
       {{"requestId", ArgType::string},
        {"question", ArgType::string},
        {"refs", ArgType::record_array, "DigestMeetingRef"},
        {"digestSummary", ArgType::optional_string}}},
      {"meeting_engine_list_digests", CommandKind::sync, {}},
      {"meeting_engine_get_digest", CommandKind::sync, {{"id", ArgType::string}}},
      {"meeting_engine_delete_digest", CommandKind::sync, {{"id", ArgType::string}}},
      {"meeting_engine_get_user_tags", CommandKind::sync, {{"meetingId", ArgType::string}}},
      {"meeting_engine_add_user_tag", CommandKind::sync, {{"meetingId", ArgType::string}, {"tag", ArgType::string}}},
      {"meeting_engine_remove_user_tag", CommandKind::sync, {{"meetingId", ArgType::string}, {"tag", ArgType::string}}},
      {"meeting_engine_get_meeting_overviews", CommandKind::sync, {{"meetingIds", ArgType::string_array}}},
      {"meeting_engine_list_meetings", CommandKind::sync, {}},
      {"meeting_engine_new_local_meeting", CommandKind::sync, {}},
      {"meeting_engine_clear_empty_meetings", CommandKind::sync, {}},
      {"meeting_engine_set_meeting_title",
       CommandKind::sync,
       {{"meetingId", ArgType::string}, {"title", ArgType::optional_string}}},
      {"meeting_engine_set_meeting_favorite",
       CommandKind::sync,
       {{"meetingId", ArgType::string}, {"favorite", ArgType::boolean}}},
      {"meeting_engine_set_meeting_hidden",
       CommandKind::sync,
       {{"meetingId", ArgType::string}, {"hidden", ArgType::boolean}}},
      {"meeting_engine_set_meeting_lark_doc",
       CommandKind::sync,
       {{"meetingId", ArgType::string}, {"url", ArgType::optional_string}}},
      {"meeting_engine_dismiss_ai_tag", CommandKind::sync, {{"meetingId", ArgType::string}, {"tag", ArgType::string}}},
      {"meeting_engine_cancel_processing", CommandKind::sync, {{"meetingId", ArgType::string}}},
      {"meeting_engine_delete_meeting_files", CommandKind::sync, {{"meetingId", ArgType::string}}},
      {"meeting_engine_take_discarded_meeting_ids", CommandKind::sync, {}},
      {"meeting_engine_get_notes", CommandKind::sync, {{"meetingId", ArgType::string}}},
      {"meeting_engine_set_notes", CommandKind::sync, {{"meetingId", ArgType::string}, {"notes", ArgType::string}}},
      {"meeting_engine_get_manual_actions", CommandKind::sync, {{"meetingId", ArgType::string}}},
      {"meeting_engine_set_manual_actions",
       CommandKind::sync,
       {{"meetingId", ArgType::string}, {"items", ArgType::record_array, "ManualAction"}}},
      {"meeting_engine_search_meetings",
       CommandKind::sync,
       {{"query", ArgType::string}, {"meetings", ArgType::record_array, "MeetingSearchInput"}}},
      {"meeting_engine_retranscribe", CommandKind::sync, {{"meetingId", ArgType::string}}},
      {"start_meeting_stt", CommandKind::sync, {}},
      {"stop_meeting_stt", CommandKind::sync, {}},
      {"toggle_meeting_mute", CommandKind::sync, {}},
      {"get_meeting_stt_status", CommandKind::sync, {}},
      {"get_diagnostics_upload", CommandKind::sync, {}},
      {"get_credential_store", CommandKind::sync, {}},
      {"get_sound_settings", CommandKind::sync, {}},

  };
  // Handed out by reference, so every caller looks at the same rows and none pays for a copy. The
  // language makes the first call's initialisation of a local static safe against concurrent
  // callers, and later calls just return the finished vector, so reading needs no lock as long as
  // nothing modifies it.
  return commands;
}

}  // namespace

// Tells whether leaving the argument out is an error. For kelo_send, message is a plain string and
// gives true, while threadId is an optional_string and gives false, so a payload with only message
// is accepted. Records and both array types have no optional form: confirm_batch must be sent its
// items key, although recordingId and reviewSessionId may be missing. An argument that is not
// required may also be sent as null, which counts as no value.
bool ArgSpec::required() const {
  // Only the optional types are listed, and the default covers the rest. A newly added optional
  // type must be put in this list by hand: otherwise it falls to the default and counts as
  // required, and because there is a default the compiler has no unhandled case to warn about.
  switch (type) {
    case ArgType::optional_string:
    case ArgType::optional_boolean:
    case ArgType::optional_signed:
    case ArgType::optional_unsigned: return false;
    // Unlisted types lean to the strict side: a missing key is then reported to the page rather
    // than passed on to a command body that expects a value.
    default: return true;
  }
}

// The span holds only a pointer and a length, so it relies on table() returning a reference to the
// static vector. If table() returned a vector by value, this would still compile, because a span
// of const elements accepts a temporary, but the view would dangle as soon as the function
// returned. Callers may keep the span until the statics are destroyed at program exit.
std::span<const CommandSpec> command_table() { return table(); }

// Finds a row by comparing names from the top and returns its position rather than a pointer or a
// copy. The match is exact and case-sensitive, so "Bootstrap" does not find "bootstrap". Position
// 0 is a real hit, the one for "bootstrap", so a caller has to test whether the optional holds a
// value and not whether the number is non-zero.
std::optional<std::size_t> find_command(std::string_view name) {
  const auto& commands = table();
  // A plain scan whose cost grows with the row's position, at worst one comparison for each row.
  // It needs no sorted order, which leaves the table free to keep related commands together.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // For "kelo_send" the five rows before it fail to match and the sixth returns 5. Should two
    // rows ever share a name, the earlier one wins and the later one can never be reached through
    // this lookup.
    if (commands[i].name == name) return i;
  }
  // An unknown name is an ordinary answer here, not a panic, since a name may come from outside
  // the program; the caller decides how to report it.
  return std::nullopt;
}

// Gives the text for a command kind. The views point at string literals, which live for the whole
// run, so callers can store them without copying.
std::string_view kind_name(CommandKind kind) {
  // There is no default on purpose of the check it allows: with the usual switch warnings on, a
  // compiler can point out an enumerator added to CommandKind but not given a text here.
  switch (kind) {
    case CommandKind::sync: return "sync";
    // Kept apart from plain sync because the call is answered while its work goes on in a task, as
    // with kelo_send and developer_problem_choose_project. The text itself contains a comma, which
    // matters to anyone joining these names into a comma-separated list.
    case CommandKind::sync_starts_task: return "sync, starts a task";
    case CommandKind::async: return "async";
  }
  // Reached only when the value matches no case above, for instance an integer cast to the enum.
  // The panic must not return: control running off the end of a function that returns a value is
  // undefined behaviour.
  support::panic("unknown command kind");
}

// Gives the text for an argument type, again as views of literals. The texts that begin with
// "optional" are those of exactly the four types for which ArgSpec::required returns false, so a
// change to one function should be matched in the other.
std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::string: return "string";
    case ArgType::optional_string: return "optional string";
    case ArgType::boolean: return "boolean";
    case ArgType::optional_boolean: return "optional boolean";
    case ArgType::number: return "number";
    // Signed and unsigned integers have separate types because they are held and read differently:
    // get_history's limit and before come out as std::int64_t, while read_backend_log's maxLines
    // comes out as std::uint64_t. Asking for one through the other's accessor panics, so changing
    // a row's type means changing the body that reads it.
    case ArgType::optional_signed: return "optional signed integer";
    case ArgType::optional_unsigned: return "optional unsigned integer";
    case ArgType::unsigned_integer: return "unsigned integer";
    case ArgType::string_array: return "array of strings";
    // The text names only the general shape. Which record is meant, such as "PrefsUpdate" for the
    // update argument of patch_preferences, stands in the argument's own row and has to be taken
    // from there.
    case ArgType::record: return "record";
    case ArgType::record_array: return "array of records";
  }
  // As in kind_name, this catches a value outside the listed enumerators and keeps the function
  // from ending without a result.
  support::panic("unknown argument type");
}

}  // namespace hesk::commands
