// The start argument of a pipeline worker: the owner role it runs as, its database and its
// pipeline, carried as text in the registration's extra bytes.
#pragma once
#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ovra::bgworker {

struct PipelineWorkerParams {
  std::uint32_t user_role = 0;    // OID of the pipeline's owner role
  std::uint32_t db = 0;           // OID of the database
  std::int32_t retriever_id = 0;  // the pipeline id

  // "user_role:db:retriever_id" in plain decimal; at most 33 bytes, well inside the 128 of
  // bgw_extra.
  std::string to_string() const;

  // Exactly three colon-separated pieces, each an optional sign ('+' for the OIDs, '+' or '-' for
  // the id) and one or more ASCII digits within the field's range; nothing is trimmed and leading
  // zeros are fine. Fails with "Invalid format", "Invalid user_role", "Invalid db" or
  // "Invalid retriever_id", whichever comes first.
  static std::expected<PipelineWorkerParams, std::string> from_str(std::string_view text);

  bool operator==(const PipelineWorkerParams&) const = default;
};

}  // namespace ovra::bgworker
