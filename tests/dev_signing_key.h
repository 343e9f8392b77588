// The secret development signing key of keys/ (its last non-comment line,
// in hex), for tests that sign packages as a release pipeline would.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

inline std::vector<uint8_t> dev_signing_secret()
{
    std::ifstream in(std::string(UPGRADER_SOURCE_DIR) + "/keys/dev-signing.secret");
    std::string line, hex;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            hex = line;
    std::vector<uint8_t> key(hex.size() / 2);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return key;
}
