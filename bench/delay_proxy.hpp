// A TCP relay that holds every byte for a fixed time in each direction: a round trip of real latency between
// the benchmark and its server on one machine.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace VarnelBench {

/// Listens on a free loopback port and relays each connection to host:port, every chunk of bytes delivered
/// `roundTrip / 2` after it was read, in each direction, in order. Closed with the object.
class DelayProxy {
public:
    DelayProxy(std::string host, int port, std::chrono::microseconds roundTrip);
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;
    ~DelayProxy();

    [[nodiscard]] int port() const noexcept { return m_port; }

private:
    struct Link;
    void accept() noexcept;

    std::string m_host;
    int m_serverPort;
    std::chrono::microseconds m_oneWay;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Link>> m_links;
    std::thread m_acceptor;
};

}  // namespace VarnelBench
