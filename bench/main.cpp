// Measures the engine next to plain relays on this machine's loopback and
// writes a table and a plot. The engine and the event-loop relays run in
// this (the main) thread's event loop, as the engine does in OBS; senders
// and the listener are plain threads.
#include "batched_relay.h"
#include "bench_clock.h"
#include "bench_results.h"
#include "blocking_relay.h"
#include "counting_listener.h"
#include "datagram_format.h"
#include "engine_probe.h"
#include "engine_relay.h"
#include "machine_calibration.h"
#include "measure_suite.h"
#include "qt_relay.h"
#include "report_plot.h"
#include "report_table.h"
#include "run_helpers.h"
#include "session_scale.h"
#include "udp_socket.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

using namespace bench;

namespace {

// What the command line asks for. An empty profile name selects the full suite; otherwise the last
// two fields describe the single run.
struct Options
{
    SuiteOptions suite;
    QString out = QStringLiteral(".");
    QString profile; // relay name: one fixed-load run only, for a profiler
    double profileMbps = 20;
    TrafficShape profileShape;
};

std::string loadAverage()
{
    // The first three fields are the averages over 1, 5 and 15 minutes; they read as zero if the
    // file cannot be opened.
    std::ifstream file("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    file >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

// Puts one fixed load through one relay, chosen by name, and prints the figures without writing a
// report. Blocking is the choice for any name but the three compared below.
int profileRun(const Options &options, CountingListener &listener)
{
    std::unique_ptr<Relay> relay;
    if (options.profile == QLatin1String("engine"))
        relay = std::make_unique<EngineRelay>();
    else if (options.profile == QLatin1String("qt"))
        relay = std::make_unique<QtRelay>();
    else if (options.profile == QLatin1String("batched"))
        relay = std::make_unique<BatchedRelay>();
    else
        relay = std::make_unique<BlockingRelay>();
    // Null for the other relays, which have no datagram counter of their own to print.
    auto *engine = dynamic_cast<EngineRelay *>(relay.get());
    withRelay(*relay, options.profileShape, listener, [&](const PathSockets &paths) {
        LoadPlan plan;
        plan.datagramsPerSecond = datagramsPerSecond(options.profileMbps);
        plan.seconds = options.suite.seconds;
        // The engine's counter is not reset for the run, so the earlier reading is subtracted
        // afterwards. Set beside the received count, the difference shows how much of the load got
        // as far as the engine.
        const quint64 readBefore = engine ? SrtlaEngineProbe::datagramsRead(engine->instance()) : 0;
        const RunResult run = runLoad(*relay, paths, listener, plan);
        std::printf("%s\n%llu received, relay CPU %.0f ns per datagram", describe(run).c_str(),
                    static_cast<unsigned long long>(run.received), run.cpuNsPerDatagram());
        if (engine)
            std::printf(", engine read %llu datagrams",
                        static_cast<unsigned long long>(SrtlaEngineProbe::datagramsRead(engine->instance()) - readBefore));
        std::printf("\n");
    });
    return 0;
}

// Turns the arguments into options, raising values that are too small to a usable minimum.
Options parse(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Throughput, latency, stall and session-scale figures of the engine"));
    parser.addHelpOption();
    const QCommandLineOption out({QStringLiteral("o"), QStringLiteral("out")},
                                 QStringLiteral("Folder for bench-results.txt and the plot"), QStringLiteral("dir"),
                                 QStringLiteral("."));
    const QCommandLineOption reps(QStringLiteral("reps"), QStringLiteral("Repetitions of each measurement (3)"),
                                  QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("Length of a deciding run, and of profile runs (2)"),
                                     QStringLiteral("s"), QStringLiteral("2"));
    const QCommandLineOption profile(QStringLiteral("profile"),
                                     QStringLiteral("Only one run at a fixed load through engine, qt, batched or blocking"),
                                     QStringLiteral("relay"));
    const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("Load of the profile run, Mbit/s (20)"),
                                  QStringLiteral("mbit"), QStringLiteral("20"));
    const QCommandLineOption shape(QStringLiteral("shape"), QStringLiteral("Groups x links of the profile run (1x4)"),
                                   QStringLiteral("GxP"), QStringLiteral("1x4"));
    parser.addOptions({out, reps, seconds, profile, rate, shape});
    // Ends the program itself on a help request or an unknown option, so the code below sees only
    // arguments that parsed.
    parser.process(app);

    Options options;
    options.out = parser.value(out);
    // Text that is no number converts to 0, which becomes one repetition here and 0.2 seconds on
    // the next line.
    options.suite.reps = std::max(1, parser.value(reps).toInt());
    options.suite.seconds = std::max(0.2, parser.value(seconds).toDouble());
    // The shorter kinds of run never exceed a deciding run: with 0.5 seconds asked for, steps and
    // latency runs last at most 0.5 seconds as well.
    options.suite.stepSeconds = std::min(options.suite.stepSeconds, options.suite.seconds);
    options.suite.latencySeconds = std::min(options.suite.latencySeconds, options.suite.seconds);
    options.profile = parser.value(profile);
    options.profileMbps = parser.value(rate).toDouble();
    const QStringList parts = parser.value(shape).split(QLatin1Char('x'));
    // "2x3" means 2 groups of 3 links and "0x4" becomes 1x4; text without exactly two parts keeps
    // the default shape.
    if (parts.size() == 2)
        options.profileShape = TrafficShape{std::max(1, parts[0].toInt()), std::max(1, parts[1].toInt())};
    return options;
}

} // namespace

// Runs either the single profile load or the whole suite. The suite measures sessions, kernel
// costs and then the relays one kind of measurement after another, all into one results object,
// from which the table and the plot are made at the end.
int main(int argc, char *argv[])
{
    // Comes first, as the event loops and socket notifiers used below need the application object.
    QCoreApplication app(argc, argv);
    const Options options = parse(app);
    // One listener serves all relays, so they are measured against the same receiver and the same
    // buffer.
    CountingListener listener;
    if (!listener.ok()) {
        progress("cannot open the listener's socket");
        return 1;
    }
    if (!options.profile.isEmpty())
        return profileRun(options, listener);

    const int64_t started = monotonicNs();
    BenchResults results;
    utsname system{};
    uname(&system);
    // Read before any load of our own, to compare with the second reading after the suite.
    const std::string loadBefore = loadAverage();
    char settings[256];
    // The shift by 20 turns bytes into MiB: 8,388,608 would print as 8.
    std::snprintf(settings, sizeof settings,
                  "settings: %d repetitions; zero-loss runs %.1f s (bisection %.1f s), latency runs %.1f s, plot-only "
                  "runs %.1f s;\n4 sender threads; every relay asked for %d MiB of receive buffer",
                  options.suite.reps, options.suite.seconds, options.suite.stepSeconds, options.suite.latencySeconds,
                  options.suite.stepSeconds, relayReceiveBufferBytes >> 20);
    results.settings = settings;

    progress("sessions: 1000 groups x 4 links");
    results.sessions = measureSessionScale(1000, 4, options.suite.reps);

    // Done before any relay is opened and while the listener's thread is not yet started, so
    // neither takes CPU time from it.
    const MachineCalibration calibration = calibrateMachine();
    // The batched relay and the engine note the constructing thread as the one whose ticks are
    // read, so they must be made here, in the thread that runs their event loop.
    BlockingRelay blocking;
    QtRelay qt;
    BatchedRelay batched;
    EngineRelay engine;
    // Only borrowed pointers: the relays live on this stack frame until the program ends.
    const std::vector<Relay *> relays = {&blocking, &qt, &batched, &engine};
    measureThroughput(options.suite, listener, relays, results);
    measureLatency(options.suite, listener, relays, results);
    measureLadder(options.suite, listener, relays, results);
    // Stalls and group scaling are measured on the engine alone, the other three relays take no
    // part.
    measureStalls(listener, engine, results);
    measureGroupScaling(options.suite, listener, engine, results);

    // Taken before the report is written, so drawing the plot does not count.
    results.wallSeconds = double(monotonicNs() - started) / 1e9;
    results.machine = "machine: " + std::to_string(std::thread::hardware_concurrency()) + " CPUs, Linux " +
                      system.release + "; load average " + loadBefore + " before, " + loadAverage() +
                      " after (other work on the machine shares the CPUs)";
    char costs[256];
    std::snprintf(costs, sizeof costs,
                  "kernel costs here: a bare system call %.0f ns; over loopback, one thread sending a test datagram "
                  "%.0f ns, receiving one %.0f ns",
                  calibration.syscallNs, calibration.loopbackSendNs, calibration.loopbackReceiveNs);
    results.machine += std::string("\n") + costs;

    QDir().mkpath(options.out);
    // The endings are added later: with the folder "out", the table becomes out/bench-results.txt.
    const std::string prefix = QDir(options.out).filePath(QStringLiteral("bench-results")).toStdString();
    const std::string table = formatReport(results);
    // The temporary stream closes at the end of this statement, so the table is on its way to disk
    // before the plot is tried.
    std::ofstream(prefix + ".txt") << table;
    std::fputs(table.c_str(), stdout);
    std::string error;
    // A failed plot is reported but does not end the program: the table is already written and
    // printed.
    if (!writePlot(results, prefix, error))
        progress(error);
    std::printf("\ntable: %s.txt\nplot:  %s.png\n", prefix.c_str(), prefix.c_str());
    return 0;
}
