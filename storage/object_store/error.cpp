// Texts of the object-store client's errors.
#include "storage/object_store/error.hpp"

#include <format>

namespace ovra::storage {

namespace {

// Characters taken as the end of a URL inside running text, so that the words, quotes or brackets
// after it survive redaction.
bool ends_token(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == ')' || c == ']' || c == ',' || c == '>';
}

}  // namespace

std::string redact_urls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t authority = sep + 3;
    // The scheme and whatever stood before it are kept as they are; only what follows the "://" is
    // cut.
    out.append(text.substr(pos, authority - pos));
    std::size_t end = authority;
    while (end < text.size() && !ends_token(text[end])) ++end;
    std::string_view url = text.substr(authority, end - authority);
    // The authority ends at the first "/", "?" or "#"; user-info is what precedes its last "@".
    std::size_t auth_end = url.find_first_of("/?#");
    std::string_view auth = url.substr(0, auth_end);
    std::string_view rest = auth_end == std::string_view::npos ? std::string_view{} : url.substr(auth_end);
    // Searching from the right matters when the user-info holds an "@" itself: "u:p@x@host" must
    // leave "host", not "x@host".
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    // A fragment goes along with the query, since the cut is made at whichever of "?" and "#"
    // comes first.
    if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
    out.append(auth);
    out.append(rest);
    // Scanning resumes after the whole token, so a second "://" within the same URL is not treated
    // as a new one.
    pos = end;
  }
  // Copies the tail after the last URL, or the entire text when it holds none.
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// Every factory ends here, so redaction happens once, before anything is stored, and the texts and
// accessors below can use the fields directly. A new field that may carry a URL needs the same
// treatment.
ObjectStoreError::ObjectStoreError(Kind kind, std::string subject, std::string source, std::string extra)
    : kind_(kind), subject_(redact_urls(subject)), source_(redact_urls(source)), extra_(redact_urls(extra)) {}

ObjectStoreError ObjectStoreError::generic(std::string_view store, std::string_view source) {
  return {Kind::Generic, std::string(store), std::string(source)};
}
ObjectStoreError ObjectStoreError::not_found(std::string_view path, std::string_view source) {
  return {Kind::NotFound, std::string(path), std::string(source)};
}
ObjectStoreError ObjectStoreError::empty_segment(std::string_view path) { return {Kind::EmptySegment, std::string(path), {}}; }
// The fields are reused by position: the illegal sequence is stored in source_ and the segment in
// extra_, which both text methods rely on.
ObjectStoreError ObjectStoreError::bad_segment(std::string_view path, std::string_view sequence, std::string_view segment) {
  return {Kind::BadSegment, std::string(path), std::string(sequence), std::string(segment)};
}
ObjectStoreError ObjectStoreError::not_supported(std::string_view source) { return {Kind::NotSupported, {}, std::string(source)}; }

std::string ObjectStoreError::to_string() const {
  switch (kind_) {
    case Kind::Generic: return std::format("Generic {} error: {}", subject_, source_);
    case Kind::NotFound: return std::format("Object at location {} not found: {}", subject_, source_);
    case Kind::EmptySegment: return std::format("Path \"{}\" contained empty path segment", subject_);
    case Kind::BadSegment:
      return std::format("Error parsing Path \"{}\": Encountered illegal character sequence \"{}\" whilst parsing path segment \"{}\"",
                         subject_, source_, extra_);
    case Kind::NotSupported: return std::format("Operation not supported: {}", source_);
  }
  // Reached only if kind_ holds none of the enumerators; each case above returns.
  return {};
}

// The "{:?}" format quotes and escapes the fields, so a control character in a path shows as an
// escape. Both path kinds are nested under InvalidPath.
std::string ObjectStoreError::diagnostic() const {
  switch (kind_) {
    case Kind::Generic: return std::format("Generic {{ store: {:?}, source: {:?} }}", subject_, source_);
    case Kind::NotFound: return std::format("NotFound {{ path: {:?}, source: {:?} }}", subject_, source_);
    case Kind::EmptySegment: return std::format("InvalidPath {{ source: EmptySegment {{ path: {:?} }} }}", subject_);
    case Kind::BadSegment:
      return std::format("InvalidPath {{ source: BadSegment {{ path: {:?}, source: InvalidPart {{ segment: {:?}, illegal: {:?} }} }} }}",
                         subject_, extra_, source_);
    case Kind::NotSupported: return std::format("NotSupported {{ source: {:?} }}", source_);
  }
  return {};
}

}  // namespace ovra::storage
