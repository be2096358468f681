// Move-only handle to a root message: finalises it when the handle is
// destroyed, unless the owner has already finalised and reused the message
// (the handle is then detached and does nothing).
//
//   {
//     auto packet = ctx.NewTracePacket();
//     packet->set_timestamp(ts);
//   }  // the packet is complete here
#ifndef PERFETTO_PROTOZERO_MESSAGE_HANDLE_H_
#define PERFETTO_PROTOZERO_MESSAGE_HANDLE_H_

#include "perfetto/protozero/message.h"

namespace protozero {

class MessageHandleBase {
 public:
  MessageHandleBase(const MessageHandleBase&) = delete;
  MessageHandleBase& operator=(const MessageHandleBase&) = delete;
  MessageHandleBase(MessageHandleBase&& other) noexcept { Move(other); }
  MessageHandleBase& operator=(MessageHandleBase&& other) noexcept {
    if (this != &other) {
      Release();
      Move(other);
    }
    return *this;
  }
  ~MessageHandleBase() { Release(); }

  explicit operator bool() const { return message_ != nullptr; }

  // Called by the message's owner when it finalises the message itself.
  void Detach() { message_ = nullptr; }

 protected:
  explicit MessageHandleBase(Message* message) : message_(message) {
    if (message_ != nullptr) message_->set_handle(this);
  }
  Message* message() const { return message_; }

 private:
  void Release() {
    if (message_ == nullptr) return;
    message_->set_handle(nullptr);
    message_->Finalize();
    message_ = nullptr;
  }
  void Move(MessageHandleBase& other) {
    message_ = other.message_;
    other.message_ = nullptr;
    if (message_ != nullptr) message_->set_handle(this);
  }

  Message* message_ = nullptr;
};

template <typename T>
class MessageHandle : public MessageHandleBase {
 public:
  MessageHandle() : MessageHandleBase(nullptr) {}
  explicit MessageHandle(T* message) : MessageHandleBase(message) {}

  T* operator->() const { return static_cast<T*>(message()); }
  T& operator*() const { return *static_cast<T*>(message()); }
  T* get() const { return static_cast<T*>(message()); }
};

}  // namespace protozero

#endif  // PERFETTO_PROTOZERO_MESSAGE_HANDLE_H_
