// An in-process stand-in for the backend's gRPC service: records every request (as JSON with the
// proto field names and every field present) and the deadline it came with, and answers with a
// reply or a failing gRPC status set per method.
#pragma once

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velmo.grpc.pb.h"

namespace velmo::testing {

class FakeBackend final : public velmo::v1::RagService::Service {
 public:
  struct Call {
    std::string method;
    nlohmann::json request;
    double deadlineSeconds = 0;  // time left when the call arrived
  };

  FakeBackend() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~FakeBackend() override { server_->Shutdown(std::chrono::system_clock::now()); }

  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetReply(const std::string& method, velmo::v1::ToolResponse reply) {
    std::lock_guard lock(mu_);
    replies_[method] = std::move(reply);
    failures_.erase(method);
    responders_.erase(method);
  }
  // The method fails with this status until another reply is set.
  void SetFailure(const std::string& method, grpc::Status status) {
    std::lock_guard lock(mu_);
    failures_[method] = std::move(status);
  }
  // The method answers each request through fn (given the request as JSON), until another
  // reply or failure is set: for answers that depend on the request.
  using Responder = std::function<grpc::Status(const nlohmann::json&, velmo::v1::ToolResponse*)>;
  void SetResponder(const std::string& method, Responder fn) {
    std::lock_guard lock(mu_);
    responders_[method] = std::move(fn);
    failures_.erase(method);
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls of the method wait until their caller cancels them (at most 30 s), then fail.
  void HoldUntilCancelled(const std::string& method) {
    std::lock_guard lock(mu_);
    held_.insert(method);
  }
  // Held calls that ended because their caller cancelled them.
  int cancelledCalls() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

#define VELMO_FAKE(Method, Request)                                            \
  grpc::Status Method(grpc::ServerContext* ctx, const velmo::v1::Request* req, \
                      velmo::v1::ToolResponse* out) override {                 \
    return handle(#Method, ctx, *req, out);                                    \
  }
  VELMO_FAKE(HealthCheck, EmptyRequest)
  VELMO_FAKE(SearchApiDocs, SearchApiDocsRequest)
  VELMO_FAKE(GetClassInfo, GetClassInfoRequest)
  VELMO_FAKE(GetClassHierarchy, GetClassHierarchyRequest)
  VELMO_FAKE(GetFunctionDetails, GetFunctionDetailsRequest)
  VELMO_FAKE(ExploreGraphStats, EmptyRequest)
  VELMO_FAKE(SearchDocuments, SearchDocumentsRequest)
  VELMO_FAKE(SearchCode, SearchCodeRequest)
  VELMO_FAKE(IngestDocumentsDirectory, IngestDocumentsDirectoryRequest)
  VELMO_FAKE(GetDocumentCollectionInfo, EmptyRequest)
  VELMO_FAKE(ListDocumentSources, ListDocumentSourcesRequest)
  VELMO_FAKE(GetSupportedFormats, EmptyRequest)
  VELMO_FAKE(IngestFile, IngestFileRequest)
  VELMO_FAKE(DeleteSource, DeleteSourceRequest)
  VELMO_FAKE(ListDocuments, ListDocumentsRequest)
  VELMO_FAKE(DeleteDocument, DeleteDocumentRequest)
  VELMO_FAKE(CreateBackup, CreateBackupRequest)
  VELMO_FAKE(RestoreBackup, RestoreBackupRequest)
  VELMO_FAKE(ListBackups, ListBackupsRequest)
#undef VELMO_FAKE

 private:
  grpc::Status handle(const std::string& method, grpc::ServerContext* ctx,
                      const google::protobuf::Message& req, velmo::v1::ToolResponse* out) {
    google::protobuf::util::JsonPrintOptions options;
    options.always_print_primitive_fields = true;
    options.preserve_proto_field_names = true;
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(req, &json, options);
    const double left =
        std::chrono::duration<double>(ctx->deadline() - std::chrono::system_clock::now()).count();
    std::unique_lock lock(mu_);
    calls_.push_back({method, nlohmann::json::parse(json), left});
    if (held_.contains(method)) {
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      lock.lock();
      if (ctx->IsCancelled()) ++cancelled_;
      return grpc::Status(grpc::StatusCode::CANCELLED, "held");
    }
    if (auto failure = failures_.find(method); failure != failures_.end()) return failure->second;
    if (auto responder = responders_.find(method); responder != responders_.end()) {
      return responder->second(calls_.back().request, out);
    }
    auto it = replies_.find(method);
    if (it != replies_.end()) {
      *out = it->second;
    } else {
      out->set_text("ok from " + method);
    }
    return grpc::Status::OK;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;  // guards calls_, replies_, failures_ and responders_
  std::vector<Call> calls_;
  std::map<std::string, velmo::v1::ToolResponse> replies_;
  std::map<std::string, grpc::Status> failures_;
  std::set<std::string> held_;
  int cancelled_ = 0;
  std::map<std::string, Responder> responders_;
};

}  // namespace velmo::testing
