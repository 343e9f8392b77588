// Headless Chromium for the page tests: loads one local file in a network
// namespace of its own (no interface but a down lo, so nothing can leave the
// machine), with a new empty profile, and returns what the page became.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testbrowser
{

struct Page {
    std::string error;  // "" when the browser ran and everything was read
    std::string dom;    // the DOM after the scripts ran (--dump-dom)
    // The screenshot (--screenshot) as 8-bit RGBA rows, width * height * 4.
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    // Every message the page wrote to the console, uncaught errors included.
    std::vector<std::string> console;
    // Every URL the page asked the network for (from the browser's net log;
    // the browser's own background requests are left out).
    std::vector<std::string> requests;

    // Pixels of exactly this colour (#rrggbb).
    size_t count_colour(const std::string &hex) const;
    // Number of distinct colours.
    size_t distinct_colours() const;
};

// Loads file (an absolute path) with the URL fragment (e.g. "level=3", ""
// for none) in a window of width x height.
Page load(const std::string &file, const std::string &fragment = "", int width = 1200,
          int height = 2400);

// Counts non-overlapping occurrences of needle in hay.
size_t count(const std::string &hay, const std::string &needle);

}  // namespace testbrowser
