#pragma once
// Which window a page request opens, and the page with the bridge's scripts put in front of
// everything the page runs.

#include <string>
#include <string_view>

#include "desktop/config/asset_http.h"

namespace hesk::bridge::detail {

// The window a page address opens, by its query (the fragment never reaches the server):
// "view=meeting-pill" the meeting pill, "view=statusbar" (or a "statusbar" key) the status
// bar, anything else the main window. Mirrors how the page picks its root.
std::string_view label_for_page(const config::HeaderList& query);

// The contract's page of `label` with its query and without its fragment
// ("/index.html?view=statusbar"); empty for an unknown label.
std::string page_path(std::string_view label);

// The address that opens `label` with `code`: the page, "launch=<code>" in its query, then its
// fragment. Empty for an unknown label.
std::string launch_address(std::string_view origin, std::string_view label, std::string_view code);

// `html` with the two injected scripts at the start of its head (else of its html element,
// else of the document after its doctype); `meta_json` goes, escaped, into the first script's
// attribute.
std::string inject_bridge(std::string_view html, std::string_view meta_json);

// `html` with a notice at the start of its body (else at its end) saying that the page runs as a
// preview, with nothing of the program behind it, and how to get an address that opens it live.
std::string inject_preview_notice(std::string_view html);

// Text safe inside a double-quoted HTML attribute.
std::string attribute_escaped(std::string_view text);

}  // namespace hesk::bridge::detail
