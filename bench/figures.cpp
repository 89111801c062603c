#include "bench/figures.h"

#include <algorithm>
#include <map>
#include <vector>

namespace tolvar::bench {
namespace {

struct Ratio {
    std::vector<double> ours, floor, ratios;
    double target = 0;
};

struct Bound {
    double worst = 0;
    double bound = 0;
    std::string unit;
    std::string basis;
};

struct Text {
    std::string measured, floor, target;
    bool pass = false;
};

std::vector<std::string> g_order;
std::map<std::string, Ratio> g_ratios;
std::map<std::string, Bound> g_bounds;
std::map<std::string, Text> g_texts;

void Remember(const std::string& figure) {
    if (std::find(g_order.begin(), g_order.end(), figure) == g_order.end()) g_order.push_back(figure);
}

// Times from seconds, in the unit that reads best.
std::string Time(double seconds) {
    char text[32];
    if (seconds >= 0.1) std::snprintf(text, sizeof text, "%.3f s", seconds);
    else if (seconds >= 1e-4) std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    else std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
    return text;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::string Number(double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Quantity(double value, const std::string& unit) {
    return unit == "s" ? Time(value) : Number(value, "%.1f") + " " + unit;
}

void Row(std::FILE* out, const std::string& figure, const std::string& measured,
         const std::string& floor, const std::string& ratio, const std::string& target,
         const char* verdict) {
    std::fprintf(out, "%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), measured.c_str(), floor.c_str(),
                 ratio.c_str(), target.c_str(), verdict);
}

const char* Verdict(bool pass) { return pass ? "PASS" : "MISS"; }

}  // namespace

void AddRatioSample(const std::string& figure, double oursSeconds, double floorSeconds,
                    double targetRatio) {
    Remember(figure);
    Ratio& r = g_ratios[figure];
    r.ours.push_back(oursSeconds);
    r.floor.push_back(floorSeconds);
    if (floorSeconds > 0) r.ratios.push_back(oursSeconds / floorSeconds);
    r.target = targetRatio;
}

void SetBoundRow(const std::string& figure, double measured, double bound, const std::string& unit,
                 const std::string& basis) {
    Remember(figure);
    Bound& b = g_bounds[figure];
    b.worst = std::max(b.worst, measured);
    b.bound = bound;
    b.unit = unit;
    b.basis = basis;
}

void SetTextRow(const std::string& figure, const std::string& measured, const std::string& floor,
                const std::string& target, bool pass) {
    Remember(figure);
    g_texts[figure] = {measured, floor, target, pass};
}

void WriteRows(std::FILE* out) {
    for (const std::string& figure : g_order) {
        if (auto r = g_ratios.find(figure); r != g_ratios.end()) {
            const Ratio& v = r->second;
            double ratio = Median(v.ratios);
            bool compared = v.target > 0;
            Row(out, figure, Time(Median(v.ours)), Time(Median(v.floor)), Number(ratio, "%.3f"),
                compared ? "<= " + Number(v.target, "%.2f") : "-",
                compared ? (!v.ratios.empty() && ratio <= v.target ? "PASS" : "MISS") : "-");
        } else if (auto b = g_bounds.find(figure); b != g_bounds.end()) {
            const Bound& v = b->second;
            Row(out, figure, Quantity(v.worst, v.unit), v.basis, "-",
                "<= " + Quantity(v.bound, v.unit), Verdict(v.worst <= v.bound));
        } else if (auto t = g_texts.find(figure); t != g_texts.end()) {
            const Text& v = t->second;
            Row(out, figure, v.measured, v.floor, "-", v.target, Verdict(v.pass));
        }
    }
}

}  // namespace tolvar::bench
