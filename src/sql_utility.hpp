// Services many subsystems share: read-only single-value queries, the cancellable sleep and the
// check of user-given names. (Merging JSON and decoding bytes are server-free: json/merge.hpp and
// text/encoding.hpp.)
#pragma once

#include "common/error/any_error.hpp"
#include "common/json/error.hpp"
#include "pg/spi_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pg/spi.hpp"

namespace ovra {

// One column value: none for SQL NULL.
template <class T>
using SpiValue = std::expected<std::optional<T>, pg::SpiError>;
template <class A, class B>
using SpiPair = std::expected<std::pair<std::optional<A>, std::optional<B>>, pg::SpiError>;

// The column types the single-value queries convert to: std::string (text, varchar, char, name),
// bool, std::int64_t (bigint, integer, smallint) and json::Value (jsonb, json).
template <class T>
concept SpiColumnType =
    std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, std::int64_t> || std::same_as<T, json::Value>;

// The first column of the first row of `sql`, run with a row limit of 1 and read-only while the
// transaction has not been assigned an id (so it never makes one). No row is the SpiError
// "SpiTupleTable positioned before the start or after the end"; a server error propagates.
template <SpiColumnType T>
SpiValue<T> spi_get_one_readonly(const char* sql);
template <SpiColumnType T>
SpiValue<T> spi_get_one_with_args_readonly(const char* sql, std::span<const pg::SpiParam> args);
// The first two columns of the first row; the first failing column decides.
template <SpiColumnType A, SpiColumnType B>
SpiPair<A, B> spi_get_two_readonly(const char* sql);
template <SpiColumnType A, SpiColumnType B>
SpiPair<A, B> spi_get_two_with_args_readonly(const char* sql, std::span<const pg::SpiParam> args);

// Sleeps in slices of at most 100 ms and processes pending interrupts after each, so a cancel
// request or statement timeout ends it (by raising the server's error) within one slice.
void pg_sleep_interruptible(std::uint64_t seconds, std::uint32_t nanoseconds);

// Accepts `name` only if the server would leave it unquoted as an identifier; `kind` starts the
// message ("Pipeline", "Volume", ...).
std::expected<void, AnyError> validate_unquoted_identifier(std::string_view name, std::string_view kind);

}  // namespace ovra
