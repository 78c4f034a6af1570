// What the application is: its identity, its page's security policy and the
// addresses it opens. Nothing here is read at run time or set by the user.
#pragma once

#include <string_view>

namespace quenda::app {

inline constexpr std::string_view kIdentifier = "com.kestrava.quenda";
inline constexpr std::string_view kProductName = "Quenda";

// The page may style itself inline, show its own images and data URLs, and
// talk only to the desktop layer's two IPC endpoints. Script sources are the
// digests of the page's scripts, added by the desktop layer from the build.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost";

// The product's web site (tray "about"), the virtual cable driver's download
// page ("open_driver_download") and the system's microphone privacy page
// ("open_privacy_settings"; a Windows settings address that nothing on Linux
// handles, so opening it fails and the failure is dropped).
inline constexpr std::string_view kSiteUrl = "https://quenda.kestrava.com";
inline constexpr std::string_view kDriverDownloadUrl = "https://vb-audio.com/Cable/";
inline constexpr std::string_view kPrivacySettingsUrl = "ms-settings:privacy-microphone";

}  // namespace quenda::app
