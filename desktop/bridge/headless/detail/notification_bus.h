#pragma once
// The freedesktop notification service on a session bus: whether one answers there, and showing a
// notification through it. Each call opens its own connection to `address`, so nothing outlives it.

#include <chrono>
#include <string>

#include "support/base/result.h"

namespace hesk::headless::detail {

inline constexpr const char* kNotificationService = "org.freedesktop.Notifications";

// Failure guard for one call on the bus; a live service answers in milliseconds.
inline constexpr std::chrono::milliseconds kNotificationCallLimit{3000};

// True when a program holds the service's name on the bus or the bus can start one for it.
support::Result<bool> notification_service_present(const std::string& address);

// Shows one notification from `application`; an error when no service takes it.
support::Result<void> send_notification(const std::string& address, const std::string& application,
                                        const std::string& title, const std::string& body);

}  // namespace hesk::headless::detail
