/*
 * Sorts failed RPCs by gRPC status code and answers with the matching notice. The two codes
 * exclude each other, so at most one predicate holds for a status.
 */
#include "webui/frame/backend_down.h"

#include "webui/frame/errors_view.h"
#include "webui/frame/reply.h"

namespace velmo::webui {

bool backendNotRunning(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAVAILABLE;
}

bool backendNotResponding(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
}

void renderHTMLBackendDown(http::Response& res, std::string_view detail) {
  views::Html w;
  views::BackendDownNotice(w, detail);
  // The writer gives up its text here and must not be used afterwards.
  writeHTML(res, 200, std::move(w).str());
}

void renderHTMLBackendNotResponding(http::Response& res, std::string_view detail) {
  views::Html w;
  views::BackendNotRespondingNotice(w, detail);
  writeHTML(res, 200, std::move(w).str());
}

}  // namespace velmo::webui
