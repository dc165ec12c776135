// The one way JSON from outside (request bodies, JSON-RPC messages) becomes a tree: the
// library's own DOM builder behind a bound on nesting. A text nested deeper than kMaxJsonDepth
// stops the parse at that level, before its tree grows further: each level of a tree costs far
// more memory than its bracket did in the text, so 4 MB of "[" would otherwise take gigabytes.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::base {

// Deeper than any message or form of ours nests.
inline constexpr int kMaxJsonDepth = 128;

// A SAX handler for nlohmann::json::sax_parse that builds the tree into `root`. A handler that
// needs to see more of the parse (say, a raw number) derives from it and hides the calls it
// watches, passing them on.
class BoundedJsonBuilder {
 public:
  using json = nlohmann::json;

  explicit BoundedJsonBuilder(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& text) {
    return dom_.number_float(v, text);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return Deeper() && dom_.start_object(n); }
  bool end_object() { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
  bool key(std::string& k) { return dom_.key(k); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  // The open objects and arrays around the current value.
  [[nodiscard]] int depth() const { return depth_; }
  // The text was malformed or nested too deep.
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  bool Deeper() {
    if (++depth_ <= kMaxJsonDepth) return true;
    failed_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
  bool failed_ = false;
};

// Parses with `sax` (a BoundedJsonBuilder or one derived from it); false when the text is not
// one whole JSON value within the bound.
template <class Sax>
bool ParseBoundedJson(std::string_view text, Sax& sax) {
  try {
    return nlohmann::json::sax_parse(text.begin(), text.end(), &sax) && !sax.failed();
  } catch (const std::exception&) {
    return false;
  }
}

// The tree of `text`; nothing when it is malformed or nested deeper than kMaxJsonDepth.
std::optional<nlohmann::json> ParseBoundedJson(std::string_view text);

}  // namespace velmo::base
