/*
 * Opens the WebKitGTK library at run time and fills a table of function pointers, one dlsym lookup
 * per name in QMR_WEBKIT_CALLS, stopping at the first name that is missing.
 */
#include "platform/shell/webkit_api.hpp"

#include <dlfcn.h>

namespace qmr::shell {

namespace {

constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

Result<const WebKitApi*> resolve() {
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return fail(std::string("WebKitGTK introuvable : ") + (why ? why : kLibrary));
  }
  static WebKitApi api;
  // The library's own scope (its dependencies included) answers: JSC and
  // libsoup come with it.
#define QMR_WEBKIT_RESOLVE(name)                                                \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, #name));         \
  if (api.name == nullptr) return fail(std::string("WebKitGTK incomplet : ") + #name);
  QMR_WEBKIT_CALLS(QMR_WEBKIT_RESOLVE)
#undef QMR_WEBKIT_RESOLVE
  return static_cast<const WebKitApi*>(&api);
}

}  // namespace

Result<const WebKitApi*> load_webkit() {
  // The static keeps a failure as well as a success: later calls return the same error without
  // trying again.
  static const Result<const WebKitApi*> loaded = resolve();
  return loaded;
}

}  // namespace qmr::shell
