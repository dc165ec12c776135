// The fields of a console form: the query string and, for a URL-encoded or multipart body, the
// body's fields (not its files). A value in the body comes before one of the same name in the
// query string; the first value of a name counts. A pair with a broken escape ("%" without two
// hexadecimal digits) is skipped and makes the form's error(), so a handler can refuse it while
// routing still reads the good pairs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"

namespace velmo::webui {

class Form {
 public:
  // The first value of the field, or "" when it is absent.
  [[nodiscard]] std::string value(std::string_view name) const;
  // The first value with the blanks around it removed.
  [[nodiscard]] std::string trimmed(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
  // Set when some part of the form could not be read.
  [[nodiscard]] const std::optional<base::Error>& error() const { return error_; }

 private:
  friend Form parseForm(const http::Request& req);
  void addPairs(std::string_view text);

  std::multimap<std::string, std::string, std::less<>> fields_;
  std::optional<base::Error> error_;
};

Form parseForm(const http::Request& req);

// The request's media type, lower-case and without parameters ("application/json").
std::string mediaType(const http::Request& req);

}  // namespace velmo::webui
