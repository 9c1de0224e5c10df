// Arrays and scalars handed to SPI by the pipeline's writers and its error log, built in the
// current memory context.
#pragma once

#include "pg/spi.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovra::pipeline_exec {

// text[]; a missing element is NULL. Elements are checked and converted as outside text.
Datum text_array(std::span<const std::optional<std::string>> values);
Datum text_array(std::span<const std::string_view> values);
Datum int8_array(std::span<const std::int64_t> values);
Datum float4_array(std::span<const float> values);

// The server's identifier quoting of schema and name.
std::string qualified_name(std::string_view schema, std::string_view name);

// A memory context for the work of one loop turn, reset between turns and deleted at scope end.
class ScratchContext {
 public:
  ScratchContext();
  ~ScratchContext();
  ScratchContext(const ScratchContext&) = delete;
  ScratchContext& operator=(const ScratchContext&) = delete;
  // Makes the scratch context current until the returned guard goes.
  struct Switch {
    MemoryContext back;
    ~Switch() { MemoryContextSwitchTo(back); }
  };
  Switch enter() { return Switch{MemoryContextSwitchTo(context_)}; }
  void reset();

 private:
  MemoryContext context_;
};

}  // namespace ovra::pipeline_exec
