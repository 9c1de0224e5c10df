// Rows of an SPI result for readers that go by column name; tuples and descriptors stay SPI's.
#pragma once

#include "pg/postgres.hpp"

namespace ovra::pg {

// One row of a result.
struct SpiRow {
  HeapTuple tuple;
  TupleDesc desc;
};

// A whole result, for readers that go through every row.
struct SpiTuples {
  SPITupleTable* table;
  uint64 count;
  SpiRow row(uint64 i) const { return {table->vals[i], table->tupdesc}; }
};

}  // namespace ovra::pg
