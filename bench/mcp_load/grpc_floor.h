// The floor: GetSupportedFormats called straight through the C++ gRPC client, one channel
// shared by all workers (as a server in front of the backend would hold it), each call with
// a 30 s deadline.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "load_runner.h"
#include "velmo.grpc.pb.h"

namespace bench {

class GrpcFloorWorker : public LoadWorker {
 public:
  explicit GrpcFloorWorker(std::shared_ptr<velmo::v1::RagService::Stub> stub);
  bool RoundTrip(std::string* why) override;
  bool Verify(std::string* why) override;

 private:
  std::shared_ptr<velmo::v1::RagService::Stub> stub_;
  velmo::v1::ToolResponse reply_;
};

}  // namespace bench
