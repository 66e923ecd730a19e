// What the small whole-process programs share: their command line and their report. Each program does one
// workload once against the server and prints its checksum, then its own peak resident size, so that the
// runner can time it from fork to exit (start-up, library loading and all) and compare the two sides' work.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "bench_common.hpp"

namespace VarnelBench {

struct ProcessArgs {
    std::string host = "127.0.0.1";
    int port = 389;
    std::string bindDn;
    std::string password;
    std::string base;
    std::string filter = "(objectClass=inetOrgPerson)";
    std::string mode;  // what the program does, as each program names it
};

inline ProcessArgs parseProcessArgs(int argc, char** argv) {
    ProcessArgs a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--host") {
            a.host = value;
        } else if (key == "--port") {
            a.port = std::stoi(value);
        } else if (key == "--bind-dn") {
            a.bindDn = value;
        } else if (key == "--password") {
            a.password = value;
        } else if (key == "--base") {
            a.base = value;
        } else if (key == "--filter") {
            a.filter = value;
        } else if (key == "--mode") {
            a.mode = value;
        } else {
            throw std::invalid_argument("unknown argument " + key);
        }
    }
    if (argc % 2 != 1) throw std::invalid_argument("arguments come in pairs");
    if (a.base.empty() || a.mode.empty()) throw std::invalid_argument("--base and --mode are required");
    return a;
}

/// The checksum, then the peak resident size of this process since its exec (VmHWM) on a line of its own.
inline void reportProcess(const Checksum& checksum) {
    long peak = -1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    }
    std::cout << checksum.str() << "\npeak-kib " << peak << "\n" << std::flush;
}

template <class Body>
int runProcess(int argc, char** argv, Body body) {
    try {
        reportProcess(body(parseProcessArgs(argc, argv)));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace VarnelBench
