/*
 * Plots the UI messages of a report as inline SVG and lists the marks below it as text. One pass
 * over the messages sorts them into progress points and marks, both with times relative to the
 * start, and drops those that lack a value. The same plotting function then draws the whole run
 * and, if the progress took up a small enough share of it, a second plot of just that stretch. The
 * two plots use different ids and classes, so that elements of one can be told from the other's.
 */
#include "tools/devsim/html_progress.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "basicui/basic_ui.h"
#include "tools/devsim/html_fields.h"
#include "tools/uimon/uimon_format.h"

namespace devsim::page
{

namespace
{

// Progress and failure messages count only when addressed to this receiver; the state broadcasts
// are picked by receiver 1 instead.
constexpr int UI_ID = 210;

// A step of 1, 2 or 5 times a power of ten giving at most 8 ticks.
double tick_step(double span)
{
    // The lower bound on span keeps log10 away from zero and negative arguments.
    const double raw = std::max(span, 1e-6) / 8;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    // Takes the smallest candidate that is not below raw. A span of 100 gives raw 12.5 and decade
    // 10, so 10 is too small and 20 is returned.
    for (double m : {1.0, 2.0, 5.0})
        if (m * decade >= raw)
            return m * decade;
    // Reached when raw lies above 5 decades: a span of 60 gives raw 7.5 and decade 1, and the step
    // becomes 10.
    return 10 * decade;
}

// t is in seconds from the start. percent is kept as it was sent; only the drawing position is
// limited to 0 to 100, while the tooltip shows the real value.
struct PlotPoint {
    double t;
    long long percent;
};

// cls becomes a CSS class and selects colour and dash pattern. label goes into the tooltip and the
// list under the plot, short_label above the line, where space is tight.
struct PlotMark {
    double t;
    std::string cls, label, short_label;
};

// One plot of percent against seconds, over t0..t1. The points are circles
// of class point_class, the marks groups of class mark_class; marks outside
// the range are left out.
void plot(std::string &o, const char *id, const std::vector<PlotPoint> &points,
          const std::vector<PlotMark> &marks, double t0, double t1, const char *point_class,
          const char *mark_class)
{
    // The margins around the plot area hold the percent labels on the left, the short mark labels
    // on top and the time axis below.
    const int left = 44, top = 18, w = 760, h = 240;
    // xs divides by span, so t1 must lie above t0. Both calls ensure this: the full plot ends at 1
    // second or later, and the zoom is drawn only when its last point is after its first.
    const double span = t1 - t0;
    auto xs = [&](double t) { return left + std::clamp((t - t0) / span, 0.0, 1.0) * w; };
    // SVG's y grows downwards, hence the subtraction: 100 percent lands at 18, 50 at 138 and 0 at
    // 258.
    auto ys = [&](double p) { return top + h - std::clamp(p, 0.0, 100.0) / 100 * h; };
    // The viewBox lets a narrow window scale the plot down instead of
    // cutting it off.
    const std::string size = std::to_string(left + w + 24) + " " + std::to_string(top + h + 34);
    o += "<svg id=\"" + std::string(id) + "\" width=\"" + std::to_string(left + w + 24) +
         "\" height=\"" + std::to_string(top + h + 34) + "\" viewBox=\"0 0 " + size +
         "\" role=\"img\" aria-label=\"UI progress over time\">\n";
    o += "<rect x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
         std::to_string(w) + "\" height=\"" + std::to_string(h) +
         "\" fill=\"#fbfbfb\" stroke=\"#d0d7de\"/>\n";
    for (int p = 0; p <= 100; p += 25) {
        const std::string y = fixed(1, ys(p));
        o += "<line x1=\"" + std::to_string(left) + "\" x2=\"" + std::to_string(left + w) +
             "\" y1=\"" + y + "\" y2=\"" + y + "\" stroke=\"#eaeef2\"/><text x=\"" +
             std::to_string(left - 6) + "\" y=\"" + y + "\" dy=\"4\" text-anchor=\"end\">" +
             std::to_string(p) + "%</text>\n";
    }
    const double step = tick_step(span);
    // Counts whole steps and multiplies, so rounding errors do not add up along the axis. The 1e-9
    // margins keep a tick that falls on either end of the range. With t0 41.3 and step 2, k starts
    // at 21 and the first label is 42.
    for (double k = std::ceil(t0 / step - 1e-9); k * step <= t1 + 1e-9; k += 1)
        o += "<text x=\"" + fixed(1, xs(k * step)) + "\" y=\"" + std::to_string(top + h + 16) +
             "\" text-anchor=\"middle\">" + shortest(k * step) + "</text>";
    o += "<text x=\"" + std::to_string(left + w) + "\" y=\"" + std::to_string(top + h + 30) +
         "\" text-anchor=\"end\">seconds since start</text>\n";
    for (const PlotMark &m : marks) {
        // Without this test xs would clamp such a mark to the edge of the plot and show it at a
        // wrong time.
        if (m.t < t0 || m.t > t1)
            continue;
        const std::string x = fixed(1, xs(m.t));
        const char *colour = m.cls == "failure" ? "#d1242f" : "#0969da";
        o += "<g class=\"" + std::string(mark_class) + " " + m.cls + "\" data-t=\"" +
             fixed(3, m.t) + "\"><line x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" +
             std::to_string(top) + "\" y2=\"" + std::to_string(top + h) + "\" stroke=\"" + colour +
             "\" stroke-width=\"2\" stroke-dasharray=\"" + (m.cls == "failure" ? "2,2" : "6,3") +
             "\"/><title>" + fixed(3, m.t) + " s: " + esc(m.label) + "</title></g>\n";
        o += "<text x=\"" + x + "\" y=\"" + std::to_string(top - 3) +
             "\" text-anchor=\"middle\" fill=\"" + colour + "\">" + esc(m.short_label) +
             "</text>\n";
    }
    if (!points.empty()) {
        o += "<polyline fill=\"none\" stroke=\"#2e9e44\" stroke-width=\"2\" points=\"";
        for (const PlotPoint &p : points)
            o += fixed(1, xs(p.t)) + "," + fixed(1, ys(static_cast<double>(p.percent))) + " ";
        o += "\"/>\n";
    }
    for (const PlotPoint &p : points)
        o += "<circle class=\"" + std::string(point_class) + "\" data-t=\"" + fixed(3, p.t) +
             "\" data-percent=\"" + std::to_string(p.percent) + "\" cx=\"" + fixed(1, xs(p.t)) +
             "\" cy=\"" + fixed(1, ys(static_cast<double>(p.percent))) +
             "\" r=\"3\" fill=\"#2e9e44\"><title>" + fixed(3, p.t) +
             " s: " + std::to_string(p.percent) + "%</title></circle>\n";
    o += "</svg>\n";
}

}  // namespace

void progress_section(std::string &o, const json &r)
{
    o += "<section id=\"progress\"><h2>Progress</h2>\n";
    std::vector<PlotPoint> points;
    std::vector<PlotMark> marks;
    const json &ui = array_of(r, "ui");
    double t0 = number_of(r, "start_time");
    // The test is for the member and not for zero, because a start_time of 0 is a valid origin.
    // Only without one does the first message become time zero.
    if (!has_number(r, "start_time") && !ui.empty())
        t0 = number_of(ui[0], "time");
    for (const json &m : ui) {
        const double t = number_of(m, "time") - t0;
        // The fallback of -1 matches neither of the receivers tested below, so a message without a
        // receiver is ignored.
        const long long receiver = integer_of(m, "receiver_id", -1);
        const long long msg = integer_of(m, "msg_id", -1);
        // All three kinds of message carry their value in param1, and a time that is not finite
        // has no place on the axis.
        if (!has_number(m, "param1") || !std::isfinite(t))
            continue;
        const long long value = integer_of(m, "param1");
        if (receiver == UI_ID && msg == UI_MSG_PROGRESS) {
            points.push_back({t, value});
        } else if (receiver == UI_ID && msg == UI_MSG_FAILED) {
            const int id = static_cast<int>(value);
            marks.push_back(
                {t, "failure",
                 "failure ID " + std::to_string(id) + " (" + uimon::failure_meaning(id) + ")" +
                     (has_number(m, "param2") ? ", countdown " + text_of(m, "param2") : ""),
                 "ID " + std::to_string(id)});
        } else if (receiver == 1 && msg == uimon::IPC_MSG_UPGRADE_STATE) {
            // A broadcast reaches ids 1 to 10 in turn: id 1's copy marks it.
            marks.push_back({t, "state",
                             "state " + std::to_string(value) + " " +
                                 uimon::state_name(static_cast<int>(value)),
                             "state " + std::to_string(value)});
        }
    }
    if (points.empty() && marks.empty()) {
        o += "<p>No UI message was recorded.</p></section>\n";
        return;
    }
    // Starting at 1 keeps the range above zero even when all messages came at time 0.
    double tmax = 1;
    for (const PlotPoint &p : points)
        tmax = std::max(tmax, p.t);
    for (const PlotMark &m : marks)
        tmax = std::max(tmax, m.t);
    plot(o, "plot", points, marks, 0, tmax, "pt", "mark");
    o += "<p>" + std::to_string(points.size()) +
         " progress messages; marks: <span style=\"color:#0969da\">"
         "state broadcasts</span>, <span style=\"color:#d1242f\">failure IDs</span>.</p>\n";
    // The flashing often takes a small part of the run: show it once more
    // on its own time scale.
    if (points.size() >= 2) {
        const double first = points.front().t, last = points.back().t;
        // In a run of 200 s with progress from 60 s to 80 s, 20 is below 50, so the zoom is drawn,
        // with a pad of 1 s, from 59 s to 81 s.
        if (last > first && last - first < tmax / 4) {
            const double pad = (last - first) / 20;
            o += "<p>The progress messages from " + fixed(3, first) + " s to " + fixed(3, last) +
                 " s:</p>\n";
            plot(o, "plot-zoom", points, marks, std::max(0.0, first - pad), last + pad, "zpt",
                 "zmark");
        }
    }
    // Repeats the marks as text, since in the plot the full label shows only as a tooltip.
    o += "<ul id=\"marks\">";
    for (const PlotMark &m : marks)
        o += "<li class=\"" + m.cls + "\">" + fixed(3, m.t) + " s: " + esc(m.label) + "</li>";
    o += "</ul></section>\n";
}

}  // namespace devsim::page
