// The records' JSON reader: an object whose members are matched by exact key (each field under its
// JSON key or one of its other keys, other members skipped whole), or an array of the fields in
// order. Messages and their positions are the JSON reader's; a position is the line and the column
// of the last character read.
#include "storage/factory/config.hpp"

#include "common/json/text.hpp"

#include <format>
#include <initializer_list>
#include <span>
#include <vector>

namespace ovra::storage::factory {

namespace {

// A field's type fixes which JSON values it accepts: Text takes a string, OptionalText a string or
// null, and Bool one of the two strings "true" and "false", so a bare JSON true is refused.
enum class Type { Text, OptionalText, Bool };

// One row of a record's table. Its place in the table is both its position in the array form and
// the index the read functions use, so rows and indices must change together.
struct FieldSpec {
  std::string_view key;
  std::initializer_list<std::string_view> also;
  Type type;
  bool required;
  bool secret = false;  // messages name only the kind of a wrong value
};

// A field's value as read: null (an optional text left unset), a text or a boolean.
using FieldValue = std::variant<std::monostate, std::string, bool>;

struct Positioned {
  std::size_t line, column;
};

Positioned position(std::string_view text, std::size_t end) {
  Positioned p{1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end && i < text.size(); ++i)
    if (text[i] == '\n') ++p.line, line_start = i + 1;
  p.column = end - line_start;
  return p;
}

// Places the errors raised in this reader; those from parsing the whole value are returned with
// the position the parser gave them.
json::Error at(json::Error error, std::string_view text, std::size_t end) {
  auto p = position(text, end);
  error.set_position(p.line, p.column);
  return error;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// The end (one past the last character) of the JSON value that starts at `i`, scanned without
// checking it: the parser has checked, or will check, the text up to there.
std::size_t value_end(std::string_view text, std::size_t i) {
  // `j` is the opening quote. A backslash also skips the character after it, so an escaped quote
  // does not end the string; an unclosed string runs to the end of the text.
  auto string_end = [&](std::size_t j) {
    for (++j; j < text.size(); ++j) {
      if (text[j] == '\\') ++j;
      else if (text[j] == '"') return j + 1;
    }
    return text.size();
  };
  if (i >= text.size()) return i;
  if (text[i] == '"') return string_end(i);
  if (text[i] == '{' || text[i] == '[') {
    // Both bracket kinds share one depth, because mismatched pairs are left for the parser to
    // refuse. Strings are jumped whole, so the brace inside {"a":"}"} does not count and the scan
    // ends after the last one.
    std::size_t depth = 0;
    for (std::size_t j = i; j < text.size();) {
      char c = text[j];
      if (c == '"') {
        j = string_end(j);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return j + 1;
      ++j;
    }
    return text.size();
  }
  // A number, true, false or null has no end mark of its own, so it runs up to white space, a
  // comma or a closing bracket.
  std::size_t j = i;
  while (j < text.size() && !is_space(text[j]) && text[j] != ',' && text[j] != ']' && text[j] != '}') ++j;
  return j;
}

json::Value parsed(std::string_view slice) {
  auto value = json::parse(slice);
  // The slice was checked as part of the whole value.
  return value ? std::move(*value) : json::Value();
}

// Turns one parsed value into a FieldValue, or throws an error placed at `end`, the value's end,
// for read_fields to catch.
FieldValue read_field(const FieldSpec& spec, const json::Value& v, std::string_view text, std::size_t end) {
  auto wrong = [&](std::string_view expected) {
    return at(json::Error::invalid_type(spec.secret ? json::describe_kind(v) : json::describe(v), expected), text, end);
  };
  switch (spec.type) {
    case Type::OptionalText:
      // The null becomes a set entry holding monostate, so the field counts as given and a second
      // key for it is still a duplicate.
      if (v.is_null()) return std::monostate{};
      [[fallthrough]];
    case Type::Text:
      // A null for a Text field also ends here and is refused.
      if (!v.is_string()) throw wrong("a string");
      return v.get<std::string>();
    case Type::Bool: {
      if (!v.is_string()) throw wrong("a string");
      const auto& s = v.get_ref<const std::string&>();
      if (s == "true") return true;
      if (s == "false") return false;
      throw at(json::Error("provided string was not `true` or `false`"), text, end);
    }
  }
  return std::monostate{};
}

// The record's fields, in table order (absent: none), from JSON text.
std::expected<std::vector<std::optional<FieldValue>>, json::Error> read_fields(std::string_view text, std::string_view name,
                                                                              std::span<const FieldSpec> specs) {
  const std::string expecting = std::format("struct {}", name);
  std::vector<std::optional<FieldValue>> out(specs.size());
  // A json::Error thrown below, also one from read_field, is caught at the end of the function and
  // returned as the unexpected value.
  try {
    std::size_t start = skip_space(text, 0);
    if (start == text.size()) throw at(json::Error("EOF while parsing a value"), text, text.size());
    std::size_t end = value_end(text, start);
    // The slice begins at 0, not at `start`, so that leading white space counts in the parser's
    // positions. Once this parse succeeds, the scans below can rely on well-formed JSON.
    auto whole = json::parse(text.substr(0, end));
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (std::size_t rest = skip_space(text, end); rest < text.size()) throw at(json::Error("trailing characters"), text, rest + 1);

    if (text[start] == '{') {
      std::size_t i = skip_space(text, start + 1);
      // Each turn starts on a key's opening quote; the closing brace, met at once in an empty
      // object, ends the loop.
      while (i < end && text[i] == '"') {
        std::size_t key_end = value_end(text, i);
        // Parsing the key resolves its escapes, so keys are compared by their decoded text.
        const std::string key = parsed(text.substr(i, key_end - i)).get<std::string>();
        // The inner skip lands on the colon, the 1 steps over it and the outer skip reaches the
        // value: in "a" : 1 the key ends at 3, the colon is at 4 and the value at 6.
        std::size_t value_start = skip_space(text, skip_space(text, key_end) + 1);
        std::size_t value_stop = value_end(text, value_start);
        for (std::size_t f = 0; f < specs.size(); ++f) {
          bool named = specs[f].key == key;
          for (auto other : specs[f].also) named = named || other == key;
          if (!named) continue;
          // All keys of a row mean one field, so region after aws_region is a duplicate, reported
          // as aws_region. This comes before the value is read, so a wrong type in the second
          // value goes unreported.
          if (out[f]) throw at(json::Error::duplicate_field(specs[f].key), text, key_end);
          out[f] = read_field(specs[f], parsed(text.substr(value_start, value_stop - value_start)), text, value_stop);
          break;
        }
        i = skip_space(text, value_stop);
        if (i < end && text[i] == ',') i = skip_space(text, i + 1);
      }
      // Only the first missing field in table order is reported, placed at the object's end.
      for (std::size_t f = 0; f < specs.size(); ++f)
        if (specs[f].required && !out[f]) throw at(json::Error::missing_field(specs[f].key), text, end);
      return out;
    }
    if (text[start] == '[') {
      std::size_t i = skip_space(text, start + 1), count = 0;
      // `end - 1` is the closing bracket, so an empty array reads nothing.
      while (i < end - 1) {
        std::size_t stop = value_end(text, i);
        if (count == specs.size()) throw at(json::Error("trailing characters"), text, i);
        out[count] = read_field(specs[count], parsed(text.substr(i, stop - i)), text, stop);
        ++count;
        i = skip_space(text, stop);
        if (i < end && text[i] == ',') i = skip_space(text, i + 1);
      }
      // Without keys, an element's position is all that names its field, so even optional fields
      // need one: a LocalConfig array with only data_dir fails with a length of 1 where 2 are
      // expected.
      if (count < specs.size())
        throw at(json::Error::invalid_length(count, std::format("{} with {} elements", expecting, specs.size())), text, end);
      return out;
    }
    throw at(json::Error::invalid_type(json::describe(*whole), expecting), text, end);
  } catch (json::Error& e) {
    return std::unexpected(std::move(e));
  }
}

// Stores a field in its member, picking the conversion by the member's type. An absent field keeps
// the record's default, such as allow_http staying true. The row's Type must fit the member, since
// std::get throws on a mismatch and the catch in read_fields does not cover this call.
template <class T>
void put(T& member, const std::optional<FieldValue>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, bool>) {
    member = std::get<bool>(*value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    member = std::get<std::string>(*value);
  } else {
    // An explicit null arrives as monostate and leaves the optional unset, just as an absent field
    // does.
    if (std::holds_alternative<std::string>(*value)) member = std::get<std::string>(*value);
  }
}

// The order here is what f[0] to f[8] in read_s3_config rely on. The final true marks a row as
// secret.
const FieldSpec S3_FIELDS[] = {
    {"aws_region", {"region"}, Type::OptionalText, false},
    {"aws_access_key_id", {"access_key_id"}, Type::OptionalText, false, true},
    {"aws_secret_access_key", {"secret_access_key"}, Type::OptionalText, false, true},
    {"aws_session_token", {"session_token", "token"}, Type::OptionalText, false, true},
    {"aws_endpoint", {"endpoint"}, Type::OptionalText, false},
    {"aws_bucket", {"bucket"}, Type::Text, true},
    {"prefix", {}, Type::OptionalText, false},
    {"allow_http", {}, Type::Bool, false},
    {"aws_skip_signature", {"skip_signature"}, Type::Bool, false},
};

const FieldSpec AZURE_FIELDS[] = {
    {"azure_container_name", {"container_name"}, Type::Text, true},
    {"azure_storage_account_name", {"account_name"}, Type::Text, true},
    {"azure_storage_account_key", {"access_key"}, Type::OptionalText, false, true},
    {"azure_storage_endpoint", {"endpoint"}, Type::OptionalText, false},
    {"allow_http", {}, Type::Bool, false},
};

const FieldSpec GCS_FIELDS[] = {
    {"google_bucket", {"bucket"}, Type::Text, true},
    {"prefix", {}, Type::OptionalText, false},
    {"google_application_credentials", {"application_credentials"}, Type::OptionalText, false},
};

// In the array form, ["/data", "false"] sets data_dir and then disable_hardlinks.
const FieldSpec LOCAL_FIELDS[] = {
    {"data_dir", {}, Type::Text, true},
    {"disable_hardlinks", {}, Type::Bool, false},
};

}  // namespace

std::expected<S3Config, json::Error> read_s3_config(std::string_view text) {
  auto fields = read_fields(text, "S3Config", S3_FIELDS);
  if (!fields) return std::unexpected(std::move(fields.error()));
  S3Config out;
  // The indices below are row numbers of S3_FIELDS: f[5] is the required aws_bucket, and the two
  // booleans come last.
  auto& f = *fields;
  put(out.aws_region, f[0]), put(out.aws_access_key_id, f[1]), put(out.aws_secret_access_key, f[2]);
  put(out.aws_session_token, f[3]), put(out.aws_endpoint, f[4]), put(out.aws_bucket, f[5]), put(out.prefix, f[6]);
  put(out.allow_http, f[7]), put(out.aws_skip_signature, f[8]);
  return out;
}

std::expected<AzureConfig, json::Error> read_azure_config(std::string_view text) {
  auto fields = read_fields(text, "AzureConfig", AZURE_FIELDS);
  if (!fields) return std::unexpected(std::move(fields.error()));
  AzureConfig out;
  auto& f = *fields;
  put(out.azure_container_name, f[0]), put(out.azure_storage_account_name, f[1]), put(out.azure_storage_account_key, f[2]);
  put(out.azure_storage_endpoint, f[3]), put(out.allow_http, f[4]);
  return out;
}

std::expected<GCSConfig, json::Error> read_gcs_config(std::string_view text) {
  auto fields = read_fields(text, "GCSConfig", GCS_FIELDS);
  if (!fields) return std::unexpected(std::move(fields.error()));
  GCSConfig out;
  auto& f = *fields;
  put(out.google_bucket, f[0]), put(out.prefix, f[1]), put(out.google_application_credentials, f[2]);
  return out;
}

std::expected<LocalConfig, json::Error> read_local_config(std::string_view text) {
  auto fields = read_fields(text, "LocalConfig", LOCAL_FIELDS);
  if (!fields) return std::unexpected(std::move(fields.error()));
  LocalConfig out;
  put(out.data_dir, (*fields)[0]), put(out.disable_hardlinks, (*fields)[1]);
  return out;
}

}  // namespace ovra::storage::factory
