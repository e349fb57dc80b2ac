/*
 * Opens one fixed settings URI through the caller's opener, discarding the result.
 */
#include "paster/privacy_settings.h"

namespace hesk::paster {

void open_privacy_settings(platform::UriOpener& opener) { (void)opener.open(kPrivacySettingsUri); }

}  // namespace hesk::paster
