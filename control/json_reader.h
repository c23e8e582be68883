#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavro::control {

struct JsonField;

// The fields of one record, in declaration order; matching tries them exactly
// first and then without regard to ASCII letter case.
using JsonFields = std::vector<JsonField>;

// One field of a record that the reader may fill.
struct JsonField {
  enum class Kind {
    Text,           // a JSON string into `text`
    Flag,           // true or false into `flag`
    Record,         // a nested object: `open` readies the record and returns its fields
    IgnoredObject,  // must be an object (or null); its contents are not kept
  };
  std::string key;
  Kind kind;
  std::string* text = nullptr;
  bool* flag = nullptr;
  std::function<JsonFields()> open;

  static JsonField text_(std::string key, std::string* into) { return {std::move(key), Kind::Text, into, nullptr, {}}; }
  static JsonField flag_(std::string key, bool* into) { return {std::move(key), Kind::Flag, nullptr, into, {}}; }
  static JsonField record_(std::string key, std::function<JsonFields()> open) {
    return {std::move(key), Kind::Record, nullptr, nullptr, std::move(open)};
  }
  static JsonField ignoredObject_(std::string key) { return {std::move(key), Kind::IgnoredObject, nullptr, nullptr, {}}; }
};

// Fills a record from the first JSON value of `body`, ignoring whatever
// follows it. Keys the record does not have are skipped; null leaves a field
// as it was; a value of the wrong JSON type fails the whole decode, and the
// record must then not be used.
Status readJson(std::string_view body, JsonFields root);

}  // namespace kavro::control
