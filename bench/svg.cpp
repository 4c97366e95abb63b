/*
 * Draws the latency distributions into an SVG file as two panels on one logarithmic latency axis:
 * the upper one shows the share of events at most that slow, on a linear 0 to 100 % scale, and the
 * lower one shows the share at least that slow, on a logarithmic scale. writeDistributionsSvg
 * opens the file and derives one Axis from all distributions through axisOf, so every curve shares
 * its scales. It draws both grids, then sorts a copy of each non-empty distribution, draws its two
 * curves and writes a legend entry carrying its p50 and p99. Every coordinate comes from xOf,
 * shareY or tailY over the layout constants below.
 */
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Derived layout: plotWidth is 820 - 80 - 24 = 716, tailTop is 48 + 280 + 36 = 364, axisBottom is
// 574 and height is 684, which leaves 110 below the axis for labels and legend.
constexpr double width = 820, left = 80, right = 24, plotWidth = width - left - right;
constexpr double top = 48;          // above the first panel, for the title
constexpr double shareHeight = 280; // the panel of shares, 0 to 100 %
constexpr double gap = 36;          // between the panels
constexpr double tailHeight = 210;  // the panel of the slowest events, on a logarithmic axis
constexpr int steps = 400;          // points per curve in the panel of shares
constexpr int tailPoints = 200;     // the slowest events drawn one by one in the tail panel
constexpr double tailTop = top + shareHeight + gap;
constexpr double axisBottom = tailTop + tailHeight;
constexpr double height = axisBottom + 110;

// Powers of ten in microseconds; for example, values from 12 µs to 3400 µs give lowest 1 and
// highest 4.
struct Axis {
    int lowest, highest; // micro-second decades across
    int tailDecades;     // decades of share down the tail panel
};

// Values below 10^lowest, zero included, are clamped to the left edge so the logarithm stays
// finite. With lowest 1 and highest 4, 100 µs is one decade in, so x = 80 + 716 / 3 ≈ 318.7.
double xOf(const Axis &axis, double seconds) {
    double decades = std::log10(std::max(seconds * 1e6, std::pow(10.0, axis.lowest))) - axis.lowest;
    return left + plotWidth * decades / (axis.highest - axis.lowest);
}

// A share of 1 maps to the panel top (48) and a share of 0 to its bottom (328).
double shareY(double share) {
    return top + shareHeight * (1 - share);
}

// The share of events at least that slow, from 100 % at the top down tailDecades decades.
double tailY(const Axis &axis, double slower) {
    // The clamp keeps a share of 0 finite. With tailDecades 4, a share of 0.01 is two decades
    // down, so y = 364 + 210 * 2 / 4 = 469.5.
    double decades = -std::log10(std::max(slower, std::pow(10.0, -axis.tailDecades)));
    return tailTop + tailHeight * decades / axis.tailDecades;
}

// Only positive values set the range; with none, the axis falls back to 1 to 10 µs.
Axis axisOf(const std::vector<Distribution> &distributions) {
    double least = INFINITY, most = 0;
    // Starting at 10 keeps tailDecades at least 1; for example, 10000 events give ceil(log10
    // 10000) = 4 decades.
    size_t events = 10;
    for (const Distribution &distribution : distributions) {
        events = std::max(events, distribution.seconds.size());
        for (double value : distribution.seconds)
            if (value > 0) {
                least = std::min(least, value * 1e6);
                most = std::max(most, value * 1e6);
            }
    }
    if (!(most > 0)) {
        least = 1;
        most = 10;
    }
    Axis axis;
    axis.lowest = static_cast<int>(std::floor(std::log10(least)));
    // Highest is at least one above lowest, so xOf never divides by zero when every value lies in
    // one decade.
    axis.highest = std::max(axis.lowest + 1, static_cast<int>(std::ceil(std::log10(most))));
    axis.tailDecades = static_cast<int>(std::ceil(std::log10(static_cast<double>(events))));
    return axis;
}

// From 1000 on the value is shown in milliseconds, so 2000 becomes "2 ms".
std::string microseconds(double value) {
    char text[32];
    if (value >= 1000)
        snprintf(text, sizeof text, "%g ms", value / 1000);
    else
        snprintf(text, sizeof text, "%g µs", value);
    return text;
}

std::string percent(double share) {
    char text[32];
    snprintf(text, sizeof text, "%g %%", share * 100);
    return text;
}

// Nearest rank with the same rounding as the benchmark's percentile; the vector must be sorted and
// non-empty. For 101 values, share 0.99 gives 99.5, which truncates to index 99.
double at(const std::vector<double> &sorted, double share) {
    return sorted[static_cast<size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5)];
}

// extra is written verbatim after the fixed attributes, so it must begin with a space.
void line(FILE *out, double x1, double y1, double x2, double y2, const char *stroke,
          const char *extra = "") {
    fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"%s/>\n", x1,
            y1, x2, y2, stroke, extra);
}

void text(FILE *out, double x, double y, const char *anchor, const std::string &words,
          const char *extra = "") {
    fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\"%s>%s</text>\n", x, y, anchor,
            extra, words.c_str());
}

// The vertical grid of both panels, every 1, 2 and 5 of each decade, labelled under the lower.
void drawLatencyGrid(FILE *out, const Axis &axis) {
    for (int decade = axis.lowest; decade <= axis.highest; ++decade)
        for (int multiple : {1, 2, 5}) {
            // The axis ends at 10^highest, so the last decade gets only its 1 mark; a 2 or 5 there
            // would fall past the right edge.
            if (decade == axis.highest && multiple > 1)
                break;
            double value = multiple * std::pow(10.0, decade);
            double x = xOf(axis, value * 1e-6);
            const char *stroke = multiple == 1 ? "#bbb" : "#e4e4e4";
            line(out, x, top, x, top + shareHeight, stroke);
            line(out, x, tailTop, x, axisBottom, stroke);
            text(out, x, axisBottom + 18, "middle", microseconds(value));
        }
    text(out, left + plotWidth / 2, axisBottom + 40, "middle",
         "latency, from the XTest request to the line read by the host (logarithmic)");
}

// Upper panel lines go at every tenth of share; lower panel lines go at each decade of share, from
// 100 % down to 10^-tailDecades.
void drawShareGrid(FILE *out, const Axis &axis) {
    for (int tenth = 0; tenth <= 10; ++tenth) {
        double y = shareY(tenth / 10.0);
        line(out, left, y, left + plotWidth, y, "#e4e4e4");
        text(out, left - 6, y + 4, "end", percent(tenth / 10.0));
    }
    for (int decade = 0; decade <= axis.tailDecades; ++decade) {
        double slower = std::pow(10.0, -decade);
        double y = tailY(axis, slower);
        line(out, left, y, left + plotWidth, y, "#e4e4e4");
        text(out, left - 6, y + 4, "end", percent(slower));
    }
    // The percentiles of the table, as dotted levels: p99 is where 1 % is slower.
    const char *dotted = " stroke-dasharray=\"1 3\"";
    // p50 is where half the events are at most that slow; p99 sits in the lower panel at a share
    // of 0.01.
    line(out, left, shareY(0.5), left + plotWidth, shareY(0.5), "#777", dotted);
    text(out, left + plotWidth - 4, shareY(0.5) - 4, "end", "p50", " fill=\"#555\"");
    line(out, left, tailY(axis, 0.01), left + plotWidth, tailY(axis, 0.01), "#777", dotted);
    text(out, left + plotWidth - 4, tailY(axis, 0.01) - 4, "end", "p99", " fill=\"#555\"");
    // Exact comparison with top works because both panel tops are compile-time constants passed as
    // they are.
    for (double panelTop : {top, tailTop}) {
        double panelHeight = panelTop == top ? shareHeight : tailHeight;
        fprintf(out,
                "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" "
                "stroke=\"#444\"/>\n",
                left, panelTop, plotWidth, panelHeight);
    }
    fprintf(out,
            "<text transform=\"translate(18 %.0f) rotate(-90)\" text-anchor=\"middle\">events "
            "at most that slow</text>\n",
            top + shareHeight / 2);
    fprintf(out,
            "<text transform=\"translate(18 %.0f) rotate(-90)\" text-anchor=\"middle\">events "
            "at least that slow</text>\n",
            tailTop + tailHeight / 2);
}

// The upper path samples steps + 1 = 401 shares and places each at the latency of that rank in
// sorted.
void drawCurves(FILE *out, const Axis &axis, const Distribution &distribution,
                const std::vector<double> &sorted) {
    const char *dash = distribution.dashed ? " stroke-dasharray=\"7 4\"" : "";
    fprintf(out, "<path fill=\"none\" stroke=\"%s\" stroke-width=\"1.6\"%s d=\"",
            distribution.colour, dash);
    for (int step = 0; step <= steps; ++step) {
        double share = static_cast<double>(step) / steps;
        fprintf(out, "%s%.1f %.1f", step == 0 ? "M" : " L", xOf(axis, at(sorted, share)),
                shareY(share));
    }
    fprintf(out, "\"/>\n");
    // Below, each of the slowest events is a step, and the rest are sampled.
    size_t count = sorted.size();
    // With 10000 events, stride is 25: every 25th event is drawn, plus the last 200 one by one, so
    // the rare slow events keep their own steps.
    size_t stride = std::max<size_t>(1, count / steps);
    fprintf(out, "<path fill=\"none\" stroke=\"%s\" stroke-width=\"1.6\"%s d=\"",
            distribution.colour, dash);
    bool first = true;
    for (size_t index = 0; index < count; ++index) {
        if (index % stride != 0 && index + tailPoints < count)
            continue;
        // Index 0 gives 1 (every event is at least that slow) and the last index gives 1 / count,
        // the deepest level the tail can show.
        double slower = static_cast<double>(count - index) / static_cast<double>(count);
        fprintf(out, "%s%.1f %.1f", first ? "M" : " L", xOf(axis, sorted[index]),
                tailY(axis, slower));
        first = false;
    }
    fprintf(out, "\"/>\n");
}

} // namespace

// Returns false when the file cannot be opened or its close reports an error.
bool writeDistributionsSvg(const std::string &path, const std::string &title,
                           const std::vector<Distribution> &distributions) {
    FILE *out = fopen(path.c_str(), "w");
    if (out == nullptr)
        return false;
    Axis axis = axisOf(distributions);
    fprintf(out,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
            "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
            width, height, width, height);
    fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    text(out, width / 2, 26, "middle", title, " font-size=\"15\"");
    drawLatencyGrid(out, axis);
    drawShareGrid(out, axis);

    // The curves, and their legend in two columns below the axis.
    int index = 0;
    for (const Distribution &distribution : distributions) {
        std::string label = distribution.label;
        // An empty distribution gets a legend entry but no curve and no figures, since at would
        // index an empty vector.
        if (!distribution.seconds.empty()) {
            std::vector<double> sorted = distribution.seconds;
            std::sort(sorted.begin(), sorted.end());
            drawCurves(out, axis, distribution, sorted);
            // Rounded to a tenth of a microsecond: 0.0000123456 s times 1e7 is 123.456, which
            // rounds to 123, giving 12.3 µs.
            label += ": p50 " + microseconds(std::round(at(sorted, 0.5) * 1e7) / 10) + ", p99 " +
                     microseconds(std::round(at(sorted, 0.99) * 1e7) / 10);
        }
        // Even entries go in the left column and odd entries in the right, so each pair shares a
        // row 20 apart from the next.
        double legendX = left + (index % 2) * plotWidth / 2;
        double legendY = axisBottom + 68 + (index / 2) * 20;
        ++index;
        line(out, legendX, legendY - 4, legendX + 30, legendY - 4, distribution.colour,
             distribution.dashed ? " stroke-width=\"2\" stroke-dasharray=\"7 4\""
                                 : " stroke-width=\"2\"");
        text(out, legendX + 38, legendY, "start", label);
    }
    fprintf(out, "</svg>\n");
    // Buffered write errors surface at close, so its result decides success.
    return fclose(out) == 0;
}
