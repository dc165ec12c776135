// Reading console forms: escapes, which value wins, and what a broken escape does.
#include "webui/frame/form.h"

#include <gtest/gtest.h>

namespace velmo::webui {
namespace {

// Builds HTTP requests in memory and checks what parseForm makes of their query, body and
// multipart fields. Values are looked up by name afterwards, with has() telling an empty field
// from an absent one and error() reporting a bad escape. An empty type leaves the Content-Type
// header off.
http::Request request(const std::string& target, const std::string& body,
                      const std::string& type = "application/x-www-form-urlencoded") {
  http::Request req;
  req.target = target;
  req.body = body;
  if (!type.empty()) req.headers.emplace("Content-Type", type);
  return req;
}

TEST(Form, EscapesAndPrecedence) {
  const Form form = parseForm(
      request("/ui/search?q=from+query&only=q%C3%A9&q=second", "q=%3Cb%3E+%26+x&empty=&bare"));
  EXPECT_FALSE(form.error());
  EXPECT_EQ(form.value("q"), "<b> & x");  // the body's value comes first
  // The escapes decode to raw bytes: %C3%A9 becomes the two UTF-8 bytes of one letter.
  EXPECT_EQ(form.value("only"), "q\xC3\xA9");
  EXPECT_TRUE(form.has("empty"));
  EXPECT_TRUE(form.has("bare"));
  EXPECT_EQ(form.value("bare"), "");
  EXPECT_FALSE(form.has("missing"));
  EXPECT_EQ(form.value("missing"), "");

  // A body of another type is not form data.
  EXPECT_FALSE(parseForm(request("/x?a=1", "a=2", "text/plain")).has("b"));
  // The query is still read when the body is ignored, so a stays 1 and not 2.
  EXPECT_EQ(parseForm(request("/x?a=1", "a=2", "text/plain")).value("a"), "1");
  // Decoding comes before trimming: the value is space, tab, b, newline, space, and trimmed()
  // removes all four blanks.
  EXPECT_EQ(parseForm(request("/x", "a=+%09b%0A+")).trimmed("a"), "b");
}

TEST(Form, ABrokenEscapeIsAnErrorButTheGoodPairsStay) {
  for (const char* body :
       {"type=code&query=a%zz", "type=code&query=%", "type=code&query=%4", "type=code&q%G1=x"}) {
    const Form form = parseForm(request("/ui/search", body));
    // The cases are non-hex digits, no digits, a single digit, and a bad escape in the name
    // instead of the value.
    EXPECT_TRUE(form.error()) << body;
    EXPECT_EQ(form.value("type"), "code") << body;
    EXPECT_FALSE(form.has("query")) << body;
  }
}

TEST(Form, MultipartFieldsButNotFiles) {
  http::Request req =
      request("/ui/sources/delete?source=query&x=1", "", "multipart/form-data; boundary=b");
  // The query also has a source, so this checks that multipart fields win over it just as
  // urlencoded ones do.
  req.files.emplace("source", http::MultipartFormData{"source", "from body", "", ""});
  // Unlike the entry above, this one has a file name, which marks it as an uploaded file and not a
  // field.
  req.files.emplace("upload", http::MultipartFormData{"upload", "bytes", "a.txt", "text/plain"});
  const Form form = parseForm(req);
  EXPECT_EQ(form.value("source"), "from body");
  EXPECT_EQ(form.value("x"), "1");
  EXPECT_FALSE(form.has("upload"));
  EXPECT_EQ(mediaType(req), "multipart/form-data");
  // The type is trimmed, lowercased and cut before the semicolon, so callers can compare it with a
  // plain lowercase literal.
  EXPECT_EQ(mediaType(request("/", "", " Application/JSON ; charset=utf-8")), "application/json");
}

}  // namespace
}  // namespace velmo::webui
