// corvane-routes: enciphers and deciphers the route-list files ("Virtual.list",
// "Reality.list") with the list key, so that a provider can produce them.
//
//   corvane-routes encipher|decipher [--key-file FILE] INPUT OUTPUT
//
// The key (11 decimal digits) is read from FILE, or from standard input when FILE is "-" or
// not given; it is never taken from the command line, where other users could see it.
// INPUT and OUTPUT are file names; "-" stands for standard input or output.
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "http/route_list_cipher.h"

namespace {

using Tqmr::QX::Proxy::CRouteListCipher;

int Usage() {
    std::cerr << "usage: corvane-routes encipher|decipher [--key-file FILE] INPUT OUTPUT\n"
                 "  the key (11 decimal digits) is read from FILE, or from standard input\n";
    return 2;
}

bool ReadAll(std::istream& in, std::vector<std::uint8_t>& out) {
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool ReadKey(const std::string& keyFile, std::string& key) {
    std::vector<std::uint8_t> raw;
    bool ok;
    if (keyFile == "-") {
        ok = ReadAll(std::cin, raw);
    } else {
        std::ifstream in(keyFile, std::ios::binary);
        ok = in.is_open() && ReadAll(in, raw);
    }
    key.assign(raw.begin(), raw.end());
    if (!raw.empty()) OPENSSL_cleanse(raw.data(), raw.size());
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' '))
        key.pop_back();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage();
    const std::string mode = args[0];
    if (mode != "encipher" && mode != "decipher") return Usage();
    std::string keyFile = "-";
    std::size_t next = 1;
    if (args.size() > next && args[next] == "--key-file") {
        if (args.size() < next + 2) return Usage();
        keyFile = args[next + 1];
        next += 2;
    }
    if (args.size() != next + 2) return Usage();
    const std::string input = args[next];
    const std::string output = args[next + 1];
    if (keyFile == "-" && input == "-") {
        std::cerr << "corvane-routes: the key and the input cannot both come from standard input\n";
        return 2;
    }

    std::string key;
    if (!ReadKey(keyFile, key)) {
        std::cerr << "corvane-routes: cannot read the key file " << keyFile << "\n";
        return 1;
    }
    const bool validKey = CRouteListCipher::IsValidKey(key);
    if (!validKey) {
        OPENSSL_cleanse(&key[0], key.size());
        // The text read is not echoed: it may be a mistyped key.
        std::cerr << "corvane-routes: the key must be exactly 11 decimal digits\n";
        return 1;
    }

    std::vector<std::uint8_t> in;
    bool readOk;
    if (input == "-") {
        readOk = ReadAll(std::cin, in);
    } else {
        std::ifstream file(input, std::ios::binary);
        readOk = file.is_open() && ReadAll(file, in);
    }
    if (!readOk) {
        OPENSSL_cleanse(&key[0], key.size());
        std::cerr << "corvane-routes: cannot read " << input << "\n";
        return 1;
    }

    std::vector<std::uint8_t> out;
    const bool done = mode == "encipher" ? CRouteListCipher::Encipher(key, in, out)
                                         : CRouteListCipher::Decipher(key, in, out);
    OPENSSL_cleanse(&key[0], key.size());
    if (!done) {
        std::cerr << "corvane-routes: Blowfish is not available (OpenSSL legacy provider)\n";
        return 1;
    }

    if (output == "-") {
        std::cout.write(reinterpret_cast<const char*>(out.data()),
                        static_cast<std::streamsize>(out.size()));
        std::cout.flush();
        return std::cout ? 0 : 1;
    }
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    file.close();
    if (!file) {
        std::cerr << "corvane-routes: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
