/*
 * Turns one accessibility request into calls on the client and packs the result into a reply.
 * handle_uia_request picks the reader, and each reader asks the client afresh for the focused
 * element, so nothing is kept from one request to the next. The password check comes before an
 * element's value or text is asked for. A read tries the element's value, then its document text
 * and, unless it is a fast one, a bounded search below it; selecting text builds on that same
 * read.
 */
#include "paster/uia_handlers.h"

#include <array>
#include <memory>

#include "support/base/text.h"

namespace hesk::paster {

namespace {

using platform::AccessibleElement;

// The position is the id minus 50000, so the order must follow the ids: 50004 gives index 4,
// "Edit", and 50030 gives index 30, "Document". The 41 entries cover 50000 to 50040.
constexpr std::array<std::string_view, 41> kControlTypeNames = {
    "Button", "Calendar", "CheckBox",  "ComboBox",     "Edit",        "Hyperlink", "Image",    "ListItem", "List",
    "Menu",   "MenuBar",  "MenuItem",  "ProgressBar",  "RadioButton", "ScrollBar", "Slider",   "Spinner",  "StatusBar",
    "Tab",    "TabItem",  "Text",      "ToolBar",      "ToolTip",     "Tree",      "TreeItem", "Custom",   "Group",
    "Thumb",  "DataGrid", "DataItem",  "Document",     "SplitButton", "Window",    "Pane",     "Header",   "HeaderItem",
    "Table",  "TitleBar", "Separator", "SemanticZoom", "AppBar"};

bool is_password(AccessibleElement& element) { return element.is_password().value_or(false); }

// The value interface's value when not empty (spaces count as a value).
std::optional<std::string> value_read(AccessibleElement& element) {
  auto value = element.value();
  if (value && !value->empty()) return value;
  return std::nullopt;
}

// The whole document text when it is not blank; returned untrimmed.
std::optional<std::string> text_read(AccessibleElement& element) {
  auto text = element.text();
  if (!text) return std::nullopt;
  auto range = text->document_range();
  if (!range) return std::nullopt;
  auto content = range->text();
  if (!content || support::trim(*content).empty()) return std::nullopt;
  return content;
}

// An empty value gives the text interface its turn, but a value made of spaces is returned and the
// text is not asked for.
std::optional<std::string> value_or_text(AccessibleElement& element) {
  if (auto value = value_read(element)) return value;
  return text_read(element);
}

// Depth first under `parent`, whose children are at `level`, one walker step per child. The
// whole search ends with no text before the step that would fetch a child past
// kMaxSearchVisits: every step is a call into the target, and the limit bounds those calls.
struct Search {
  platform::AccessibleTreeWalker& walker;
  std::size_t visits = 0;
  // Tells the outer levels that the limit was reached, since under() gives the same empty answer
  // for a branch that simply held no text.
  bool exhausted = false;

  std::optional<std::string> under(AccessibleElement& parent, std::size_t level) {
    // Children of the focused element are level 1, so level 4 is still visited and a call with
    // level 5 returns without a walker step.
    if (level > kMaxSearchDepth) return std::nullopt;
    std::shared_ptr<AccessibleElement> child;
    for (bool first = true;; first = false) {
      if (visits == kMaxSearchVisits) {
        exhausted = true;
        return std::nullopt;
      }
      child = first ? walker.first_child(parent) : walker.next_sibling(*child);
      if (!child) return std::nullopt;
      // A step that found no child has returned already and is not counted.
      ++visits;
      if (!is_password(*child)) {
        if (auto found = value_or_text(*child)) return found;
      }
      if (auto found = under(*child, level + 1)) return found;
      if (exhausted) return std::nullopt;
    }
  }
};

}  // namespace

std::string_view control_type_name(std::int32_t id) {
  if (id < platform::kControlTypeFirst || id > platform::kControlTypeLast) return {};
  return kControlTypeNames[static_cast<std::size_t>(id - platform::kControlTypeFirst)];
}

std::optional<std::string> read_focused(platform::AutomationClient& client, bool fast,
                                        std::optional<std::uint32_t> expected_pid) {
  auto focused = client.focused_element();
  if (!focused) return std::nullopt;
  if (expected_pid) {
    auto pid = focused->process_id();
    // An element whose process cannot be told is refused just like one of another process.
    if (!pid || *pid != *expected_pid) return std::nullopt;
  }
  if (is_password(*focused)) return std::nullopt;
  if (auto found = value_or_text(*focused)) return found;
  if (fast) return std::nullopt;
  std::unique_ptr<platform::AccessibleTreeWalker> walker = client.tree_walker();
  if (!walker) return std::nullopt;
  // Search keeps a reference to the walker, so `walker` has to live until under() returns.
  return Search{*walker}.under(*focused, 1);
}

std::optional<std::string> read_selection(platform::AutomationClient& client) {
  auto focused = client.focused_element();
  if (!focused || is_password(*focused)) return std::nullopt;
  auto text = focused->text();
  if (!text) return std::nullopt;
  auto ranges = text->selection();
  // Just the first range is read, however many are selected.
  if (!ranges || ranges->empty() || !ranges->front()) return std::nullopt;
  auto content = ranges->front()->text();
  if (!content || support::trim(*content).empty()) return std::nullopt;
  return content;
}

// Without a focused element there is no answer at all; a focused element with no name or an
// unlisted type still gives one, with an empty string in that place.
std::optional<FocusName> describe_focus(platform::AutomationClient& client) {
  auto focused = client.focused_element();
  if (!focused) return std::nullopt;
  FocusName info;
  info.name = focused->name().value_or(std::string());
  if (auto id = focused->control_type()) info.control_type = std::string(control_type_name(*id));
  return info;
}

bool select_text(platform::AutomationClient& client, std::string_view text) {
  if (text.empty()) return false;
  auto value = read_focused(client, false, std::nullopt);
  if (!value) return false;

  // Only a text that occurs exactly once can be selected without guessing which one is meant.
  std::size_t occurrences = 0;
  // Moving on by one, not by the length of the text, counts overlapping matches too: "aa" in "aaa"
  // is found at 0 and at 1, so it is refused.
  for (std::size_t at = value->find(text); at != std::string::npos; at = value->find(text, at + 1)) {
    if (++occurrences > 1) return false;
  }
  if (occurrences != 1) return false;

  // The value may have come from a descendant, and the focus may have moved since. The focused
  // element is asked for again, and the text must turn up in its own document range or nothing is
  // selected.
  auto focused = client.focused_element();
  if (!focused || is_password(*focused)) return false;
  auto pattern = focused->text();
  if (!pattern) return false;
  auto document = pattern->document_range();
  if (!document) return false;
  auto found = document->find_text(text);
  if (!found) return false;
  auto found_text = found->text();
  // The range has to read back exactly the wanted text before it becomes the selection.
  if (!found_text || *found_text != text) return false;
  return found->select();
}

UiaReply handle_uia_request(platform::AutomationClient& client, const UiaRequest& request) {
  if (const auto* r = std::get_if<ReadFocused>(&request)) return Text{read_focused(client, r->fast, r->expected_pid)};
  if (std::holds_alternative<ReadSelection>(request)) return Text{read_selection(client)};
  if (std::holds_alternative<DescribeFocus>(request)) return FocusInfo{describe_focus(client)};
  // SelectText is the one alternative left here. A new request type needs its own branch above, or
  // std::get throws.
  return Selected{select_text(client, std::get<SelectText>(request).text)};
}

// A SelectText request gets a Text as well; UiaWorker::select_text finds no Selected in it and
// answers false.
UiaReply unavailable_reply(const UiaRequest& request) {
  if (std::holds_alternative<DescribeFocus>(request)) return FocusInfo{};
  return Text{};
}

}  // namespace hesk::paster
