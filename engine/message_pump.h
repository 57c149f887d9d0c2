// How the engine lets the window handle its pending messages while a run occupies the
// user-interface thread. The window implements it; tests record it. User-interface thread only.
#pragma once

#include <cstdint>

class MessagePump {
 public:
  virtual ~MessagePump() = default;

  // Handles every message pending now and returns.
  virtual void ProcessMessages() = 0;

  // Sleeps until something arrives (a worker ends, a timer fires, a click) or timeout_ms pass,
  // then handles what is pending. Used where a loop would otherwise spin.
  virtual void WaitForMessages(uint32_t timeout_ms) = 0;
};
