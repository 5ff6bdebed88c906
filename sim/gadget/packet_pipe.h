// One DAP interface of a gadget served with packets in flight: a reader takes the host's OUT
// packets and answers them in order, while a writer sends the answers as IN transfers, so the
// host may write its next packet before it reads the last answer (a FunctionFS bulk IN write
// blocks until the host reads it; a single thread would then never take that next packet).
//
// At most `capacity` packets (the probe's DAP_Info packet count) are outstanding: read and
// their answer not yet written. The reader takes no OUT packet beyond that, so it waits in the
// host controller, as a probe NAKs a packet its buffer cannot hold. With a capacity of 1 the
// interface takes a packet only once the last answer went out, one packet at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace gadget {

// What became of an answer the writer sent.
enum class sent {
  ok,       // the host has it (or the controller took it)
  dropped,  // it did not go out, the interface serves on (the host reset the device)
  ended,    // the interface is gone: serving ends
};

struct pipe_io {
  // Reads the next OUT packet into the buffer; its length, or nothing when serving ends.
  std::function<std::optional<size_t>(std::vector<uint8_t> &packet)> read;
  // The probe's answer to a packet; empty for a command without one (DAP_TransferAbort).
  std::function<std::vector<uint8_t>(const uint8_t *data, size_t length)> answer;
  // Sends one answer as an IN transfer.
  std::function<sent(const std::vector<uint8_t> &answer)> write;
  // Called after each answer that went out.
  std::function<void()> on_sent;
};

class packet_pipe {
 public:
  packet_pipe(size_t capacity, size_t packet_size, pipe_io io)
      : capacity_(capacity < 1 ? 1 : capacity), packet_size_(packet_size), io_(std::move(io)) {}

  // The reader's loop: until reading ends, waits for room, reads a packet and queues its answer.
  void read_loop() {
    std::vector<uint8_t> packet(packet_size_);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || waiting_.size() < capacity_; });
        if (stopped_) return;
      }
      packet.assign(packet_size_, 0);
      std::optional<size_t> n = io_.read(packet);
      if (!n) break;
      std::vector<uint8_t> out = io_.answer(packet.data(), *n < packet.size() ? *n : packet.size());
      if (out.empty()) continue;  // nothing to send back
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_.push_back(std::move(out));
      most_outstanding_ = std::max(most_outstanding_, waiting_.size());
      changed_.notify_all();
    }
    stop();
  }

  // The writer's loop: sends the waiting answers in order, each leaving the buffer once sent.
  void write_loop() {
    for (;;) {
      const std::vector<uint8_t> *front = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || !waiting_.empty(); });
        if (stopped_) return;
        // Only this thread removes answers, so the front stays put while it is written.
        front = &waiting_.front();
      }
      sent result = io_.write(*front);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.pop_front();
        changed_.notify_all();
      }
      if (result == sent::ended) break;
      if (result == sent::ok && io_.on_sent) io_.on_sent();
    }
    stop();
  }

  // The most answers that waited at once to be written.
  size_t most_outstanding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_outstanding_;
  }

  // Ends both loops (each returns at its next wait).
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  const size_t capacity_;
  const size_t packet_size_;
  pipe_io io_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> waiting_;  // answers not yet written, oldest first
  size_t most_outstanding_ = 0;
  bool stopped_ = false;
};

}  // namespace gadget
