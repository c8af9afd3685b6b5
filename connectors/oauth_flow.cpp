#include "connectors/oauth_flow.h"

#include "identity/loopback_listener.h"

namespace zv {

// Shared through shared_ptr so the handler can keep it alive without holding the flow itself;
// result and cancelled are never both set.
struct ConnectorCallbackFlow::Slot {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<ConnectorCallback> result;  // the first complete callback; guarded by mu
  bool cancelled = false;                   // guarded by mu
};

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";

// Answer for a callback that has neither status nor connector_error.
const std::string& incompletePage() {
  static const std::string p = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Connector authorisation incomplete</title></head>
<body style="font-family:system-ui,sans-serif;background:#f3f4f6;display:flex;align-items:center;justify-content:center;min-height:100vh;margin:0">
<div style="text-align:center"><h1>Authorisation incomplete</h1><p>This link does not carry the outcome of a connector authorisation.</p></div>
</body></html>
)";
  return p;
}

}  // namespace

const std::string& connectorConnectedPage() {
  static const std::string p = R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Connected</title></head>
<body style="font-family:system-ui,sans-serif;background:#f3f4f6;display:flex;align-items:center;justify-content:center;min-height:100vh;margin:0">
<div style="text-align:center"><h1>✅ Connected!</h1><p>You can close this window.</p></div>
<script>window.close()</script>
</body>
</html>
)";
  return p;
}

ConnectorCallbackFlow::ConnectorCallbackFlow(std::shared_ptr<LoopbackListener> listener, std::shared_ptr<Slot> slot)
    : listener_(std::move(listener)), slot_(std::move(slot)) {}

ConnectorCallbackFlow::~ConnectorCallbackFlow() { close(); }

Result<std::shared_ptr<ConnectorCallbackFlow>> ConnectorCallbackFlow::open(std::string_view host) {
  if (host != "127.0.0.1") return fail("callback listener must bind 127.0.0.1, not " + std::string(host));
  auto listener = LoopbackListener::open(0);
  if (!listener) return std::unexpected(listener.error());
  return std::shared_ptr<ConnectorCallbackFlow>(
      new ConnectorCallbackFlow(std::move(*listener), std::make_shared<Slot>()));
}

int ConnectorCallbackFlow::port() const { return listener_->port(); }

std::string ConnectorCallbackFlow::redirectURI() const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(kConnectorCallbackPath);
}

void ConnectorCallbackFlow::serve(std::chrono::milliseconds headerTimeout) {
  // The handler holds the slot only: it never waits for the flow, and a late callback finds the
  // slot full and is dropped.
  listener_->serve(LoopbackListener::Options{std::string(kConnectorCallbackPath), headerTimeout},
                   [slot = slot_](const LoopbackRequest& req) -> LoopbackReply {
                     // Each field takes the first value of its parameter, or empty; for example
                     // "connection_id=a&connection_id=b" gives "a".
                     ConnectorCallback cb{req.param("connection_id"), req.param("connector"),
                                          req.param("connector_error"), req.param("status")};
                     // A callback carrying only "connector=x&connection_id=c1" gets 400 and leaves
                     // the slot untouched.
                     if (cb.status.empty() && cb.error.empty()) return {400, kHtml, incompletePage()};
                     {
                       std::lock_guard lock(slot->mu);
                       // Only the first complete callback is stored; once cancel has run, nothing
                       // is stored.
                       if (!slot->result && !slot->cancelled) slot->result = std::move(cb);
                     }
                     slot->cv.notify_all();
                     // Every complete callback gets the 200 page, even one that was dropped.
                     return {200, kHtml, connectorConnectedPage()};
                   });
}

ConnectorCallbackFlow::End ConnectorCallbackFlow::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(slot_->mu);
  // The predicate guards against spurious wake-ups and also returns at once when a result or a
  // cancel came before the call.
  if (!slot_->cv.wait_for(lock, timeout, [&] { return slot_->result || slot_->cancelled; })) return End::TimedOut;
  return slot_->result ? End::Result : End::Cancelled;
}

std::optional<ConnectorCallback> ConnectorCallbackFlow::result() const {
  std::lock_guard lock(slot_->mu);
  return slot_->result;
}

void ConnectorCallbackFlow::cancel() {
  {
    std::lock_guard lock(slot_->mu);
    // Cancelling after a result has no effect, so a finished flow still reports End::Result.
    if (slot_->result) return;
    slot_->cancelled = true;
  }
  slot_->cv.notify_all();
}

void ConnectorCallbackFlow::close() {
  if (listener_) listener_->close();
}

}  // namespace zv
