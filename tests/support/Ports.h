// Loopback ports for tests: one that is listening, one that nothing uses.
#pragma once

namespace torvane_test {

// A TCP socket listening on 127.0.0.1 at a port the kernel chose; closed by
// Close() or when the object goes. Throws std::runtime_error when it cannot.
class LoopbackListener {
  public:
    explicit LoopbackListener(int backlog = 1);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }
    // Stops listening; port() stays what it was.
    void Close();

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port with nothing listening on it (one the kernel just handed
// out and took back): a connection to it is refused.
int FreePort();

}  // namespace torvane_test
