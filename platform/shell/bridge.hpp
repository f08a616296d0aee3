// The page bridge without GTK: the script injected into our pages, the
// messages they post, the built-in commands with their permission check, the
// event listeners of the page, and the serving of the embedded assets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/assets.hpp"
#include "platform/shell/bridge_message.hpp"
#include "platform/shell/shell.hpp"

namespace qmr::shell {

// Which built-in commands a window may invoke, and which URLs the opener may
// open for the page.
struct Permissions {
  std::function<bool(std::string_view window_label, std::string_view command_key)> allows;
  std::function<bool(std::string_view url)> url_in_scope;
};

// Commands of the page: the shell's built-ins (named "plugin:<area>|<command>")
// after the permission check, the agent's commands to the invoke handler.
class Bridge {
 public:
  Bridge(Permissions permissions, InvokeHandler agent_commands);

  // One message from the page loaded at `page_uri` in window `window_label`.
  // `answer` settles the call; it may be called later and from any thread.
  // Messages from other pages and malformed messages are dropped.
  void on_message(std::string_view page_uri, const std::string& window_label, std::string_view text,
                  const std::shared_ptr<App>& app, Responder::Sink answer);

  // A new document forgets the listeners of the old one.
  void reset_listeners();
  bool has_listeners(std::string_view event) const;

 private:
  void builtin(Invoke& call);

  Permissions permissions_;
  InvokeHandler agent_commands_;
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

// Serving the page's requests is the asset table's rule (manifest/assets.hpp).
using qmr::AssetLookup;
using qmr::serve_asset;
using qmr::ServedAsset;

std::string content_type_for(std::string_view path);

}  // namespace qmr::shell
