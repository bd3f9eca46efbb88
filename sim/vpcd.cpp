// The vpcd frame protocol.
#include "sim/vpcd.h"

#include <cstdio>

namespace sim::vpcd {

bool EncodeFrame(const Bytes& payload, Bytes* out) {
  if (payload.size() > kMaxFrame) return false;
  out->push_back(static_cast<uint8_t>(payload.size() >> 8));
  out->push_back(static_cast<uint8_t>(payload.size() & 0xFF));
  out->insert(out->end(), payload.begin(), payload.end());
  return true;
}

void FrameParser::Feed(const uint8_t* data, size_t size) {
  if (Failed() || size == 0) return;
  // Drop what has been consumed before growing the buffer.
  if (start_ != 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<Bytes> FrameParser::Next() {
  if (Failed()) return std::nullopt;
  const size_t available = buffer_.size() - start_;
  if (available < 2) return std::nullopt;
  const size_t length = (static_cast<size_t>(buffer_[start_]) << 8) | buffer_[start_ + 1];
  if (length > maxFrame_) {
    error_ = "frame of " + std::to_string(length) + " bytes exceeds the limit of " +
             std::to_string(maxFrame_);
    return std::nullopt;
  }
  if (available - 2 < length) return std::nullopt;
  const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 2);
  Bytes frame(begin, begin + static_cast<std::ptrdiff_t>(length));
  start_ += 2 + length;
  return frame;
}

std::string FrameParser::Truncation() const {
  const size_t available = buffer_.size() - start_;
  if (available == 0) return "";
  if (available < 2) return "stream ended inside a frame's length";
  const size_t length = (static_cast<size_t>(buffer_[start_]) << 8) | buffer_[start_ + 1];
  return "stream ended after " + std::to_string(available - 2) + " of " +
         std::to_string(length) + " bytes of a frame";
}

std::optional<Bytes> Session::HandleFrame(const Bytes& frame,
                                          std::vector<std::string>* messages) {
  if (frame.empty()) {
    if (messages != nullptr) messages->push_back("empty frame ignored");
    return std::nullopt;
  }
  if (frame.size() == 1) {
    switch (frame[0]) {
      case kPowerOff:
        card_.Reset();  // the card loses its volatile state with its power
        powered_ = false;
        return std::nullopt;
      case kPowerOn:
      case kReset:
        card_.Reset();
        powered_ = true;
        return std::nullopt;
      case kGetAtr:
        return card_.Atr();
      default: {
        char text[64];
        std::snprintf(text, sizeof(text), "unknown control byte %02X ignored", frame[0]);
        if (messages != nullptr) messages->push_back(text);
        return std::nullopt;
      }
    }
  }
  ++commands_;
  return card_.Transmit(frame);
}

bool Session::Receive(const uint8_t* data, size_t size, Bytes* reply,
                      std::vector<std::string>* messages) {
  parser_.Feed(data, size);
  while (std::optional<Bytes> frame = parser_.Next()) {
    std::optional<Bytes> answer = HandleFrame(*frame, messages);
    if (answer && !EncodeFrame(*answer, reply)) {
      // A response cannot be longer than a frame; one that is would desynchronise the
      // driver, so the card answers "no precise diagnosis" instead.
      if (messages != nullptr) messages->push_back("response too long for a frame");
      EncodeFrame({0x6F, 0x00}, reply);
    }
  }
  return !parser_.Failed();
}

}  // namespace sim::vpcd
