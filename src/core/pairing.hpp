// The pairing code as the page shows it: the code and the link that the
// phone app scans as a QR code.
#pragma once

#include <string>
#include <string_view>

#include "core/app_state.hpp"

namespace qmr {

inline constexpr std::string_view kPairingLinkPrefix = "quillmere://pair/";

// "quillmere://pair/" followed by the code exactly as the server gave it.
std::string pairing_link(std::string_view code);

PairingInfo make_pairing_info(std::string code, std::string expires_at);

}  // namespace qmr
