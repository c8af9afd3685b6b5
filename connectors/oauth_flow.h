#pragma once
// The connector authorisation's callback listener: a short-lived listener on 127.0.0.1 (the shared
// loopback listener) that waits for the platform to redirect the browser back with the outcome.
//
// The listener is opened before the authorisation starts and kept until the flow ends, so the port
// announced in the redirect address cannot be taken by another program in between. The first
// complete callback ends the wait; later ones get the same page and change nothing. A callback
// without "status" or "connector_error" is not complete: it is answered 400 and never reported.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace zv {

class LoopbackListener;

inline constexpr std::string_view kConnectorCallbackPath = "/connector/callback";

// What the redirect's query carries, each the first value of its parameter or empty.
struct ConnectorCallback {
  std::string connectionID;  // "connection_id"
  std::string connector;     // "connector"
  std::string error;         // "connector_error"
  std::string status;        // "status"
  bool operator==(const ConnectorCallback&) const = default;
};
constexpr auto recordFields(std::type_identity<ConnectorCallback>) {
  return std::make_tuple(json::field("connection_id", &ConnectorCallback::connectionID),
                         json::field("connector", &ConnectorCallback::connector),
                         json::field("error", &ConnectorCallback::error),
                         json::field("status", &ConnectorCallback::status));
}

// The page every complete callback is answered with; it closes its window.
const std::string& connectorConnectedPage();

class ConnectorCallbackFlow {
 public:
  enum class End { Result, TimedOut, Cancelled };

  // Binds host:0. Only "127.0.0.1" is accepted: the listener is never reachable from another machine.
  static Result<std::shared_ptr<ConnectorCallbackFlow>> open(std::string_view host = "127.0.0.1");
  ~ConnectorCallbackFlow();
  ConnectorCallbackFlow(const ConnectorCallbackFlow&) = delete;
  ConnectorCallbackFlow& operator=(const ConnectorCallbackFlow&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT/connector/callback"
  std::string redirectURI() const;

  // Starts answering callbacks; each request must carry its header within headerTimeout.
  void serve(std::chrono::milliseconds headerTimeout = std::chrono::seconds(10));
  // Waits for the first complete callback, at most `timeout`, or until cancel().
  End wait(std::chrono::milliseconds timeout);
  // The callback that ended the wait (End::Result).
  std::optional<ConnectorCallback> result() const;
  // Ends a wait in progress (and every later one) with End::Cancelled. Safe from any thread.
  void cancel();
  // Stops the listener: no more connections are accepted, open ones are dropped. Idempotent.
  void close();

  struct Slot;

 private:
  ConnectorCallbackFlow(std::shared_ptr<LoopbackListener> listener, std::shared_ptr<Slot> slot);
  std::shared_ptr<LoopbackListener> listener_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace zv
