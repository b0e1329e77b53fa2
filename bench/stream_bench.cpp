/*
 * Implements the three measurements on any StreamDialer, and the server side they talk to. Each
 * measurement opens its own stream and first sends a mode byte, which ServeStream reads before
 * anything else. Measure runs them in a fixed order: throughput, then round trip, then new
 * streams.
 */
#include "stream_bench.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void SendAll(Stream& s, const char* buf, std::size_t len) {
    while (len > 0) {
        // Each call is capped at 1 MiB so the length fits the int that Stream::Send takes. A
        // partial send advances the pointer and the loop sends the rest.
        const int n = s.Send(buf, int(std::min<std::size_t>(len, 1 << 20)));
        if (n <= 0) throw std::runtime_error("send failed");
        buf += n;
        len -= std::size_t(n);
    }
}

void RecvExactly(Stream& s, char* buf, std::size_t len) {
    while (len > 0) {
        const int n = s.Recv(buf, int(len));
        // A return of 0 means the peer ended the stream before len bytes arrived.
        if (n <= 0) throw std::runtime_error("stream ended early");
        buf += n;
        len -= std::size_t(n);
    }
}

double MeasureThroughput(StreamDialer& dialer, std::size_t total) {
    // A total of zero returns 0 without opening a stream.
    if (total == 0) return 0;
    auto s = dialer.Open();
    const char mode = 'S';
    SendAll(*s, &mode, 1);
    std::vector<char> block(256 * 1024, 'x');
    const auto start = Clock::now();
    // Sends 256 KiB blocks, with a shorter last block if needed; the default 512 MiB is 2048 full
    // blocks.
    for (std::size_t sent = 0; sent < total; sent += block.size())
        SendAll(*s, block.data(), std::min(block.size(), total - sent));
    s->ShutdownSend();
    char done = 0;
    RecvExactly(*s, &done, 1);  // the sink answers once it has read everything
    // The clock stops only after the sink's answer, so the time covers delivery, not just local
    // buffering. Dividing by 2^20 gives MiB per second.
    return double(total) / (1 << 20) / SecondsSince(start);
}

double MeasureRoundTrip(StreamDialer& dialer, int count) {
    if (count <= 0) return 0;
    auto s = dialer.Open();
    const char mode = 'E';
    SendAll(*s, &mode, 1);
    // The same 64-byte buffer is sent each time and refilled by the echo.
    char msg[64] = {};
    std::vector<double> samples;
    samples.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        SendAll(*s, msg, sizeof msg);
        RecvExactly(*s, msg, sizeof msg);
        samples.push_back(SecondsSince(start) * 1e6);
    }
    s->ShutdownSend();
    // nth_element puts the middle sample in place without a full sort. For 20000 samples that is
    // element 10000, the upper of the two middle ones.
    std::nth_element(samples.begin(), samples.begin() + count / 2, samples.end());
    return samples[std::size_t(count / 2)];
}

double MeasureNewStreams(StreamDialer& dialer, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Each stream is destroyed at the end of its iteration, so the rate includes closing it.
        auto s = dialer.Open();
        // The echoed '1' shows the new stream reaches the server and comes back.
        const char msg[2] = {'E', '1'};
        SendAll(*s, msg, 2);
        char echo = 0;
        RecvExactly(*s, &echo, 1);
        s->ShutdownSend();
    }
    // With count 0 the loop is skipped and the result is 0.
    return count / SecondsSince(start);
}

}  // namespace

Figures Measure(StreamDialer& dialer, const BenchSizes& sizes) {
    Figures f;
    f.throughputMBps = MeasureThroughput(dialer, sizes.bulkBytes);
    f.roundTripUs = MeasureRoundTrip(dialer, sizes.roundTrips);
    f.streamsPerSecond = MeasureNewStreams(dialer, sizes.newStreams);
    return f;
}

void ServeStream(Stream& stream) {
    char mode = 0;
    // A stream that closes before sending its mode byte is dropped.
    if (stream.Recv(&mode, 1) != 1) return;
    std::vector<char> buf(256 * 1024);
    if (mode == 'S') {
        // Reads and discards until end of stream or an error, then answers 'D'.
        while (stream.Recv(buf.data(), int(buf.size())) > 0) {
        }
        const char done = 'D';
        stream.Send(&done, 1);
        return;
    }
    // Any mode other than 'S' echoes. After a partial send, the rest is sent from the offset until
    // the whole block read is back.
    for (;;) {
        const int n = stream.Recv(buf.data(), int(buf.size()));
        if (n <= 0) return;
        for (int off = 0; off < n;) {
            const int w = stream.Send(buf.data() + off, n - off);
            if (w <= 0) return;
            off += w;
        }
    }
}

}  // namespace bench
