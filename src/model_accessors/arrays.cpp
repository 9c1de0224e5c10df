/*
 * Converts between PostgreSQL arrays and C++ containers. Server calls that can raise run inside
 * pg::call, while the NULL checks throw ordinary C++ exceptions outside it. Incoming elements are
 * copied out of server memory; outgoing arrays are allocated with the server's allocator and
 * belong to the current memory context.
 */
#include "model_accessors/arrays.hpp"

#include "pg/datum.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
#include "utils/array.h"
}

#include <cstring>
#include <format>
#include <stdexcept>

namespace ovra::model_accessors {

std::vector<std::string> text_array_arg(FunctionCallInfo fcinfo, int n) {
  Datum* items = nullptr;
  bool* nulls = nullptr;
  int count = 0;
  Datum array = PG_GETARG_DATUM(n);
  pg::call([&] { deconstruct_array_builtin(DatumGetArrayTypeP(array), TEXTOID, &items, &nulls, &count); });
  // The whole array is checked before the first copy, because a NULL element has no valid datum
  // for varlena_view to read.
  for (int i = 0; i < count; ++i)
    if (nulls[i]) throw std::runtime_error("array contains NULL");
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.emplace_back(pg::varlena_view(items[i]));
  return out;
}

Datum real_array_datum(std::span<const float> values) {
  // Built in place: a vector is copied once, not boxed element by element.
  return pg::call([values] {
    // PostgreSQL represents an empty array with zero dimensions, so the one-dimensional layout
    // below must not be used for it.
    if (values.empty()) return PointerGetDatum(construct_empty_array(FLOAT4OID));
    // Header, one dimension and one lower bound come first, then the raw floats: three values take
    // 24 + 12 = 36 bytes.
    std::size_t bytes = ARR_OVERHEAD_NONULLS(1) + values.size() * sizeof(float4);
    auto* a = static_cast<ArrayType*>(palloc0(bytes));
    SET_VARSIZE(a, bytes);
    a->ndim = 1;
    // Zero means there is no null bitmap, so ARR_DATA_PTR finds the data straight after the
    // header.
    a->dataoffset = 0;
    a->elemtype = FLOAT4OID;
    ARR_DIMS(a)[0] = static_cast<int>(values.size());
    ARR_LBOUND(a)[0] = 1;
    std::memcpy(ARR_DATA_PTR(a), values.data(), values.size() * sizeof(float4));
    return PointerGetDatum(a);
  });
}

Datum text_array_datum(std::span<const std::string_view> values) {
  return pg::call([values] {
    auto* elems = static_cast<Datum*>(palloc(sizeof(Datum) * (values.empty() ? 1 : values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
      elems[i] = PointerGetDatum(cstring_to_text_with_len(values[i].data(), static_cast<int>(values[i].size())));
    return PointerGetDatum(construct_array_builtin(elems, static_cast<int>(values.size()), TEXTOID));
  });
}

// The number in the message is the zero-based argument position.
void require_arg(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) throw std::runtime_error(std::format("argument {} must not be null", n));
}

}  // namespace ovra::model_accessors
