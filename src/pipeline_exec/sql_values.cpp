// SPI parameter values of the pipeline's statements.
#include "pipeline_exec/sql_values.hpp"

#include "pg/datum.hpp"

#include <memory>
#include <vector>

extern "C" {
#include "catalog/pg_type_d.h"
#include "utils/array.h"
#include "utils/lsyscache.h"
}

namespace ovra::pipeline_exec {

namespace {

// Needs nulls to be as long as elements, because the loop over nulls writes into a buffer sized by
// elements. Two elements with flags {false, true} become a one-dimensional array, subscripts 1 to
// 2, whose second member is NULL.
Datum build_array(std::vector<Datum>& elements, std::vector<bool>& nulls, Oid type) {
  int count = static_cast<int>(elements.size());
  // std::vector<bool> has no bool pointer to give to construct_md_array, hence this plain copy.
  std::unique_ptr<bool[]> null_flags(new bool[elements.empty() ? 1 : elements.size()]);
  for (std::size_t i = 0; i < nulls.size(); ++i) null_flags[i] = nulls[i];
  Datum* values = elements.data();
  bool* flags = null_flags.get();
  return pg::call([=] {
    int16 length;
    bool by_value;
    char align;
    get_typlenbyvalalign(type, &length, &by_value, &align);
    int dims[1] = {count};
    int lower[1] = {1};
    // No elements give a zero-dimensional array, the server's normal form of an empty one.
    if (count == 0) return PointerGetDatum(construct_empty_array(type));
    return PointerGetDatum(construct_md_array(values, flags, 1, dims, lower, type, length, by_value, align));
  });
}

}  // namespace

Datum text_array(std::span<const std::optional<std::string>> values) {
  std::vector<Datum> elements;
  std::vector<bool> nulls;
  elements.reserve(values.size());
  for (const auto& v : values) {
    // The zero Datum only keeps positions aligned; its null flag stops it being read as text.
    elements.push_back(v ? pg::text_result(*v) : Datum(0));
    nulls.push_back(!v);
  }
  return build_array(elements, nulls, TEXTOID);
}

Datum text_array(std::span<const std::string_view> values) {
  std::vector<Datum> elements;
  std::vector<bool> nulls(values.size(), false);
  elements.reserve(values.size());
  for (auto v : values) elements.push_back(pg::text_result(v));
  return build_array(elements, nulls, TEXTOID);
}

Datum int8_array(std::span<const std::int64_t> values) {
  std::vector<Datum> elements;
  std::vector<bool> nulls(values.size(), false);
  elements.reserve(values.size());
  for (auto v : values) elements.push_back(Int64GetDatum(v));
  return build_array(elements, nulls, INT8OID);
}

Datum float4_array(std::span<const float> values) {
  std::vector<Datum> elements;
  std::vector<bool> nulls(values.size(), false);
  elements.reserve(values.size());
  for (auto v : values) elements.push_back(Float4GetDatum(v));
  return build_array(elements, nulls, FLOAT4OID);
}

// Each part is quoted on its own, so a dot inside a name is no separator: my.app and docs give
// "my.app".docs.
std::string qualified_name(std::string_view schema, std::string_view name) {
  std::string s(schema), n(name);
  const char* a = s.c_str();
  const char* b = n.c_str();
  // quote_identifier may return its argument unchanged, so s and n must live until the result is
  // built.
  const char* qa = pg::call([=] { return quote_identifier(a); });
  const char* qb = pg::call([=] { return quote_identifier(b); });
  return std::string(qa) + "." + qb;
}

ScratchContext::ScratchContext()
    : context_(pg::call([] { return AllocSetContextCreate(CurrentMemoryContext, "ovra pipeline scratch", ALLOCSET_DEFAULT_SIZES); })) {}

// Guards from enter() must be gone by now, as the current context may not be deleted.
ScratchContext::~ScratchContext() { MemoryContextDelete(context_); }

// Datums built in the context before the reset dangle afterwards; the context itself stays usable.
void ScratchContext::reset() { MemoryContextReset(context_); }

}  // namespace ovra::pipeline_exec
