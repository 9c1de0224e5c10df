// The quick reading of an embedding service's answer: the whole JSON document checked in one pass
// and the vectors read straight into floats, each number to the float nearest to it.
#pragma once
#include "ovra/cpp_only.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace ovra::model::remote {

// Where a service puts its vectors: in a member of each object of a list that is itself a member of
// the answer (OpenAI's "data"[i]."embedding"), or bare (TEI's array of arrays). Of a member named
// twice the last one counts.
struct VectorPlaces {
  std::optional<std::string_view> list_member;    // none: the answer is the list
  std::optional<std::string_view> vector_member;  // none: each element is the vector
};

// The vectors, or none when the document is not plain JSON of that shape. None also for what is
// valid but rare (escapes in a string, nesting deeper than 64, a number that does not fit a double)
// and for what no caller takes (an empty vector, vectors of different widths, a number whose nearest
// float is an infinity): a full JSON reader then says what the answer holds.
std::optional<std::vector<std::vector<float>>> read_vectors(std::string_view json, const VectorPlaces& places);

// One JSON number, the whole of `text`, as read_vectors converts it; none when it is not one.
std::optional<double> read_number(std::string_view text);

}  // namespace ovra::model::remote
