// A statement prepared once per server process and kept, for the queries every retrieval call runs
// (the knowledge-base lookup, the pipeline names): parsing and planning them anew each call costs
// about as much as the nearest-neighbour search itself. The server's plan cache plans a kept
// statement again after DDL on what it reads.
#pragma once

#include "error.hpp"
#include "pg/spi.hpp"

#include <span>
#include <string>
#include <vector>

namespace ovra::knowledge_base {

class KeptStatement {
 public:
  KeptStatement(std::string sql, std::vector<Oid> types) : sql_(std::move(sql)), types_(std::move(types)) {}
  KeptStatement(const KeptStatement&) = delete;
  KeptStatement& operator=(const KeptStatement&) = delete;

  // Runs the statement on the connection `spi` keeps open (preparing it on first use); as
  // pg::Spi::execute, with the parameters' values in the order of the types given.
  std::expected<void, OVRAError> execute(pg::Spi& spi, std::span<const pg::SpiParam> params, bool read_only,
                                         long limit = 0);

 private:
  std::string sql_;
  std::vector<Oid> types_;
  SPIPlanPtr plan_ = nullptr;
};

}  // namespace ovra::knowledge_base
