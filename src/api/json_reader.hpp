// The typed JSON reader behind the server's records and "state.json".
//
// Its failure texts are the ones serde_json gives for the same input
// ("missing field `id` at line 1 column 2", "invalid type: null, expected a
// string at line 1 column 10", ...), because the server link reports them
// verbatim. The reader pulls through UTF-8 text; the column is the number of
// bytes read on the current line.
//
// Declaring a record: one table of fields, each with its key, whether it may
// be absent, and how its value is read into the record.
//
//   const json::Field<Stored> kStoredFields[] = {
//       {"computerId", json::Presence::Optional,
//        [](json::Reader& r, Stored& s) { return r.read_optional_string(s.computer_id); }},
//       {"menuBarIcon", json::Presence::Defaulted,
//        [](json::Reader& r, Stored& s) { return r.read_bool(s.menu_bar_icon); }},
//   };
//   const json::Record<Stored> kStored{"Stored", kStoredFields};
//   Result<Stored> s = json::decode(text, kStored);  // absent keys keep Stored{}'s values
//
// Presence: Required fails with "missing field `x`" when the key is absent and
// with "invalid length" when the array form is short; Optional is absent when
// missing or null in the object form, but must be there (null) in the array
// form; Defaulted keeps the record's initial value in both forms. Null is
// accepted only by the read_optional_* readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace qmr::json {

enum class Presence { Required, Optional, Defaulted };

class Reader;

template <class T>
struct Field {
  std::string_view key;
  Presence presence;
  bool (*read)(Reader&, T&);
};

template <class T>
struct Record {
  std::string_view name;  // "ComputerView": described as "struct ComputerView"
  std::span<const Field<T>> fields;
};

// The type-erased view of a record that the reader walks.
class RecordVisitor {
 public:
  virtual std::string_view name() const = 0;
  virtual std::size_t count() const = 0;
  virtual std::string_view key(std::size_t i) const = 0;
  virtual Presence presence(std::size_t i) const = 0;
  virtual bool read(Reader& r, std::size_t i) = 0;

 protected:
  ~RecordVisitor() = default;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Each reader returns false after recording its failure; the first failure
  // sticks and later calls fail at once.
  bool read_string(std::string& out);
  bool read_optional_string(std::optional<std::string>& out);
  bool read_bool(bool& out);
  bool read_optional_u8(std::optional<std::uint8_t>& out);
  bool read_record(RecordVisitor& record);
  template <class T>
  bool read_record(const Record<T>& record, T& out);
  // A JSON array whose elements are records.
  template <class T>
  bool read_sequence(const Record<T>& record, std::vector<T>& out);
  // Checks any one value and drops it.
  bool skip_value();
  // Only white space may follow.
  bool finish();

  bool failed() const { return failed_; }
  // The failure with its position: "<message> at line L column C".
  std::string error_text() const;

 private:
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  int peek_ws();  // skips white space, then peeks; -1 at the end
  bool fail_at(std::string message, std::size_t index);
  bool fail_here(std::string message) { return fail_at(std::move(message), pos_); }
  bool fail_peek(std::string message) { return fail_at(std::move(message), pos_ < text_.size() ? pos_ + 1 : pos_); }
  // A failure that the caller positions later (missing field and the like).
  bool fail_unpositioned(std::string message);
  void position_pending();
  bool fail_invalid_type(std::string_view expected);
  bool parse_ident(std::string_view rest);
  bool parse_string(std::string& out, bool validate_utf8);
  bool skip_string();
  bool parse_escape(std::string* out);
  struct Number;
  bool parse_number(Number& n);
  bool begin_sequence_item(bool& first, bool& has_item);
  bool read_sequence_of(RecordVisitor& element_reader, const std::function<void()>& push);
  template <class T>
  class Adapter;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = 128;
  bool failed_ = false;
  bool pending_position_ = false;
  std::string message_;
  std::size_t error_index_ = 0;
};

template <class T>
class Reader::Adapter final : public RecordVisitor {
 public:
  Adapter(const Record<T>& r, T& out) : r_(r), out_(out) {}
  std::string_view name() const override { return r_.name; }
  std::size_t count() const override { return r_.fields.size(); }
  std::string_view key(std::size_t i) const override { return r_.fields[i].key; }
  Presence presence(std::size_t i) const override { return r_.fields[i].presence; }
  bool read(Reader& r, std::size_t i) override { return r_.fields[i].read(r, out_); }

 private:
  const Record<T>& r_;
  T& out_;
};

template <class T>
bool Reader::read_record(const Record<T>& record, T& out) {
  Adapter<T> a(record, out);
  return read_record(a);
}

template <class T>
bool Reader::read_sequence(const Record<T>& record, std::vector<T>& out) {
  T item{};
  Adapter<T> a(record, item);
  return read_sequence_of(a, [&] {
    out.push_back(std::move(item));
    item = T{};
  });
}

// Reads exactly one record from the whole text.
template <class T>
Result<T> decode(std::string_view text, const Record<T>& record) {
  Reader r(text);
  T out{};
  if (!r.read_record(record, out) || !r.finish()) return fail(r.error_text());
  return out;
}

// Whether the text holds exactly one JSON value of any kind, surrounded by
// nothing but white space.
bool is_single_value(std::string_view text);

// A string as Rust's Debug shows it, quotes included: "a\"b\n". The found
// value of "invalid type: string ..." is written this way.
std::string debug_quoted(std::string_view utf8);

// A floating-point number in its shortest round-trip form, always with a
// fraction or an exponent: 50.5, 1.0, 1e100, -0.0.
std::string format_float(double v);

// Appends the code point `cp` (at most U+10FFFF, not a surrogate) in UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace qmr::json
