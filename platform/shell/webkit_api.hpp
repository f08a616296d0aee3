// WebKitGTK, loaded at run time by the window's process only. The agent's own
// process links GTK for its tray icon but never maps the web engine (some
// 35 MB of libraries, relocations and speech voices that WebKit pulls in).
// The declarations come from WebKitGTK's headers; calls go through this table.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "support/result.hpp"

namespace qmr::shell {

#define QMR_WEBKIT_CALLS(X)                                         \
  X(webkit_web_view_get_type)                                       \
  X(webkit_web_view_load_uri)                                       \
  X(webkit_web_view_get_uri)                                        \
  X(webkit_web_view_get_settings)                                   \
  X(webkit_web_view_evaluate_javascript)                            \
  X(webkit_web_view_evaluate_javascript_finish)                     \
  X(webkit_website_data_manager_new_ephemeral)                      \
  X(webkit_web_context_new_with_website_data_manager)               \
  X(webkit_web_context_set_cache_model)                             \
  X(webkit_web_context_register_uri_scheme)                         \
  X(webkit_web_context_get_security_manager)                        \
  X(webkit_security_manager_register_uri_scheme_as_secure)          \
  X(webkit_security_manager_register_uri_scheme_as_cors_enabled)    \
  X(webkit_user_content_manager_new)                                \
  X(webkit_user_content_manager_register_script_message_handler)    \
  X(webkit_user_content_manager_add_script)                         \
  X(webkit_user_script_new)                                         \
  X(webkit_user_script_unref)                                       \
  X(webkit_settings_set_enable_developer_extras)                    \
  X(webkit_settings_set_javascript_can_open_windows_automatically)  \
  X(webkit_settings_set_enable_back_forward_navigation_gestures)    \
  X(webkit_settings_set_hardware_acceleration_policy)               \
  X(webkit_settings_set_enable_write_console_messages_to_stdout)    \
  X(webkit_uri_scheme_request_get_uri)                              \
  X(webkit_uri_scheme_request_get_path)                             \
  X(webkit_uri_scheme_request_finish_error)                         \
  X(webkit_uri_scheme_request_finish_with_response)                 \
  X(webkit_uri_scheme_response_new)                                 \
  X(webkit_uri_scheme_response_set_status)                          \
  X(webkit_uri_scheme_response_set_content_type)                    \
  X(webkit_uri_scheme_response_set_http_headers)                    \
  X(webkit_policy_decision_use)                                     \
  X(webkit_policy_decision_ignore)                                  \
  X(webkit_navigation_policy_decision_get_navigation_action)        \
  X(webkit_navigation_action_get_request)                           \
  X(webkit_uri_request_get_uri)                                     \
  X(webkit_javascript_result_get_js_value)                          \
  X(jsc_value_is_string)                                            \
  X(jsc_value_to_string)                                            \
  X(soup_message_headers_new)                                       \
  X(soup_message_headers_append)

struct WebKitApi {
#define QMR_WEBKIT_MEMBER(name) decltype(&::name) name = nullptr;
  QMR_WEBKIT_CALLS(QMR_WEBKIT_MEMBER)
#undef QMR_WEBKIT_MEMBER
};

// Loads the library once and resolves every call; an error names what is
// missing.
Result<const WebKitApi*> load_webkit();

}  // namespace qmr::shell
