/*
 * Decodes one JSON value into a caller's record from nlohmann's SAX events, without building a
 * document tree. readJson gives the root field table to a Reader, which keeps a stack of tables,
 * one for each open object that is being filled. A key selects a field of the top table, and the
 * value event after it asks targetOf for that field and writes through its pointer. Values without
 * a field are passed over by counting nesting depth. A callback that returns false stops the
 * parse, and the error it stored becomes the result.
 */
#include "control/json_reader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace kavro::control {
namespace {

// Folds only A to Z, so "GIT_URL" equals "git_url" while bytes outside ASCII must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const char* kindName(JsonField::Kind kind) {
  switch (kind) {
    case JsonField::Kind::Text: return "string";
    case JsonField::Kind::Flag: return "bool";
    case JsonField::Kind::Record: return "object";
    case JsonField::Kind::IgnoredObject: return "map";
  }
  return "value";
}

// SAX events drive a stack of open objects, so keys are taken in document
// order and a later duplicate overwrites an earlier one.
class Reader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Reader(JsonFields root) : root_(std::move(root)) {}

  const std::optional<Error>& error() const { return error_; }

  bool null() override { return scalar("null", std::nullopt); }
  bool boolean(bool val) override { return scalar("bool", Value{nullptr, &val}); }
  // Numbers carry an empty Value: they are skipped like other values under an unknown key, but no
  // field kind accepts them, so a known field gives a type error.
  bool number_integer(number_integer_t) override { return scalar("number", Value{}); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", Value{}); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number", Value{}); }
  bool string(string_t& val) override { return scalar("string", Value{&val, nullptr}); }
  bool binary(binary_t&) override { return scalar("binary", Value{}); }

  bool start_object(std::size_t) override {
    // Containers inside a skipped value only change the depth. For {"a":{"b":1}} under an ignored
    // key the depth goes 1, 2, 1, 0, and the next key is matched again.
    if (skipDepth_ > 0) return ++skipDepth_, true;
    const JsonField* field = nullptr;
    if (!targetOf(field)) return startSkip();
    if (field == nullptr) {  // the top-level value
      frames_.push_back(root_);
      return true;
    }
    switch (field->kind) {
      case JsonField::Kind::Record:
        // open() runs only once an object has really started, so a missing or null value never
        // readies the nested record.
        frames_.push_back(field->open());
        return true;
      case JsonField::Kind::IgnoredObject:
        return startSkip();
      default:
        return typeError("object", *field);
    }
  }

  bool key(string_t& val) override {
    if (skipDepth_ > 0) return true;
    pending_.reset();
    const JsonFields& fields = frames_.back();
    // Two full passes, so that an exact match further down the table wins over a case-insensitive
    // match nearer the top.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == val) return pending_ = i, true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (equalFoldASCII(fields[i].key, val)) return pending_ = i, true;
    }
    return true;  // a key the record does not have: its value is skipped
  }

  bool end_object() override {
    if (skipDepth_ > 0) return --skipDepth_, true;
    frames_.pop_back();
    pending_.reset();
    done_ = frames_.empty();
    return true;
  }

  bool start_array(std::size_t) override {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    const JsonField* field = nullptr;
    if (!targetOf(field)) return startSkip();
    if (field == nullptr) return fail("json: cannot unmarshal array into a record");
    return typeError("array", *field);
  }

  bool end_array() override {
    // No depth check is needed: an array is entered only as a skipped value or inside one, since
    // start_array fails otherwise.
    --skipDepth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(std::string("json: ") + ex.what());
  }

 private:
  struct Value {
    std::string* text = nullptr;
    bool* flag = nullptr;
  };

  // Finds where the value that starts now goes: false when it is to be
  // skipped, true with `field` null for the top-level value.
  bool targetOf(const JsonField*& field) {
    field = nullptr;
    if (frames_.empty()) return !done_;
    if (!pending_) return false;
    field = &frames_.back()[*pending_];
    // The selection serves one value only; the next one needs its own key event.
    pending_.reset();
    return true;
  }

  bool startSkip() {
    skipDepth_ = 1;
    return true;
  }

  // `value` has three states: nullopt is JSON null, a Value with a pointer is a string or bool,
  // and a Value without one fits no field.
  bool scalar(const char* type, std::optional<Value> value) {
    if (skipDepth_ > 0) return true;
    const JsonField* field = nullptr;
    if (!targetOf(field)) return true;
    if (field == nullptr) {
      done_ = true;
      // A top-level null leaves the record alone; any other scalar cannot fill it.
      return value ? fail(std::string("json: cannot unmarshal ") + type + " into a record") : true;
    }
    if (!value) return true;
    if (field->kind == JsonField::Kind::Text && value->text) {
      *field->text = *value->text;
      return true;
    }
    if (field->kind == JsonField::Kind::Flag && value->flag) {
      *field->flag = *value->flag;
      return true;
    }
    return typeError(type, *field);
  }

  bool typeError(const char* type, const JsonField& field) {
    return fail(std::string("json: cannot unmarshal ") + type + " into field \"" + field.key + "\" of type " +
                kindName(field.kind));
  }

  bool fail(std::string message) {
    if (!error_) error_ = Error(ErrorKind::InvalidArgument, std::move(message));
    return false;
  }

  JsonFields root_;
  std::vector<JsonFields> frames_;
  std::optional<std::size_t> pending_;
  // Number of containers open inside the value being skipped; while it is above zero, frames_ and
  // pending_ stay untouched.
  std::int64_t skipDepth_ = 0;
  bool done_ = false;
  std::optional<Error> error_;
};

}  // namespace

Status readJson(std::string_view body, JsonFields root) {
  Reader reader(std::move(root));
  // strict=false: the reader stops after the first value and ignores the rest.
  const bool parsed = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, false);
  // The stored error comes first because it names the cause; the general message covers a parse
  // that stopped without one.
  if (reader.error()) return fail(*reader.error());
  if (!parsed) return fail(Error(ErrorKind::InvalidArgument, "json: malformed input"));
  return ok();
}

}  // namespace kavro::control
