/*
 * Fills in a response for a page, an error or a redirect; both error replies render a view first
 * and pass through writeHTML.
 */
#include "webui/frame/reply.h"

#include "webui/frame/errors_view.h"

namespace velmo::webui {

void writeHTML(http::Response& res, int status, std::string body) {
  res.status = status;
  res.body = std::move(body);
  res.set_header("Content-Type", kHTMLType);
}

void renderError(http::Response& res, std::string_view message, int status) {
  views::Html w;
  views::ErrorPage(w, status, message);
  writeHTML(res, status, std::move(w).str());
}

void renderHTMLError(http::Response& res, std::string_view message) {
  views::Html w;
  views::ErrorBox(w, message);
  // By default htmx does not swap in a 4xx or 5xx reply, so with an error status the box would not
  // show.
  writeHTML(res, 200, std::move(w).str());
}

void redirect(http::Response& res, std::string_view location, int status) {
  res.status = status;
  res.set_header("Location", std::string(location));
}

}  // namespace velmo::webui
