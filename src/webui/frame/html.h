// The one way console views write markup. Fixed markup comes only from string literals (the
// template type below refuses anything else at compile time); every value put into a template's
// "{}" holes is escaped for HTML, or first for a JavaScript string and then for HTML when it is
// wrapped in Js. So nothing from a request, a file or the backend can reach the page raw.
// An Html writer collects into one buffer; it is cheap, single-threaded and never fails.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmo::webui::views {

class Html;

// Text for the inside of a JavaScript string literal (any quote style) that itself stands in an
// HTML attribute or element: JS-escaped, then HTML-escaped.
struct Js {
  std::string_view text;
};

// A name from outside (a file, a folder, a source, a label) shown as text: the characters that
// would act rather than show (line breaks, terminal sequences, bidi overrides) are written as
// visible escapes ("\u202e"), then HTML-escaped. Never for a value the page sends back.
struct Name {
  std::string_view text;
};

// A nested piece of the page (a component) written through the same writer.
using Fragment = std::function<void(Html&)>;

// "&<>\"'" as entities; everything else unchanged.
std::string EscapeHTML(std::string_view text);
// Backslash, quotes, backtick, "$", "<", ">", "&", line breaks, other control characters and
// U+2028/U+2029 as escapes, so the text stays one string literal wherever it is placed.
std::string EscapeJS(std::string_view text);
// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) percent-encoded: a value that is
// safe as a query value or a path segment.
std::string URLEncode(std::string_view text);

namespace detail {

// Counts the holes of a template: "{}" is a hole; "{{}}" stands for a literal "{}"; any other
// brace is plain markup (Alpine.js objects in attributes keep their braces).
consteval size_t countHoles(std::string_view s) {
  size_t holes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 4) == "{{}}") {
      i += 3;
    } else if (s.substr(i, 2) == "{}") {
      ++holes;
      ++i;
    }
  }
  return holes;
}

template <class T>
concept FragmentLike = std::invocable<const T&, Html&> && !std::convertible_to<T, std::string_view>;

}  // namespace detail

// A markup template: a string literal whose "{}" holes match the number of arguments.
template <class... Args>
class Markup {
 public:
  template <size_t N>
  consteval Markup(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: implicit on purpose
    if (detail::countHoles(text_) != sizeof...(Args)) {
      throw "markup template: the number of {} holes differs from the number of values";
    }
  }
  [[nodiscard]] constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class Html {
 public:
  Html() = default;
  explicit Html(size_t reserve) { out_.reserve(reserve); }

  // Writes the template with each hole filled by the next value, escaped by its kind.
  template <class... Args>
  Html& put(Markup<std::type_identity_t<Args>...> markup, const Args&... values) {
    std::string_view rest = markup.text();
    ((writeUpToHole(rest), value(values)), ...);
    writeUpToHole(rest);
    return *this;
  }

  // Escaped text alone.
  Html& text(std::string_view s) {
    appendEscaped(s);
    return *this;
  }

  [[nodiscard]] const std::string& str() const& { return out_; }
  [[nodiscard]] std::string str() && { return std::move(out_); }

 private:
  // Copies markup up to the next hole (replacing "{{}}" by "{}") and consumes the hole.
  void writeUpToHole(std::string_view& rest);
  void appendEscaped(std::string_view s);

  void value(std::string_view s) { appendEscaped(s); }
  void value(const std::string& s) { appendEscaped(s); }
  void value(const char* s) { appendEscaped(s); }
  void value(const Js& js);
  void value(const Name& name);
  void value(bool b) { out_ += b ? "true" : "false"; }
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) void value(T n) {
    out_ += std::to_string(n);
  }
  template <detail::FragmentLike F>
  void value(const F& fragment) {
    fragment(*this);
  }

  std::string out_;
};

}  // namespace velmo::webui::views
