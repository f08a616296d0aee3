// The four calls to the server's HTTP API and the one rule that turns an
// answer into a value or an ApiError.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "api/api_error.hpp"
#include "api/records.hpp"
#include "core/core.hpp"
#include "platform/net/http_client.hpp"
#include "support/runtime.hpp"

namespace qmr::api {

inline constexpr std::string_view kRegisterPath = "/v1/computers";
inline constexpr std::string_view kComputerMePath = "/v1/computers/me";
inline constexpr std::string_view kPairingCodePath = "/v1/computers/me/pairing-code";
inline constexpr std::string_view kPhonesPath = "/v1/computers/me/phones/";

// POST /v1/computers, no token.
rt::Task<ApiResult<Credentials>> register_computer(Core& core, RegisterRequest request);
// GET /v1/computers/me.
rt::Task<ApiResult<ComputerMe>> fetch_computer_me(Core& core, std::string token);
// POST /v1/computers/me/pairing-code, no body.
rt::Task<ApiResult<PairingCode>> fetch_pairing_code(Core& core, std::string token);
// DELETE /v1/computers/me/phones/<id>; any JSON answer is accepted and dropped.
rt::Task<ApiResult<std::monostate>> delete_phone(Core& core, std::string token, std::string phone_id);

// The response rule for the record calls, apart from the transport; exposed
// for the tests and the fuzzers.
template <class T>
ApiResult<T> read_record_answer(const net::HttpResponse& r, Result<T> (*decode)(std::string_view));
ApiResult<std::monostate> read_removal_answer(const net::HttpResponse& r);

}  // namespace qmr::api
