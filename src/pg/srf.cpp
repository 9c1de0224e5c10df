// Materialized set-returning functions.
#include "pg/srf.hpp"

namespace ovra::pg {

Tuplestore::Tuplestore(FunctionCallInfo fcinfo) : rsinfo_(reinterpret_cast<ReturnSetInfo*>(fcinfo->resultinfo)) {
  // Scalar results take their one-column shape from the executor; composite ones from the
  // function's declared result type.
  ReturnSetInfo* rs = rsinfo_;
  bits32 flags = rs && IsA(rs, ReturnSetInfo) && rs->expectedDesc ? MAT_SRF_USE_EXPECTED_DESC : 0;
  call([fcinfo, flags] { InitMaterializedSRF(fcinfo, flags); });
}

void Tuplestore::put(std::span<const Datum> values, std::span<const bool> nulls) {
  ReturnSetInfo* rs = rsinfo_;
  const Datum* v = values.data();
  const bool* n = nulls.data();
  call([rs, v, n] { tuplestore_putvalues(rs->setResult, rs->setDesc, const_cast<Datum*>(v), const_cast<bool*>(n)); });
}

void Tuplestore::put(Datum value, bool is_null) {
  Datum v[1] = {value};
  bool n[1] = {is_null};
  put(v, n);
}

}  // namespace ovra::pg
