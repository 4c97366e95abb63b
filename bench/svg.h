// The latency distributions of a benchmark run as an SVG picture, drawn here: no plotting tool.
#pragma once

#include <string>
#include <vector>

struct Distribution {
    std::string label;           // for the legend
    const char *colour;          // an SVG colour
    bool dashed;                 // releases dashed, presses solid
    std::vector<double> seconds; // one latency per event
};

// Over a logarithmic axis of microseconds, two panels: above, the share of events (0 to 100 %) at
// most that slow; below, on a logarithmic axis too, the share at least that slow, where the slowest
// events are seen one by one. p50 and p99 are marked. False when the file cannot be written.
bool writeDistributionsSvg(const std::string &path, const std::string &title,
                           const std::vector<Distribution> &distributions);
