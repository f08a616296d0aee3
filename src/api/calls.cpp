/*
 * Sends the API requests and turns their answers into values or ApiErrors. The record calls go
 * through record_call, which resolves the path against core.api_base, sends, and hands the
 * response to read_record_answer; delete_phone builds its own URL and uses read_removal_answer, as
 * it expects no record. Transport, body and decoding failures come out as Unreachable, while a
 * status outside 2xx becomes TokenRefused or HttpStatus.
 */
#include "api/calls.hpp"

#include <optional>
#include <utility>

#include "platform/net/url.hpp"

namespace qmr::api {

namespace {

// A base that cannot take a path never comes from the setup step; should one
// slip through, the call fails instead of the agent.
constexpr const char* kBadBase = "chemin d'API valide";

// 401 is tested first because it is also outside 2xx and would otherwise come out as a plain
// HttpStatus: 401 gives TokenRefused, 404 gives HttpStatus 404 and 204 gives no error.
std::optional<ApiError> status_error(const net::HttpResponse& r) {
  if (r.status == 401) return ApiError::token_refused();
  if (r.status < 200 || r.status > 299) return ApiError::http_status(r.status);
  return std::nullopt;
}

net::HttpRequest make_request(std::string method, std::string url, const std::optional<std::string>& token) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (token) req.headers.push_back({"authorization", "Bearer " + *token, true});
  return req;
}

// core is held by reference while the request is under way, so it must outlive the task.
rt::Task<Result<net::HttpResponse>> send(Core& core, net::HttpRequest req) {
  QMR_CHECK(core.http != nullptr, "Core sans client HTTP");
  co_return co_await core.http->send(std::move(req));
}

// The record calls differ only in method, path, token, body and decoder. path is a view, and the
// callers here pass constants, so it stays valid for the life of the coroutine.
template <class T>
rt::Task<ApiResult<T>> record_call(Core& core, std::string method, std::string_view path,
                                   std::optional<std::string> token, std::optional<std::string> json_body,
                                   Result<T> (*decode)(std::string_view)) {
  auto url = net::resolve_api_path(core.api_base, path);
  if (!url) co_return ApiError::unreachable(kBadBase);
  net::HttpRequest req = make_request(std::move(method), std::move(*url), token);
  if (json_body) {
    req.headers.push_back({"content-type", "application/json", false});
    req.body = std::move(json_body);
  }
  auto answer = co_await send(core, std::move(req));
  if (!answer.ok()) co_return ApiError::unreachable(answer.error());
  co_return read_record_answer(answer.value(), decode);
}

}  // namespace

// The status is judged before the body, so an error answer is reported by its status even when its
// body failed to arrive or is not JSON.
template <class T>
ApiResult<T> read_record_answer(const net::HttpResponse& r, Result<T> (*decode)(std::string_view)) {
  if (auto e = status_error(r)) return *e;
  // A 204 has no body to decode: the record is read from "null", which fails
  // with the reader's usual message.
  if (r.status == 204) return map_decode_error(decode("null"));
  if (r.body_error) return ApiError::unreachable(*r.body_error);
  return map_decode_error(decode(r.body));
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here; a new record type needs its own line.
template ApiResult<Credentials> read_record_answer(const net::HttpResponse&, Result<Credentials> (*)(std::string_view));
template ApiResult<ComputerMe> read_record_answer(const net::HttpResponse&, Result<ComputerMe> (*)(std::string_view));
template ApiResult<PairingCode> read_record_answer(const net::HttpResponse&, Result<PairingCode> (*)(std::string_view));

ApiResult<std::monostate> read_removal_answer(const net::HttpResponse& r) {
  if (auto e = status_error(r)) return *e;
  // Nothing is decoded here, so an empty 204 is a success, where read_record_answer turns it into
  // a decoding failure.
  if (r.status == 204) return std::monostate{};
  if (r.body_error) return ApiError::unreachable(*r.body_error);
  // The content is dropped, but it must be one complete JSON value: {} passes, an empty body or an
  // HTML page does not.
  if (!json::is_single_value(r.body)) return ApiError::unreachable("error decoding response body");
  return std::monostate{};
}

rt::Task<ApiResult<Credentials>> register_computer(Core& core, RegisterRequest request) {
  co_return co_await record_call<Credentials>(core, "POST", kRegisterPath, std::nullopt,
                                              write_register_request(request), &decode_credentials);
}

rt::Task<ApiResult<ComputerMe>> fetch_computer_me(Core& core, std::string token) {
  co_return co_await record_call<ComputerMe>(core, "GET", kComputerMePath, std::move(token), std::nullopt,
                                             &decode_computer_me);
}

rt::Task<ApiResult<PairingCode>> fetch_pairing_code(Core& core, std::string token) {
  co_return co_await record_call<PairingCode>(core, "POST", kPairingCodePath, std::move(token), std::nullopt,
                                              &decode_pairing_code);
}

rt::Task<ApiResult<std::monostate>> delete_phone(Core& core, std::string token, std::string phone_id) {
  // The id is appended after resolution: resolving would normalise the
  // segment's percent-encoding and could let a "/" in the id split it.
  auto url = net::resolve_api_path(core.api_base, kPhonesPath);
  if (!url) co_return ApiError::unreachable(kBadBase);
  *url += net::encode_path_segment(phone_id);
  auto answer = co_await send(core, make_request("DELETE", std::move(*url), std::move(token)));
  if (!answer.ok()) co_return ApiError::unreachable(answer.error());
  co_return read_removal_answer(answer.value());
}

}  // namespace qmr::api
