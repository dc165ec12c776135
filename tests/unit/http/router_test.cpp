/*
 * Tests how Router picks a handler for a path, what it answers itself, and which patterns it
 * takes. RouterTest registers a small set of routes whose handlers answer with their own name, and
 * Serve calls the router directly without a server, so the body tells which route won. CleanPath
 * and registration are tested without the fixture.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo::http {
namespace {

// A router shaped like the server's: the MCP endpoint, a console subtree with a few exact
// pages beneath it, a deeper subtree and a method-restricted route.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto named = [](std::string name) {
      // The name is captured by value because the handler outlives the call to named.
      return [name](const Request&, Response& res) { res.set_content(name, "text/plain"); };
    };
    ASSERT_TRUE(router.Handle("/mcp", named("mcp")));
    ASSERT_TRUE(router.Handle("/ui/", {"GET"}, named("ui-tree")));
    ASSERT_TRUE(router.Handle("/ui/search", {"GET", "POST"}, named("search")));
    ASSERT_TRUE(router.Handle("/ui/static/", named("static")));
    ASSERT_TRUE(router.Handle("/ui/progress/", {"GET"}, named("progress")));
  }

  Response Serve(const std::string& method, const std::string& path,
                 const std::string& query = "") {
    Request req;
    req.method = method;
    req.path = path;
    // The target keeps the query while path does not, because a redirect has to carry the query
    // over to the clean address.
    req.target = query.empty() ? path : path + "?" + query;
    Response res;
    router.ServeHTTP(req, res);
    return res;
  }

  Router router;
};

// /ui/static/css/site.css lies under both /ui/ and /ui/static/ and goes to the longer one,
// although /ui/ was registered first. PUT passes there because that route names no methods.
TEST_F(RouterTest, PicksExactThenLongestSubtree) {
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"POST", "/mcp", "mcp"},
      {"DELETE", "/mcp", "mcp"},
      {"GET", "/ui/", "ui-tree"},
      {"GET", "/ui", "ui-tree"},  // the bare subtree path reaches it too
      {"GET", "/ui/search", "search"},
      {"POST", "/ui/search", "search"},
      {"GET", "/ui/search/more", "ui-tree"},  // exact routes have no subtree
      {"GET", "/ui/static/css/site.css", "static"},
      {"PUT", "/ui/static/x", "static"},
      {"GET", "/ui/progress/job-1-2", "progress"},
      {"GET", "/ui/ingest/", "ui-tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = Serve(c.method, c.path);
    EXPECT_EQ(res.status, -1);  // untouched by the router: the handler answered
    EXPECT_EQ(res.body, c.body);
  }
}

// The path alone picks the route, and a wrong method does not send the search on: POST /ui/unknown
// falls to the GET-only /ui/ tree and gets 405, not 404.
TEST_F(RouterTest, RefusesMissingPathsAndWrongMethods) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/mcp/", 404, "404 page not found\n"},  // "/mcp" is exact
      {"GET", "/mcpx", 404, "404 page not found\n"},
      {"GET", "/uix", 404, "404 page not found\n"},
      {"HEAD", "/ui/", 405, "Method not allowed\n"},  // GET means GET alone
      {"POST", "/ui/unknown", 405, "Method not allowed\n"},
      {"DELETE", "/ui/search", 405, "Method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = Serve(c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(RouterTest, RedirectsUncleanPathsBeforeAnyHandler) {
  // Each .. drops one segment: static goes, then ui, and mcp is left at the root. Had the raw path
  // been matched, the /ui/static/ subtree would have taken it.
  auto res = Serve("GET", "/ui/static/../../mcp", "a=1&b=2");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.get_header_value("Location"), "/mcp?a=1&b=2");
  EXPECT_EQ(res.body, "");

  res = Serve("GET", "//ui//static/./x/");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.get_header_value("Location"), "/ui/static/x/");
}

// A .. at the root is dropped, so /../../x gives /x; a missing leading slash is added; /a/b/../
// keeps its last slash and gives /a/.
TEST(CleanPathTest, ResolvesDotsAndKeepsTrailingSlash) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},           {"/", "/"},          {"/a/b", "/a/b"},        {"/a/b/", "/a/b/"},
      {"/a//b", "/a/b"},   {"/a/./b", "/a/b"},  {"/a/../b", "/b"},       {"/../../x", "/x"},
      {"/a/..", "/"},      {"a/b", "/a/b"},     {"/a/b/../", "/a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(RouterRegistrationTest, RejectsBadOrDuplicatePatterns) {
  Router router;
  Handler h = [](const Request&, Response&) {};
  EXPECT_TRUE(router.Handle("/a", h));
  EXPECT_TRUE(router.Handle("/a/", h));  // exact and subtree are different routes
  EXPECT_FALSE(router.Handle("/a", h));
  // Naming methods does not make it another route: the pattern alone has to be unique.
  EXPECT_FALSE(router.Handle("/a/", {"GET"}, h));
  EXPECT_FALSE(router.Handle("", h));
  EXPECT_FALSE(router.Handle("a", h));
  EXPECT_FALSE(router.Handle("/b", Handler{}));
}

}  // namespace
}  // namespace velmo::http
