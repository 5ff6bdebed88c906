// The gadget's packets in flight: a host that writes several packets before it reads an answer
// gets every answer, in order, while the interface never holds more than its packet count.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gadget/packet_pipe.h"

namespace {

constexpr uint8_t TRANSFER_ABORT = 0x07;  // a command without an answer
constexpr size_t PACKET_SIZE = 64;
// Bounds every wait of the test; the pipe's work takes microseconds.
constexpr auto STUCK = std::chrono::seconds(5);

// A seqpacket socket pair stands in for the endpoints: host writes are OUT packets, the
// gadget's writes IN packets. The writer is held back until the host opens the gate, as an IN
// transfer waits until the host reads it.
struct pipe_bench {
  int host = -1, device = -1;
  std::mutex mutex;
  std::condition_variable changed;
  bool gate_open = false;
  size_t answered = 0, sent = 0, most_outstanding = 0;
  std::unique_ptr<gadget::packet_pipe> pipe;
  std::thread reader, writer;

  explicit pipe_bench(size_t capacity) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) throw std::runtime_error("socketpair");
    host = fds[0];
    device = fds[1];
    gadget::pipe_io io;
    io.read = [this](std::vector<uint8_t> &packet) -> std::optional<size_t> {
      ssize_t n = read(device, packet.data(), packet.size());
      if (n <= 0) return std::nullopt;
      return static_cast<size_t>(n);
    };
    io.answer = [this](const uint8_t *data, size_t length) {
      std::vector<uint8_t> out;
      if (length == 0 || data[0] == TRANSFER_ABORT) return out;
      out.assign(data, data + length);
      out.push_back(0xA5);  // marks it as the answer
      std::lock_guard<std::mutex> lock(mutex);
      answered++;
      most_outstanding = std::max(most_outstanding, answered - sent);
      changed.notify_all();
      return out;
    };
    io.write = [this](const std::vector<uint8_t> &out) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return gate_open; });
      }
      bool ok = write(device, out.data(), out.size()) == static_cast<ssize_t>(out.size());
      std::lock_guard<std::mutex> lock(mutex);
      sent++;
      return ok ? gadget::sent::ok : gadget::sent::ended;
    };
    pipe = std::make_unique<gadget::packet_pipe>(capacity, PACKET_SIZE, std::move(io));
    reader = std::thread([this] { pipe->read_loop(); });
    writer = std::thread([this] { pipe->write_loop(); });
  }

  ~pipe_bench() {
    open_gate();
    shutdown(host, SHUT_RDWR);  // the host goes: the reader's read ends, and with it serving
    reader.join();
    writer.join();
    close(host);
    close(device);
  }

  void open_gate() {
    std::lock_guard<std::mutex> lock(mutex);
    gate_open = true;
    changed.notify_all();
  }

  bool wait_answered(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, STUCK, [&] { return answered >= count; });
  }

  void host_write(std::vector<uint8_t> packet) {
    ASSERT_EQ(write(host, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  }

  std::vector<uint8_t> host_read() {
    std::vector<uint8_t> in(PACKET_SIZE + 1);
    ssize_t n = read(host, in.data(), in.size());
    in.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return in;
  }
};

TEST(GadgetPacketPipe, HostWritesAheadAndGetsEveryAnswerInOrderWithinThePacketCount) {
  for (size_t capacity : {1u, 2u, 4u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    pipe_bench b(capacity);
    // Six commands and an abort between them, all written before any answer is read; the
    // writer is held, so the reader fills the buffer and then stops taking packets.
    const size_t commands = 6;
    for (uint8_t i = 0; i < commands; i++) {
      b.host_write({0x05, i, static_cast<uint8_t>(i * 3)});
      if (i == 1) b.host_write({TRANSFER_ABORT});
    }
    ASSERT_TRUE(b.wait_answered(capacity));
    b.open_gate();
    for (uint8_t i = 0; i < commands; i++) {
      EXPECT_EQ(b.host_read(), (std::vector<uint8_t>{0x05, i, static_cast<uint8_t>(i * 3), 0xA5}));
    }
    std::lock_guard<std::mutex> lock(b.mutex);
    EXPECT_EQ(b.answered, commands);
    EXPECT_EQ(b.most_outstanding, capacity);
  }
}

}  // namespace
