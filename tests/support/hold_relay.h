#pragma once
// Kills at a chosen moment of a transfer: a TCP relay on 127.0.0.1 that
// passes bytes both ways until the client has sent a given number of bytes
// on one connection, and from then on passes nothing more in one direction
// (the server's answer, or the rest of the client's message), and a bounded
// wait for that moment. TLS passes through untouched: the relay only counts.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "store/mail_boxes_internal.h"
#include "support/patience.h"

namespace test_support {

class HoldRelay {
 public:
  enum class Hold { client, server };
  // How long it serves at most, so that a test that forgets it ends.
  static constexpr auto kServeFor = std::chrono::seconds(240);
  static constexpr int kPollMs = 50;

  HoldRelay(int target, std::size_t hold_after, Hold hold = Hold::server)
      : target_(target), hold_after_(hold_after), hold_(hold) {
    listener_ = mail_boxes::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  HoldRelay(const HoldRelay&) = delete;
  HoldRelay& operator=(const HoldRelay&) = delete;

  int port() const { return port_; }
  bool holding() const { return holding_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }

  void serve() {
    auto end = std::chrono::steady_clock::now() + kServeFor;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd wait{listener_.get(), POLLIN, 0};
      if (::poll(&wait, 1, kPollMs) <= 0) continue;
      mail_boxes::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      mail_boxes::Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address = loopback(target_);
      if (!client || !server || ::connect(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        continue;
      pass(client.get(), server.get(), end);
    }
  }

  // Until either side closes.
  void pass(int client, int server, std::chrono::steady_clock::time_point end) {
    char buffer[65536];
    std::size_t sent = 0;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      bool held_client = holding_ && hold_ == Hold::client, held_server = holding_ && hold_ == Hold::server;
      pollfd fds[2] = {{client, static_cast<short>(held_client ? 0 : POLLIN), 0},
                       {server, static_cast<short>(held_server ? 0 : POLLIN), 0}};
      if (::poll(fds, 2, kPollMs) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        int to = i == 0 ? server : client;
        for (ssize_t done = 0; done < n;) {
          ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
          if (put <= 0) return;
          done += put;
        }
        if (i == 0 && (sent += static_cast<std::size_t>(n)) > hold_after_) holding_ = true;
      }
    }
  }

  int target_;
  std::size_t hold_after_;
  Hold hold_;
  int port_ = 0;
  mail_boxes::Fd listener_;
  std::atomic<bool> stop_{false}, holding_{false};
  std::thread thread_;
};

}  // namespace test_support
