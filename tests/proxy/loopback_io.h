#pragma once

// Small blocking helpers on raw loopback sockets, for driving relays from the outside. Every
// wait is bounded by the time-out it is given.

#include <chrono>
#include <functional>
#include <string>

namespace RelayTest {

/// A port on 127.0.0.1 that was free a moment ago: bound with port 0, read back, closed.
unsigned short FreeLoopbackPort();
/// A blocking TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(unsigned short port);
/// Writes all of data; false when a send failed.
bool SendAllFd(int fd, const std::string& data);
/// Reads until size bytes arrived, the peer ended the stream or the time-out passed.
std::string RecvExact(int fd, std::size_t size, std::chrono::milliseconds timeout);
/// True when the peer ends the stream (end of stream or reset) within the time-out; data that
/// arrives before that is dropped.
bool WaitPeerEnd(int fd, std::chrono::milliseconds timeout);
/// True when nothing and no end of stream arrives within the time-out.
bool StaysSilent(int fd, std::chrono::milliseconds timeout);
/// Polls condition every 20 ms until it holds or the time-out passes; its last value.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
/// Threads of this process now.
int ThreadCount();
/// Whole text of a file, empty when it cannot be read.
std::string ReadFile(const std::string& path);
/// Lines of text containing needle.
int CountLines(const std::string& text, const std::string& needle);
/// A fresh private folder under the system's temporary folder.
std::string MakeTempDir();

}  // namespace RelayTest
