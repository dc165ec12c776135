// The two-hop floor: the least an HTTP server in front of the backend can do for a tool call.
// One route on cpp-httplib (a thread per kept-alive connection, blocking reads and writes; velmo's
// listener is its own, on Boost.Beast): it parses the JSON-RPC body with the same JSON library as
// velmo, makes the GetSupportedFormats call on one shared channel and answers a
// JSON-RPC tool result of the same shape and size as velmo's (2,332 bytes here). No sessions, no
// tool table, no validation, no logging: what velmo measures above this is the cost of being a real
// server. Usage: two_hop_floor --backend HOST:PORT [--port N] [--path /mcp]
//   (port 0, the default, picks a free one; the chosen one is printed on stdout)
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "velmo.grpc.pb.h"

namespace {

using json = nlohmann::json;

json ToJson(const google::protobuf::Value& value);

json ToJson(const google::protobuf::Struct& object) {
  json out = json::object();
  for (const auto& [key, value] : object.fields()) out[key] = ToJson(value);
  return out;
}

json ToJson(const google::protobuf::Value& value) {
  switch (value.kind_case()) {
    case google::protobuf::Value::kNumberValue: {
      // Whole numbers print without a fraction, as velmo prints them.
      double number = value.number_value();
      if (std::trunc(number) == number && std::fabs(number) < 9.0e15)
        return static_cast<std::int64_t>(number);
      return number;
    }
    case google::protobuf::Value::kStringValue:
      return value.string_value();
    case google::protobuf::Value::kBoolValue:
      return value.bool_value();
    case google::protobuf::Value::kStructValue:
      return ToJson(value.struct_value());
    case google::protobuf::Value::kListValue: {
      json list = json::array();
      for (const auto& item : value.list_value().values()) list.push_back(ToJson(item));
      return list;
    }
    default:
      return nullptr;
  }
}

// Framed as one server-sent event, as velmo answers a client that accepts both: the same
// bytes on the wire and the same parsing for the client.
void Answer(httplib::Response& res, const json& id, json body, const char* member) {
  json message = {{"jsonrpc", "2.0"}, {"id", id}, {member, std::move(body)}};
  std::string event = "event: message\ndata: ";
  event += message.dump(-1, ' ', false, json::error_handler_t::replace);
  event += "\n\n";
  res.set_content(event, "text/event-stream");
}

void AnswerError(httplib::Response& res, const json& id, int code, const std::string& text) {
  Answer(res, id, {{"code", code}, {"message", text}}, "error");
}

// One POST: initialize is answered locally (the load generator opens a session with it, and
// it is not timed), a notification gets 202, tools/call makes the backend call whatever the
// tool name, anything else is a JSON-RPC error.
void Serve(velmo::v1::RagService::Stub& stub, const httplib::Request& req, httplib::Response& res) {
  json message = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) {
    res.status = 400;
    return AnswerError(res, nullptr, -32700, "Parse error");
  }
  auto id = message.find("id");
  if (id == message.end()) {
    res.status = 202;
    return;
  }
  const std::string method = message.value("method", "");
  if (method == "initialize") {
    json params = message.value("params", json::object());
    return Answer(res, *id,
                  {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
                   {"capabilities", {{"tools", json::object()}}},
                   {"serverInfo", {{"name", "two_hop_floor"}, {"version", "1"}}}},
                  "result");
  }
  if (method != "tools/call") return AnswerError(res, *id, -32601, "Method not found");

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  velmo::v1::ToolResponse reply;
  grpc::Status status = stub.GetSupportedFormats(&context, velmo::v1::EmptyRequest(), &reply);
  if (!status.ok()) return AnswerError(res, *id, -32603, "backend: " + status.error_message());
  json result = {{"content", json::array({{{"type", "text"}, {"text", reply.text()}}})}};
  if (reply.has_structured()) result["structuredContent"] = ToJson(reply.structured());
  result["isError"] = reply.is_error();
  Answer(res, *id, std::move(result), "result");
}

int Usage() {
  std::fprintf(stderr, "usage: two_hop_floor --backend HOST:PORT [--port N] [--path /mcp]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string backend;
  std::string path = "/mcp";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) return Usage();
    if (std::strcmp(argv[i], "--backend") == 0) {
      backend = argv[++i];
    } else if (std::strcmp(argv[i], "--path") == 0) {
      path = argv[++i];
    } else if (std::strcmp(argv[i], "--port") == 0) {
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) return Usage();
      port = static_cast<int>(value);
    } else {
      return Usage();
    }
  }
  if (backend.empty() || path.empty() || path[0] != '/') return Usage();

  // Blocked before gRPC and the HTTP pool start their threads, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto channel = grpc::CreateChannel(backend, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    std::fprintf(stderr, "two_hop_floor: cannot connect to %s\n", backend.c_str());
    return 1;
  }
  auto stub = velmo::v1::RagService::NewStub(channel);

  httplib::Server server;
  // The settings velmo's listener makes for the same reasons: no delayed-ACK stalls, no
  // reconnect every few calls, and a thread for every kept-alive connection of the load.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(10000);
  server.set_keep_alive_timeout(60);
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.Post(path, [&stub](const httplib::Request& req, httplib::Response& res) {
    Serve(*stub, req, res);
  });

  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : port;
  if (bound <= 0 || (port != 0 && !server.bind_to_port("127.0.0.1", port))) {
    std::fprintf(stderr, "two_hop_floor: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::thread listener([&server] { server.listen_after_bind(); });
  std::printf("listening on 127.0.0.1:%d\n", bound);
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.stop();
  listener.join();
  return 0;
}
