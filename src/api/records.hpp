// The records exchanged with the server's HTTP API, their readers and the
// one record the agent writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_reader.hpp"
#include "core/app_state.hpp"
#include "support/result.hpp"

namespace qmr::api {

// The registration body.
struct RegisterRequest {
  std::string name;
  std::string platform;
  std::string kind;
  std::optional<std::string> os_version;
};

// Compact JSON, keys in the order name, platform, kind, osVersion.
std::string write_register_request(const RegisterRequest& r);

struct Credentials {
  std::string id;
  std::string token;
  bool operator==(const Credentials&) const = default;
};

struct ComputerMe {
  ComputerView computer;
  std::vector<PhoneView> phones;
  std::vector<ComputerView> other_computers;
  bool operator==(const ComputerMe&) const = default;
};

struct PairingCode {
  std::string code;
  std::string expires_at;
  bool operator==(const PairingCode&) const = default;
};

extern const json::Record<ComputerView> kComputerViewRecord;
extern const json::Record<PhoneView> kPhoneViewRecord;
extern const json::Record<ComputerMe> kComputerMeRecord;
extern const json::Record<Credentials> kCredentialsRecord;
extern const json::Record<PairingCode> kPairingCodeRecord;

bool deserialize_computer_view(json::Reader& r, ComputerView& out);
bool deserialize_phone_view(json::Reader& r, PhoneView& out);

// Each appends its record's description ("struct ComputerView").
void expecting_computer_view(std::string& out);
void expecting_phone_view(std::string& out);
void expecting_computer_me(std::string& out);
void expecting_credentials(std::string& out);
void expecting_pairing_code(std::string& out);

// Whole-body decoders; a failure is the reader's message with its position.
Result<ComputerMe> decode_computer_me(std::string_view body);
Result<Credentials> decode_credentials(std::string_view body);
Result<PairingCode> decode_pairing_code(std::string_view body);

}  // namespace qmr::api
