/*
 * Gathers one snapshot of what can be read from the focused application and describes its records
 * for JSON. The collector asks the accessibility worker for the process, the focus, the value and
 * the selection in turn, then reads the clipboard. A step that fails leaves its field empty and
 * the next one still runs.
 */
#include "paster/ax_diagnostics.h"

namespace hesk::paster {

// The quoted names are the JSON keys, so renaming one changes what readers of the record receive.
support::json::RecordDescriptor<AxMethodResult> AxMethodResult::describe() {
  namespace json = support::json;
  return json::record("AxMethodResult", json::field("method", &AxMethodResult::method),
                      json::field("label", &AxMethodResult::label), json::field("ok", &AxMethodResult::ok),
                      json::field("text", &AxMethodResult::text), json::field("err", &AxMethodResult::err));
}

support::json::RecordDescriptor<AxDiagnostics> AxDiagnostics::describe() {
  namespace json = support::json;
  return json::record(
      "AxDiagnostics", json::field("ax_trusted", &AxDiagnostics::ax_trusted),
      json::field("app_name", &AxDiagnostics::app_name), json::field("app_pid", &AxDiagnostics::app_pid),
      json::field("element_role", &AxDiagnostics::element_role), json::field("attributes", &AxDiagnostics::attributes),
      json::field("methods", &AxDiagnostics::methods), json::field("clipboard", &AxDiagnostics::clipboard));
}

namespace {

// Success is derived from the text being present: an empty string still counts as ok, and a
// missing one gives ok false with err left unset.
AxMethodResult method_result(std::string method, std::string label, std::optional<std::string> text) {
  AxMethodResult result{std::move(method), std::move(label), text.has_value(), std::move(text), std::nullopt};
  return result;
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

AxDiagnostics collect_ax_diagnostics(UiaWorker& worker, ClipboardAccess& clipboard) {
  AxDiagnostics out;
  out.app_pid = worker.foreground_process_id();
  if (auto focus = worker.describe_focus(kDiagnosticsLimit)) {
    out.app_name = non_empty(std::move(focus->name));
    out.element_role = non_empty(std::move(focus->control_type));
  }
  // Passing false and no process id asks for a read that is limited neither to the focused element
  // nor to one process.
  out.methods.push_back(
      method_result("value", "Value / Text pattern", worker.uia_read_focused(false, std::nullopt, kDiagnosticsLimit)));
  out.methods.push_back(method_result("selection", "Selected text", worker.uia_read_selection(kDiagnosticsLimit)));
  // The clipboard is closed only after a successful open. A failed open and a clipboard without
  // text both leave an empty string.
  if (clipboard.open_clipboard_with_retry()) {
    out.clipboard = clipboard.read_clipboard_text().value_or(std::string());
    clipboard.close_clipboard();
  }
  return out;
}

}  // namespace hesk::paster
