/*
 * Fills the pairing record from the server's answer.
 */
#include "core/pairing.hpp"

#include <utility>

namespace qmr {

std::string pairing_link(std::string_view code) {
  std::string link(kPairingLinkPrefix);
  link += code;
  return link;
}

PairingInfo make_pairing_info(std::string code, std::string expires_at) {
  PairingInfo p;
  // Built first, because the next line moves `code` away.
  p.url = pairing_link(code);
  p.code = std::move(code);
  p.expires_at = std::move(expires_at);
  return p;
}

}  // namespace qmr
