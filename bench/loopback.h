// Shared by the bench programs: loopback addresses whose ports are free, and the plain TCP
// transfer over loopback that the transport figures are measured against (both from the rig).
#pragma once

#include "tests/support/rig.h"
#include "tests/support/tcp_reference.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace korvane_bench {

// A loopback address 127.x.y.z (never 127.0.0.1) on which every one of the ports is free now.
inline std::string free_loopback(std::initializer_list<uint16_t> ports) {
    return korvane_test::loopback_address(ports);
}

// The reference figure: total bytes, taken over and over from data (or, with a source file,
// read from it piece by piece as a program sending the file would), over one plain TCP
// connection on ip into a reader that drops them.
template <class Bytes>
void tcp_transfer(benchmark::State &state, const std::string &ip, const Bytes &data, size_t total,
                  const char *source_file = nullptr) {
    korvane_test::TcpReference tcp(ip);
    if (data.empty() || !tcp.listening()) {
        state.SkipWithError("listen failed");
        return;
    }
    for (auto _ : state)
        if (!(source_file != nullptr ? tcp.transfer_file(source_file, total)
                                     : tcp.transfer(data.data(), data.size(), total))) {
            state.SkipWithError("transfer failed");
            break;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

} // namespace korvane_bench
