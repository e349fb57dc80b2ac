#pragma once
// Opening the system's privacy settings page, where the user grants accessibility access.

#include "platform/uri/uri_opener.h"

namespace hesk::paster {

inline constexpr const char* kPrivacySettingsUri = "ms-settings:privacy";

// Hands the page to the URI opener without waiting; a failure is ignored (the user can open the
// page by hand, and there is nothing useful to tell them).
void open_privacy_settings(platform::UriOpener& opener);

}  // namespace hesk::paster
