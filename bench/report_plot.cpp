/*
 * Turns the paced runs into a data file and a gnuplot script, then runs gnuplot on them. Runs are
 * grouped by relay and shape, then by nominal rate, and each group becomes one point of medians.
 * The script addresses a series by its position in the data file, so the order of names links the
 * two files.
 */
#include "report_plot.h"

#include "datagram_format.h"
#include "stats.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

namespace bench {

namespace {

struct Point
{
    std::vector<double> offered, delivered, p50, p99;
};

// Floods only find the capacity; their nominal rate is no load anyone offered.
constexpr double floodAbove = 3e6;
// Runs within 4 % of each other's offered load make one point (the median),
// which keeps the noise of single runs out of the lines.
const double binWidth = std::log(1.04);

} // namespace

bool writePlot(const BenchResults &results, const std::string &prefix, std::string &error)
{
    // Series in first-seen order, points by nominal rate (repeats merged).
    std::vector<std::string> names;
    std::map<std::string, std::map<long long, Point>> series;
    for (const RunResult &run : results.allRuns) {
        // Leaves out runs marked as not steady, floods, and runs that sent nothing and so have no
        // rate or latency to show.
        if (!run.steady || run.offeredDps >= floodAbove || run.sent == 0)
            continue;
        const std::string name = run.relay + " " + run.shape;
        // The map sorts by name, so first-seen order is kept apart. The check has to come before
        // series[name] below, which creates the entry.
        if (!series.count(name))
            names.push_back(name);
        // Equal steps of the logarithm are equal ratios: 10000 and 10100 datagrams/s both round to
        // bin 235, 11000 goes to bin 237.
        Point &point = series[name][std::llround(std::log(run.offeredDps) / binWidth)];
        point.offered.push_back(megabitsPerSecond(run.sentDps));
        point.delivered.push_back(megabitsPerSecond(run.receivedDps()));
        // The latency axis is logarithmic and cannot show 0.
        point.p50.push_back(std::max(run.p50Ms, 1e-3));
        point.p99.push_back(std::max(run.p99Ms, 1e-3));
    }

    const std::string data = prefix + "-load.dat";
    std::ofstream out(data);
    for (const std::string &name : names) {
        out << "# " << name << "\n# offered_Mbit/s delivered_Mbit/s p50_ms p99_ms\n";
        for (const auto &entry : series[name]) {
            const Point &p = entry.second;
            out << median(p.offered) << ' ' << median(p.delivered) << ' ' << median(p.p50) << ' ' << median(p.p99)
                << '\n';
        }
        // Two blank lines end a data set for gnuplot, which makes names[i] its index i.
        out << "\n\n";
    }
    // Flushes the data to disk before gnuplot reads it.
    out.close();

    const std::string script = prefix + ".gp";
    std::ofstream gp(script);
    gp << "set terminal png size 1100,1000 font ',10'\n"
       << "set output '" << prefix << ".png'\n"
       << "set multiplot layout 2,1 title 'tavirel-srtla: engine against plain relays on loopback, "
       << datagramBytes << "-byte datagrams'\n"
       << "set grid\nset key left top\nset xrange [0:*]\nset yrange [0:*]\n"
       << "set xlabel 'offered load, Mbit/s (median of the runs within 4 %)'\n"
       << "set ylabel 'delivered, Mbit/s'\n"
       << "plot x title 'offered' with lines dashtype 2 lc 'gray'";
    for (size_t i = 0; i < names.size(); ++i)
        gp << ", '" << data << "' index " << i << " using 1:2 with linespoints lc " << i + 1 << " pt " << i + 4
           << " title '" << names[i] << "'";
    gp << "\nset logscale y\nset yrange [0.01:1000]\nset key right bottom\n"
       << "set ylabel 'one-way latency, ms (p99 solid, p50 dashed)'\n"
       << "plot ";
    // The same colour and point type as in the upper plot, so that a series looks alike in both.
    for (size_t i = 0; i < names.size(); ++i)
        gp << (i ? ", " : "") << "'" << data << "' index " << i << " using 1:4 with linespoints lc " << i + 1
           << " pt " << i + 4 << " title '" << names[i] << " p99', '" << data << "' index " << i
           << " using 1:3 with lines dashtype 2 lc " << i + 1 << " notitle";
    gp << "\nunset multiplot\n";
    gp.close();

    const std::string command = "gnuplot '" + script + "'";
    if (std::system(command.c_str()) != 0) {
        error = "gnuplot failed: " + command;
        return false;
    }
    return true;
}

} // namespace bench
