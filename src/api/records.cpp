/*
 * Maps the server's JSON bodies onto the API records and writes the registration body. A decode_*
 * function hands the body to json::decode, which walks the field table behind the matching record;
 * nested objects and lists go through the same Reader, so the first failure inside them ends the
 * whole decode. The tables and records are constants with no other state behind them.
 */
#include "api/records.hpp"

#include "core/json_write.hpp"

namespace qmr::api {

using json::Presence;
using json::Reader;

// Commas are placed by hand between the members, so a new key needs its own separator before it.
std::string write_register_request(const RegisterRequest& r) {
  std::string out = "{";
  json::write_key(out, "name");
  json::write_string(out, r.name);
  out += ',';
  json::write_key(out, "platform");
  json::write_string(out, r.platform);
  out += ',';
  json::write_key(out, "kind");
  json::write_string(out, r.kind);
  out += ',';
  json::write_key(out, "osVersion");
  json::write_optional_string(out, r.os_version);
  out += '}';
  return out;
}

namespace {

// Row order matters: the array form of a record is read by position, and with no Defaulted row
// here it needs nine entries, null standing for an absent osVersion, battery or lastSeenAt.
// Absence stays distinct from a real value, as with a battery at 0.
const json::Field<ComputerView> kComputerViewFields[] = {
    {"id", Presence::Required, [](Reader& r, ComputerView& v) { return r.read_string(v.id); }},
    {"name", Presence::Required, [](Reader& r, ComputerView& v) { return r.read_string(v.name); }},
    {"platform", Presence::Required, [](Reader& r, ComputerView& v) { return r.read_string(v.platform); }},
    {"kind", Presence::Required, [](Reader& r, ComputerView& v) { return r.read_string(v.kind); }},
    {"osVersion", Presence::Optional, [](Reader& r, ComputerView& v) { return r.read_optional_string(v.os_version); }},
    {"state", Presence::Required, [](Reader& r, ComputerView& v) { return r.read_string(v.state); }},
    {"battery", Presence::Optional, [](Reader& r, ComputerView& v) { return r.read_optional_u8(v.battery); }},
    {"onMains", Presence::Required, [](Reader& r, ComputerView& v) { return r.read_bool(v.on_mains); }},
    {"lastSeenAt", Presence::Optional,
     [](Reader& r, ComputerView& v) { return r.read_optional_string(v.last_seen_at); }},
};

const json::Field<PhoneView> kPhoneViewFields[] = {
    {"id", Presence::Required, [](Reader& r, PhoneView& v) { return r.read_string(v.id); }},
    {"name", Presence::Required, [](Reader& r, PhoneView& v) { return r.read_string(v.name); }},
    {"platform", Presence::Required, [](Reader& r, PhoneView& v) { return r.read_string(v.platform); }},
    {"proximityMode", Presence::Required, [](Reader& r, PhoneView& v) { return r.read_string(v.proximity_mode); }},
    {"pairedAt", Presence::Required, [](Reader& r, PhoneView& v) { return r.read_string(v.paired_at); }},
};

// The lambdas name records defined further down; this works because the header declares them and
// they are used when a body is read, not when the table is built.
const json::Field<ComputerMe> kComputerMeFields[] = {
    {"computer", Presence::Required, [](Reader& r, ComputerMe& v) { return deserialize_computer_view(r, v.computer); }},
    {"phones", Presence::Required,
     [](Reader& r, ComputerMe& v) {
       // read_sequence appends, so without this a list already holding two phones would end with
       // three after reading a one-element array.
       v.phones.clear();
       return r.read_sequence(kPhoneViewRecord, v.phones);
     }},
    {"otherComputers", Presence::Required,
     [](Reader& r, ComputerMe& v) {
       v.other_computers.clear();
       return r.read_sequence(kComputerViewRecord, v.other_computers);
     }},
};

const json::Field<Credentials> kCredentialsFields[] = {
    {"id", Presence::Required, [](Reader& r, Credentials& v) { return r.read_string(v.id); }},
    {"token", Presence::Required, [](Reader& r, Credentials& v) { return r.read_string(v.token); }},
};

const json::Field<PairingCode> kPairingCodeFields[] = {
    {"code", Presence::Required, [](Reader& r, PairingCode& v) { return r.read_string(v.code); }},
    {"expiresAt", Presence::Required, [](Reader& r, PairingCode& v) { return r.read_string(v.expires_at); }},
};

}  // namespace

// A record holds just a span over its table, so the table must outlive it; both have static
// storage here.
const json::Record<ComputerView> kComputerViewRecord{"ComputerView", kComputerViewFields};
const json::Record<PhoneView> kPhoneViewRecord{"PhoneView", kPhoneViewFields};
const json::Record<ComputerMe> kComputerMeRecord{"ComputerMe", kComputerMeFields};
const json::Record<Credentials> kCredentialsRecord{"Credentials", kCredentialsFields};
const json::Record<PairingCode> kPairingCodeRecord{"PairingCode", kPairingCodeFields};

bool deserialize_computer_view(Reader& r, ComputerView& out) { return r.read_record(kComputerViewRecord, out); }
bool deserialize_phone_view(Reader& r, PhoneView& out) { return r.read_record(kPhoneViewRecord, out); }

// These texts must stay equal to "struct " followed by the name given in the matching record
// above, or the two descriptions of one type would differ.
void expecting_computer_view(std::string& out) { out += "struct ComputerView"; }
void expecting_phone_view(std::string& out) { out += "struct PhoneView"; }
void expecting_computer_me(std::string& out) { out += "struct ComputerMe"; }
void expecting_credentials(std::string& out) { out += "struct Credentials"; }
void expecting_pairing_code(std::string& out) { out += "struct PairingCode"; }

// Decoding starts from a fresh record and also fails on text after the closing brace, so callers
// get a complete record or an error, never a half-filled one.
Result<ComputerMe> decode_computer_me(std::string_view body) { return json::decode(body, kComputerMeRecord); }
Result<Credentials> decode_credentials(std::string_view body) { return json::decode(body, kCredentialsRecord); }
Result<PairingCode> decode_pairing_code(std::string_view body) { return json::decode(body, kPairingCodeRecord); }

}  // namespace qmr::api
