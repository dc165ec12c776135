/*
 * Measures a bare blocking RPC: RoundTrip makes the call and leaves the answer in reply_, and
 * Verify then inspects it. The two share reply_ without a lock, so one thread must call them in
 * turn.
 */
#include "grpc_floor.h"

#include <chrono>

namespace bench {

GrpcFloorWorker::GrpcFloorWorker(std::shared_ptr<velmo::v1::RagService::Stub> stub)
    : stub_(std::move(stub)) {}

bool GrpcFloorWorker::RoundTrip(std::string* why) {
  // A ClientContext serves a single call, so each round trip needs a new one.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  velmo::v1::EmptyRequest request;
  grpc::Status status = stub_->GetSupportedFormats(&context, request, &reply_);
  if (!status.ok()) {
    *why = "RPC failed: " + status.error_message();
    return false;
  }
  return true;
}

bool GrpcFloorWorker::Verify(std::string* why) {
  if (reply_.is_error() || reply_.text().empty()) {
    *why = "backend reply is an error or empty";
    return false;
  }
  return true;
}

}  // namespace bench
