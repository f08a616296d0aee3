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

  // A new document forgets the listeners of the old one, and what the old
  // one was sent.
  void reset_listeners();
  bool has_listeners(std::string_view event) const;

  // The script that delivers `payload` of `event` to the page, or none when
  // the page would learn nothing: it already received that very payload
  // last, or it listens to no such event yet. In the last case the payload
  // is kept, and goes to the page when it starts to listen (through the
  // sink), so a page that asked for its first state before it listened
  // misses no change made in between.
  std::optional<std::string> event_script(std::string_view event, const std::string& payload);
  using PageSink = std::function<void(const std::string& script)>;
  void set_page_sink(PageSink sink);

 private:
  void builtin(Invoke& call);

  struct EventFeed {
    std::optional<std::string> sent;    // the last payload the page received
    std::optional<std::string> missed;  // the last one it could not receive
  };

  Permissions permissions_;
  InvokeHandler agent_commands_;
  PageSink page_sink_;
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
  std::map<std::string, EventFeed, std::less<>> feeds_;
};

// Serving the page's requests is the asset table's rule (manifest/assets.hpp).
using qmr::AssetLookup;
using qmr::serve_asset;
using qmr::ServedAsset;

std::string content_type_for(std::string_view path);

}  // namespace qmr::shell
