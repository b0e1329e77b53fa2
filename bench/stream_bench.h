// Measures one byte-stream path three ways: bulk throughput, small-message round trip and new
// streams per second. The path is hidden behind StreamDialer so the same figures come from an
// overlay stream, a direct TLS connection and a TLS-terminating relay.
#pragma once

#include <cstddef>
#include <memory>

namespace bench {

/// One open stream. Send and Recv follow the socket contract: bytes moved, 0 at end, <0 error.
class Stream {
public:
    virtual ~Stream() = default;
    virtual int Send(const char* buf, int len) = 0;
    virtual int Recv(char* buf, int len) = 0;
    virtual void ShutdownSend() = 0;
};

/// Opens streams to the bench server, which reads one mode byte first: 'S' sink (reads to end,
/// then answers one byte), 'E' echo.
class StreamDialer {
public:
    virtual ~StreamDialer() = default;
    virtual std::unique_ptr<Stream> Open() = 0;
};

struct Figures {
    double throughputMBps = 0;
    double roundTripUs = 0;  ///< median
    double streamsPerSecond = 0;
};

struct BenchSizes {
    std::size_t bulkBytes = 512u << 20;
    int roundTrips = 20000;
    int newStreams = 2000;
};

/// Runs the three measurements; throws std::runtime_error when the path fails.
Figures Measure(StreamDialer& dialer, const BenchSizes& sizes);

/// Serves one accepted stream in the mode its first byte names.
void ServeStream(Stream& stream);

}  // namespace bench
